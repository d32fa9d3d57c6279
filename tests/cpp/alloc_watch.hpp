// Largest single allocation while a test is watching; checks that a declared length or
// count from the input never drives a large reservation. The watch replaces the global
// operator new, so include this header from exactly one source file of a test binary.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace velmor_test {

inline std::atomic<bool> g_watch{false};
inline std::atomic<std::size_t> g_largest{0};

// Watches every thread's allocations from construction to destruction.
class AllocWatch {
 public:
  AllocWatch() {
    g_largest = 0;
    g_watch = true;
  }
  ~AllocWatch() { g_watch = false; }
  AllocWatch(const AllocWatch&) = delete;
  AllocWatch& operator=(const AllocWatch&) = delete;
  std::size_t largest() const { return g_largest.load(); }
};

}  // namespace velmor_test

// Plain malloc and free, as the default operators; the watch only records sizes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (velmor_test::g_watch.load(std::memory_order_relaxed)) {
    std::size_t cur = velmor_test::g_largest.load(std::memory_order_relaxed);
    while (n > cur && !velmor_test::g_largest.compare_exchange_weak(cur, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow forms must pair with the same free, or a sanitizer sees mismatched calls.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
