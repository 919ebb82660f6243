#pragma once
// Components and transports end with Free, not delete: Owned<T> frees one at the end of a scope
// unless the test already did (release()).

#include <memory>

namespace jztest {

template <typename T>
struct Freer {
  void operator()(T* object) const { object->Free(); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer<T>>;

}  // namespace jztest
