// Event loops on named threads, and running coroutines on them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

// Linux keeps at most 15 bytes of a thread's name; longer names are cut there (never inside a
// UTF-8 sequence). Only the name given to the OS is cut.
std::string os_thread_name(std::string_view name);
void set_current_thread_name(std::string_view name);
// The calling thread's name as the OS holds it.
std::string current_thread_name();

// Starts a thread running `body`, named `name` unless it is empty (the thread then keeps the
// name it inherits); an error text when no thread can be started.
Result<std::thread, std::string> spawn_thread(std::string name, UniqueFunction body);

// A joinable operating-system thread started with a chosen stack size (std::thread cannot
// take one). Like std::thread, it must be joined or detached before it is destroyed.
class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&& o) noexcept : handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)) {}
  OsThread& operator=(OsThread&& o) noexcept;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  // Ends the process when still joinable, as std::thread does.
  ~OsThread();

  bool joinable() const { return joinable_; }
  // True when called on this thread itself (which cannot join itself).
  bool is_current() const;
  void join();
  void detach();

 private:
  friend Result<OsThread, std::string> spawn_thread(std::string name, UniqueFunction body, std::size_t stack_size);
  unsigned long handle_ = 0;
  bool joinable_ = false;
};

// The stack size of the service hosts' threads.
inline constexpr std::size_t kHostThreadStack = std::size_t{2} << 20;

// spawn_thread with a stack of `stack_size` bytes (rounded up to the page size, at least the
// system minimum).
Result<OsThread, std::string> spawn_thread(std::string name, UniqueFunction body, std::size_t stack_size);

// A single-threaded event loop.
inline std::unique_ptr<asio::io_context> make_loop() { return std::make_unique<asio::io_context>(1); }

namespace detail {
// Completion of a detached task: an escaping exception other than cancellation is logged.
void report_task_end(std::exception_ptr e, std::string_view what);
}  // namespace detail

// Starts `task` on `ex` without waiting for it. It ends with its loop at the latest.
inline void spawn_detached(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) { detail::report_task_end(e, "detached task"); });
}

// The loop was stopped (by one of its tasks or from another thread) before the awaited task
// finished.
struct LoopStopped {
  friend bool operator==(const LoopStopped&, const LoopStopped&) = default;
};

namespace detail {
// Shared with the spawned task, which can outlive the call that awaited it: a task abandoned by
// a stopped loop may still finish in a later run of the same loop.
template <typename T>
struct BlockOnState {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool finished = false;
  bool abandoned = false;
};
}  // namespace detail

// Runs the loop on the calling thread until `task` completes, then stops it: tasks the loop still
// holds go with it when it is destroyed. An exception escaping `task` is rethrown. LoopStopped
// when the loop stops first; the task is then abandoned (it may finish in a later run of the
// loop, and then neither stops that run nor reports anything).
template <typename T>
Result<T, LoopStopped> try_block_on(asio::io_context& loop, Task<T> task) {
  using State = detail::BlockOnState<T>;
  auto state = std::make_shared<State>();
  auto wrapped = [](Task<T> t, std::shared_ptr<State> st) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      st->result.emplace(true);
    } else {
      st->result.emplace(co_await std::move(t));
    }
  };
  asio::co_spawn(loop, wrapped(std::move(task), state), [state, &loop](std::exception_ptr e) {
    state->finished = true;
    state->error = e;
    if (!state->abandoned) loop.stop();
  });
  loop.restart();
  loop.run();
  if (!state->finished) {
    state->abandoned = true;
    return Err(LoopStopped{});
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (std::is_void_v<T>) {
    return Ok();
  } else {
    return std::move(*state->result);
  }
}

// try_block_on for tests and tools, whose loops nothing else stops: a stop before the task
// finished is thrown as std::runtime_error, like the task's own exceptions.
template <typename T>
T block_on(asio::io_context& loop, Task<T> task) {
  auto r = try_block_on(loop, std::move(task));
  if (!r.ok()) throw std::runtime_error("the event loop stopped before the awaited task finished");
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// A loop running on a thread of its own until stopped.
class LoopThread {
 public:
  static Result<std::unique_ptr<LoopThread>, std::string> start(std::string name);
  ~LoopThread();

  asio::io_context& loop() { return *loop_; }
  Executor executor() { return loop_->get_executor(); }
  // Stops the loop and joins the thread; tasks still held end when the loop is destroyed.
  void stop();

 private:
  LoopThread() = default;
  std::unique_ptr<asio::io_context> loop_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace velmor_base::rt
