#include "classlib/system.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled != nullptr) ? demangled.get() : type.name();
  // Strip the namespaces (and enclosing classes) of the outermost name only; template arguments
  // keep theirs.
  std::size_t end = name.find('<');
  if (end == std::string::npos) end = name.size();
  std::size_t cut = name.rfind("::", end);
  if (cut != std::string::npos && cut < end) name.erase(0, cut + 2);
  return name;
}

TObject::~TObject() = default;

void TObject::Free() {
  // A Free reached again from inside the teardown chain (an owned object freeing its owner, say)
  // must not run the chain twice or delete the object under the running one.
  if (destroying_) return;
  destroying_ = true;
  try {
    BeforeDestruction();
  } catch (...) {
    delete this;
    throw;
  }
  delete this;
}
