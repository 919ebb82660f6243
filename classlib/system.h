#pragma once
// The class library's root object, with the two-phase destruction that every component relies on.

#include <string>
#include <typeinfo>

// The plain class name of a type ("TjzTable"), as the class library's ClassName gives it.
std::string ClassNameOf(const std::type_info& type);

// Root of the class hierarchy.
// Destruction is two-phase: Free() marks the object as destroying, runs the virtual teardown chain
// BeforeDestruction() while the object is whole, then deletes it. Each override of
// BeforeDestruction does its part and calls its base last. Destructors never throw.
class TObject {
 public:
  TObject() = default;
  virtual ~TObject();
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;

  std::string ClassName() const { return ClassNameOf(typeid(*this)); }

  // REQUIRES: the object was created with new and is not freed twice. See ::Free for null.
  void Free();
  // True from the start of Free() on.
  bool Destroying() const { return destroying_; }

 protected:
  // The teardown chain; runs once, from Free(), before the destructors.
  virtual void BeforeDestruction() {}

 private:
  bool destroying_ = false;
};

// Frees an object; null does nothing.
inline void Free(TObject* object) {
  if (object != nullptr) object->Free();
}

// Sets the variable to null, then frees the object it held.
template <typename T>
void FreeAndNil(T*& object) {
  T* held = object;
  object = nullptr;
  Free(held);
}
