// A time limit around one operation that gives the operation the first chance: it is started
// before the deadline is looked at, so with a zero limit an operation that completes without
// suspending succeeds, and one that has to wait times out.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

namespace detail {

template <typename V>
struct TryFirstState {
  std::optional<V> value;
  std::exception_ptr error;
  bool done = false;
  WaiterPtr on_done;  // woken when the operation stops; replaced between the phases
  asio::cancellation_signal cancel;
};

template <typename V, typename T>
Task<void> run_try_first(Task<T> op, std::shared_ptr<TryFirstState<V>> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  st->done = true;
  if (st->on_done) wake(st->on_done);
}

// Waits for the operation to stop, even when the awaiting task is being cancelled itself: the
// operation may borrow the caller's data until then.
template <typename V>
Task<void> wait_stopped(const std::shared_ptr<TryFirstState<V>>& st) {
  while (!st->done) {
    co_await asio::this_coro::reset_cancellation_state();
    auto w = make_waiter();
    st->on_done = w;
    try {
      co_await wait(w);
    } catch (...) {
    }
  }
}

}  // namespace detail

// The operation's result, or none when `limit` passed first; the operation is then cancelled
// and has stopped when this returns. A `limit` too large to add to the current time sets no
// deadline. The operation runs on the awaiting task's executor; its exception is rethrown.
// Cancelling the awaiting task cancels the operation and waits for it to stop.
template <typename T>
Task<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> with_timeout_try_first(
    Clock::duration limit, Task<T> op) {
  using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::TryFirstState<V>>();
  // Started inline: it runs up to its first suspension before anything else happens here.
  asio::co_spawn(ex, detail::run_try_first<V>(std::move(op), st),
                 asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr) {}));
  bool timed_out = false;
  if (!st->done) {
    const auto now = Clock::now();
    if (limit <= Clock::duration::zero()) {
      timed_out = true;
    } else {
      std::optional<asio::steady_timer> timer;
      auto w = detail::make_waiter();
      st->on_done = w;
      if (limit < Clock::time_point::max() - now) {
        timer.emplace(ex, now + limit);
        timer->async_wait([w](const boost::system::error_code& ec) {
          if (!ec) detail::wake(w);
        });
      }
      std::exception_ptr cancelled;
      try {
        co_await detail::wait(w);
      } catch (...) {
        cancelled = std::current_exception();
      }
      if (timer) timer->cancel();
      if (cancelled) {
        st->cancel.emit(asio::cancellation_type::all);
        co_await detail::wait_stopped(st);
        std::rethrow_exception(cancelled);
      }
      timed_out = !st->done;
    }
  }
  if (timed_out) {
    st->cancel.emit(asio::cancellation_type::all);
    co_await detail::wait_stopped(st);
    co_return std::nullopt;
  }
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->value);
}

}  // namespace velmor_base::rt
