// Tasks of one loop that can be aborted singly or all together. Tasks still running when their
// loop stops end with it.
#pragma once

#include <cstddef>
#include <memory>

#include "base/runtime/runtime.hpp"

namespace velmor_base::rt {

namespace detail {
struct TaskRecord;
struct TaskSetState;
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop at its next cancellable wait (from any thread).
  void abort() const;
  bool is_finished() const;

 private:
  friend class TaskSet;
  explicit TaskHandle(std::shared_ptr<detail::TaskRecord> r) : r_(std::move(r)) {}
  std::shared_ptr<detail::TaskRecord> r_;
};

class TaskSet {
 public:
  explicit TaskSet(Executor ex);
  // Aborts every task still running.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  TaskHandle spawn(Task<void> task);
  void abort_all();
  // Tasks started and not yet finished.
  size_t size() const;

 private:
  Executor ex_;
  std::shared_ptr<detail::TaskSetState> s_;
};

}  // namespace velmor_base::rt
