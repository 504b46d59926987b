#pragma once

#include <utility>

namespace veltrana::signal::detail {

// Add and drop one reference of a library object (any signal_type_base).
void retainObject(void* object);
void releaseObject(void* object);

/// Shared ownership of one of libsignal-protocol-c's reference-counted
/// objects. Copies share the object; the last owner frees it. The count is not
/// atomic: see the thread-safety note of Context.
template <class T>
class Ref {
 public:
  Ref() = default;
  /// Takes over the reference the library handed out with `object`.
  static Ref adopt(T* object) { return Ref(object); }
  /// Adds a reference of its own to `object`.
  static Ref retain(T* object) {
    if (object != nullptr) retainObject(object);
    return Ref(object);
  }

  Ref(const Ref& other) : object_(other.object_) {
    if (object_ != nullptr) retainObject(object_);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) releaseObject(object_);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace veltrana::signal::detail
