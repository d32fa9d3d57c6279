#include "core/pyref.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velmor_core {

namespace {
std::atomic<void (*)(void*)> g_incref{nullptr};
std::atomic<void (*)(void*)> g_decref{nullptr};
}  // namespace

void install_py_ref_ops(PyRefOps ops) noexcept {
  g_incref.store(ops.incref, std::memory_order_release);
  g_decref.store(ops.decref, std::memory_order_release);
}

PyRefOps py_ref_ops() noexcept {
  return PyRefOps{g_incref.load(std::memory_order_acquire),
                  g_decref.load(std::memory_order_acquire)};
}

namespace {
// A Python object can only reach this layer through the Python layer, which installs the
// operations first; counting nothing would free objects still in use.
[[noreturn]] void missing_ops() noexcept {
  std::fputs("velmor: Python reference operations used before they were installed\n", stderr);
  std::abort();
}
}  // namespace

void PyObjectRef::incref(void* p) noexcept {
  auto f = g_incref.load(std::memory_order_acquire);
  if (!f) missing_ops();
  f(p);
}

void PyObjectRef::decref(void* p) noexcept {
  auto f = g_decref.load(std::memory_order_acquire);
  if (!f) missing_ops();
  f(p);
}

}  // namespace velmor_core
