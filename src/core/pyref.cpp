/*
 * Holds the process-wide Python reference operations and uses them when the last holder of a cell
 * lets go. The Python layer must install them first, because a drop that finds no operation aborts
 * the process. release() hands the final reference to the caller, who can gather several for
 * decref_now(), while drop() gives it up through decref() itself.
 */
#include "core/pyref.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velmor_core {

namespace {
std::atomic<void (*)(void*)> g_incref{nullptr};
std::atomic<void (*)(void*)> g_decref{nullptr};
std::atomic<void (*)(void* const*, size_t)> g_decref_now{nullptr};
}  // namespace

void install_py_ref_ops(PyRefOps ops) noexcept {
  g_incref.store(ops.incref, std::memory_order_release);
  g_decref.store(ops.decref, std::memory_order_release);
  g_decref_now.store(ops.decref_now, std::memory_order_release);
}

namespace {
// A Python object can only reach this layer through the Python layer, which installs the
// operations first; counting nothing would free objects still in use.
[[noreturn]] void missing_ops() noexcept {
  std::fputs("velmor: Python reference operations used before they were installed\n", stderr);
  std::abort();
}
}  // namespace

PyRefOps py_ref_ops() noexcept {
  return PyRefOps{g_incref.load(std::memory_order_acquire),
                  g_decref.load(std::memory_order_acquire),
                  g_decref_now.load(std::memory_order_acquire)};
}

void decref_now(std::span<void* const> objs) noexcept {
  if (objs.empty()) return;
  if (auto now = g_decref_now.load(std::memory_order_acquire)) {
    now(objs.data(), objs.size());
    return;
  }
  auto later = g_decref.load(std::memory_order_acquire);
  if (!later) missing_ops();
  for (void* p : objs) later(p);
}

void* PyObjectRef::release() noexcept {
  Cell* c = std::exchange(c_, nullptr);
  if (!c) return nullptr;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last holder. The
  // acquire-release order makes the other holders' earlier writes visible before the cell is
  // deleted.
  if (c->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return nullptr;
  void* obj = c->obj;
  delete c;
  return obj;
}

void PyObjectRef::drop(Cell* c) noexcept {
  if (c->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  void* obj = c->obj;
  delete c;
  decref(obj);
}

void PyObjectRef::decref(void* p) noexcept {
  auto f = g_decref.load(std::memory_order_acquire);
  if (!f) missing_ops();
  f(p);
}

}  // namespace velmor_core
