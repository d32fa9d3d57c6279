// A value owned by one event loop and borrowed for one synchronous step at a time. A borrow
// that overlaps another (a step that re-enters itself, or one held across a suspension) is a
// bug: it is caught by a flag and ends the process with a message instead of corrupting state.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velmor_scheduler {

template <typename T>
class LocalCell {
 public:
  template <typename... A>
  explicit LocalCell(A&&... args) : value_(std::forward<A>(args)...) {}
  LocalCell(const LocalCell&) = delete;
  LocalCell& operator=(const LocalCell&) = delete;

  class Borrow {
   public:
    explicit Borrow(LocalCell& c) : c_(&c) {
      if (c.borrowed_) {
        std::fputs("velmor: a single-threaded cell was borrowed twice at once\n", stderr);
        std::abort();
      }
      c.borrowed_ = true;
    }
    Borrow(Borrow&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
      if (c_) c_->borrowed_ = false;
    }
    T& operator*() const { return c_->value_; }
    T* operator->() const { return &c_->value_; }

   private:
    LocalCell* c_;
  };

  // Exclusive for the life of the returned guard; never keep it across a co_await.
  Borrow borrow() { return Borrow(*this); }
  bool is_borrowed() const { return borrowed_; }

 private:
  T value_;
  bool borrowed_ = false;
};

}  // namespace velmor_scheduler
