/*
 * Spawns coroutines on one executor and keeps a shared record of each while it runs. spawn puts
 * the record in the live set and ties its removal to the coroutine's frame. Aborts may come from
 * any thread and are dispatched to the executor, where the record's signal is emitted.
 */
#include "base/runtime/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include <atomic>
#include <unordered_set>

#include "base/runtime/loop.hpp"

namespace velmor_base::rt {
namespace detail {

struct TaskRecord {
  Executor ex;
  asio::cancellation_signal signal;  // used on the loop's thread only
  std::atomic<bool> finished{false};
};

struct TaskSetState {
  mutable std::mutex m;
  std::unordered_set<std::shared_ptr<TaskRecord>> live;
};

namespace {
void abort_record(const std::shared_ptr<TaskRecord>& r) {
  if (r->finished.load()) return;
  // A cancellation signal is not thread-safe, hence the dispatch. `finished` is read again there
  // because the task may end before this runs.
  asio::dispatch(r->ex, [r] {
    if (!r->finished.load()) r->signal.emit(asio::cancellation_type::terminal);
  });
}
}  // namespace
}  // namespace detail

void TaskHandle::abort() const {
  if (r_) detail::abort_record(r_);
}

bool TaskHandle::is_finished() const { return !r_ || r_->finished.load(); }

TaskSet::TaskSet(Executor ex) : ex_(std::move(ex)), s_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() { abort_all(); }

TaskHandle TaskSet::spawn(Task<void> task) {
  auto r = std::make_shared<detail::TaskRecord>();
  r->ex = ex_;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    // Inserted before co_spawn: a loop on another thread may finish the task at once, and its
    // erase must find the record.
    s_->live.insert(r);
  }
  // The task's frame marks it finished when it ends, however it ends: normally, by an exception,
  // or destroyed with its loop (after which nothing may be dispatched to that loop).
  struct FinishMark {
    FinishMark(std::shared_ptr<detail::TaskRecord> rec, std::weak_ptr<detail::TaskSetState> owner)
        : r(std::move(rec)), set(std::move(owner)) {}
    FinishMark(FinishMark&&) noexcept = default;
    std::shared_ptr<detail::TaskRecord> r;
    std::weak_ptr<detail::TaskSetState> set;
    ~FinishMark() {
      if (!r) return;  // moved from
      r->finished = true;
      if (auto s = set.lock()) {
        std::lock_guard<std::mutex> lock(s->m);
        s->live.erase(r);
      }
    }
  };
  // Takes parameters, not captures: they move into the coroutine's frame, while this lambda is
  // gone once spawn returns.
  auto body = [](Task<void> t, FinishMark mark) -> Task<void> {
    (void)mark;  // lives in the frame
    co_await std::move(t);
  };
  // The handler's copy of `r` keeps the signal alive while its slot is bound.
  asio::co_spawn(ex_, body(std::move(task), FinishMark(r, s_)),
                 asio::bind_cancellation_slot(r->signal.slot(), [r](std::exception_ptr e) {
                   detail::report_task_end(e, "task of a task set");
                 }));
  return TaskHandle(r);
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskRecord>> live;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    live.assign(s_->live.begin(), s_->live.end());
  }
  // The mutex is free by now: a dispatch may run inline, and a task that ends takes it in
  // ~FinishMark.
  for (const auto& r : live) detail::abort_record(r);
}

size_t TaskSet::size() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->live.size();
}

}  // namespace velmor_base::rt
