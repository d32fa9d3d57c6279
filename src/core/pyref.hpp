// A counted reference to a Python object, held by values that live outside the Python
// layer (zero-copy buffers, Python-held arrays, worker values). The core library does
// not link the interpreter: the Python layer installs the two operations at start-up.
//
//  - `incref` adds one reference, taking the interpreter lock for that change if the
//    calling thread does not hold it and giving it back afterwards.
//  - `decref` drops one reference: at once when the thread holds the lock, otherwise
//    queued until the lock is next taken.
//  - `decref_now` drops one reference to each of several objects at once, taking the
//    lock for the whole batch if the thread does not hold it, for callers that must not
//    leave owners alive until some later lock holder comes by.
//
// Copying or dropping a non-null reference before installation stops the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace velmor_core {

struct PyRefOps {
  void (*incref)(void* obj) = nullptr;
  void (*decref)(void* obj) = nullptr;
  void (*decref_now)(void* const* objs, size_t n) = nullptr;
};

// Installs the interpreter's reference operations for the whole process.
void install_py_ref_ops(PyRefOps ops) noexcept;
PyRefOps py_ref_ops() noexcept;

// Drops one reference to each object (references taken out of PyObjectRef with
// `release`) at once; without a `decref_now` operation, each goes as by `decref`.
void decref_now(std::span<void* const> objs) noexcept;

class PyObjectRef {
 public:
  PyObjectRef() noexcept = default;
  // Takes over one reference the caller already owns; null stays null.
  static PyObjectRef adopt(void* obj) noexcept { return PyObjectRef(obj); }

  PyObjectRef(const PyObjectRef& o) noexcept : p_(o.p_) {
    if (p_) incref(p_);
  }
  PyObjectRef(PyObjectRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyObjectRef& operator=(PyObjectRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyObjectRef() { reset(); }

  void* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  void* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (void* p = std::exchange(p_, nullptr)) decref(p);
  }

  friend bool operator==(const PyObjectRef& a, const PyObjectRef& b) noexcept {
    return a.p_ == b.p_;
  }

 private:
  explicit PyObjectRef(void* p) noexcept : p_(p) {}
  static void incref(void* p) noexcept;
  static void decref(void* p) noexcept;
  void* p_ = nullptr;
};

}  // namespace velmor_core
