// Event loops on named threads, and running coroutines on them.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// Runs the loop on the calling thread until `task` completes, then stops it: tasks the loop still
// holds go with it when it is destroyed. An exception escaping `task` is rethrown.
template <typename T>
T block_on(asio::io_context& loop, Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  auto wrapped = [](Task<T> t, auto* out) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      out->emplace(true);
    } else {
      out->emplace(co_await std::move(t));
    }
  };
  asio::co_spawn(loop, wrapped(std::move(task), &result), [&](std::exception_ptr e) {
    error = e;
    loop.stop();
  });
  loop.restart();
  loop.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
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
