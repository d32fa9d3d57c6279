// A counted reference to a Python object, held by values that live outside the Python
// layer (zero-copy buffers, Python-held arrays, worker values). The core library does
// not link the interpreter: the Python layer installs the two operations at start-up.
//
// Copies share one C++ count that stands for a single Python reference, so copying and
// dropping a reference never needs the interpreter lock; only the last holder's release
// reaches Python.
//
//  - `incref` adds one reference, taking the interpreter lock for that change if the
//    calling thread does not hold it and giving it back afterwards.
//  - `decref` drops one reference: at once when the thread holds the lock, otherwise
//    queued until the lock is next taken.
//  - `decref_now` drops one reference to each of several objects at once, taking the
//    lock for the whole batch if the thread does not hold it, for callers that must not
//    leave owners alive until some later lock holder comes by.
//
// Dropping the last holder of a non-null reference before installation stops the process.
#pragma once

#include <cstddef>
#include <atomic>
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
  static PyObjectRef adopt(void* obj) { return obj ? PyObjectRef(new Cell{{1}, obj}) : PyObjectRef(); }

  PyObjectRef(const PyObjectRef& o) noexcept : c_(o.c_) {
    if (c_) c_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  PyObjectRef(PyObjectRef&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  PyObjectRef& operator=(PyObjectRef o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~PyObjectRef() { reset(); }

  void* get() const noexcept { return c_ ? c_->obj : nullptr; }
  explicit operator bool() const noexcept { return c_ != nullptr; }
  // Lets go of this holder. When it was the last one, the object comes back with its
  // Python reference, for the caller to drop (in a batch, under one lock); otherwise null.
  void* release() noexcept;
  void reset() noexcept {
    if (Cell* c = std::exchange(c_, nullptr)) drop(c);
  }

  friend bool operator==(const PyObjectRef& a, const PyObjectRef& b) noexcept {
    return a.get() == b.get();
  }

 private:
  struct Cell {
    std::atomic<uint64_t> holders;
    void* obj;
  };
  explicit PyObjectRef(Cell* c) noexcept : c_(c) {}
  static void drop(Cell* c) noexcept;
  static void decref(void* p) noexcept;
  Cell* c_ = nullptr;
};

}  // namespace velmor_core
