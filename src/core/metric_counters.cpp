/*
 * Turns three process-wide groups of atomic counters and timers (scheduler, worker, python) into
 * flat arrays of doubles, and zeroes them again. Values carry no names: element i of a group's
 * array belongs to entry i of its key table, so the table and the group's visit function must
 * change together. read_metrics walks each group with a Filler that writes the values, and
 * reset_metrics walks the same groups with a Zeroer. Counter reads are relaxed and taken one by
 * one, so a snapshot made while work is running is not a single point in time.
 */
#include "core/metric_counters.hpp"

#include <utility>

#include "core/timing_buckets.hpp"

namespace velmor_core::metric_counters {

// Nanoseconds to milliseconds: 2,500,000 ns gives 2.5.
double Timer::total_ms() const noexcept {
  return static_cast<double>(total_ns.load(std::memory_order_relaxed)) / 1e6;
}

// Average per recorded run: 3 runs totalling 6,000,000 ns give 2000 us. The count and the total
// are loaded separately, so an update in between can skew the result slightly.
double Timer::mean_us() const noexcept {
  const uint64_t n = count.load(std::memory_order_relaxed);
  // Without this a timer that never ran would report 0/0, which is NaN.
  if (n == 0) return 0.0;
  return static_cast<double>(total_ns.load(std::memory_order_relaxed)) / static_cast<double>(n) / 1000.0;
}

// For a timer `_count` is the number of runs, `_ms` the total and `_us` the mean per run, even in
// transition_total_us. A name left out still compiles: later names move up one place and the last
// entry is an empty string.
const std::array<std::string_view, kSchedulerKeyCount> kSchedulerKeys = {
    "transition_total_count",
    "transition_total_ms",
    "transition_total_us",
    "handle_update_graph_count",
    "handle_update_graph_ms",
    "handle_update_graph_us",
    "handle_task_finished_count",
    "handle_task_finished_ms",
    "handle_task_finished_us",
    "transition_released_waiting_count",
    "transition_released_waiting_us",
    "transition_waiting_processing_count",
    "transition_waiting_processing_us",
    "transition_processing_memory_count",
    "transition_processing_memory_us",
    "tasks_submitted",
    "tasks_completed",
    "messages_sent_to_workers",
    "messages_sent_to_clients",
    "messages_received",
    "batches_received",
    "wire_sends_to_workers",
    "wire_sends_to_clients",
    "wire_recv_from_workers",
    "wire_recv_from_clients",
};

const std::array<std::string_view, kWorkerKeyCount> kWorkerKeys = {
    "task_execute_count",
    "task_execute_ms",
    "task_execute_us",
    "exec_acquire_gil_count",
    "exec_acquire_gil_ms",
    "exec_acquire_gil_us",
    "exec_deserialize_count",
    "exec_deserialize_ms",
    "exec_deserialize_us",
    "exec_call_count",
    "exec_call_ms",
    "exec_call_us",
    "exec_serialize_result_count",
    "exec_serialize_result_ms",
    "exec_serialize_result_us",
    "tasks_executed",
    "tasks_failed",
    "messages_sent",
    "messages_received",
    "wire_sends_to_scheduler",
    "wire_recv_from_scheduler",
    "wire_batches_recv_from_scheduler",
};

// Names are unique only within a table; wire_sends_to_scheduler, for one, is also a worker key.
const std::array<std::string_view, kPythonKeyCount> kPythonKeys = {
    "submit_total_count",
    "submit_total_ms",
    "submit_total_us",
    "cloudpickle_dumps_count",
    "cloudpickle_dumps_ms",
    "cloudpickle_dumps_us",
    "cloudpickle_loads_count",
    "cloudpickle_loads_ms",
    "cloudpickle_loads_us",
    "future_result_wait_count",
    "future_result_wait_ms",
    "future_result_wait_us",
    "submits",
    "wire_sends_to_scheduler",
    "wire_recv_from_scheduler",
    "func_cache_hits",
    "func_cache_misses",
};

namespace {

// Each group's timers and counters once, in report order; reading and zeroing both walk them,
// so neither can leave one out.
template <typename C, typename V>
void visit_scheduler(C& c, V& v) {
  v.timer(c.transition_total);
  v.timer(c.handle_update_graph);
  v.timer(c.handle_task_finished);
  // A transition fills two slots, a timer three. The three timers above take 0 to 8 and the three
  // transitions 9 to 14, so tasks_submitted lands at 15, as in kSchedulerKeys.
  v.transition(c.transition_released_waiting);
  v.transition(c.transition_waiting_processing);
  v.transition(c.transition_processing_memory);
  v.counter(c.tasks_submitted);
  v.counter(c.tasks_completed);
  v.counter(c.messages_sent_to_workers);
  v.counter(c.messages_sent_to_clients);
  v.counter(c.messages_received);
  v.counter(c.batches_received);
  v.counter(c.wire_sends_to_workers);
  v.counter(c.wire_sends_to_clients);
  v.counter(c.wire_recv_from_workers);
  v.counter(c.wire_recv_from_clients);
}

template <typename C, typename V>
void visit_worker(C& c, V& v) {
  // Five timers fill slots 0 to 14, so tasks_executed is at 15.
  v.timer(c.task_execute);
  v.timer(c.exec_acquire_gil);
  v.timer(c.exec_deserialize);
  v.timer(c.exec_call);
  v.timer(c.exec_serialize_result);
  v.counter(c.tasks_executed);
  v.counter(c.tasks_failed);
  v.counter(c.messages_sent);
  v.counter(c.messages_received);
  v.counter(c.wire_sends_to_scheduler);
  v.counter(c.wire_recv_from_scheduler);
  v.counter(c.wire_batches_recv_from_scheduler);
}

template <typename C, typename V>
void visit_python(C& c, V& v) {
  // Four timers fill slots 0 to 11, so submits is at 12.
  v.timer(c.submit_total);
  v.timer(c.cloudpickle_dumps);
  v.timer(c.cloudpickle_loads);
  v.timer(c.future_result_wait);
  v.counter(c.submits);
  v.counter(c.wire_sends_to_scheduler);
  v.counter(c.wire_recv_from_scheduler);
  v.counter(c.func_cache_hits);
  v.counter(c.func_cache_misses);
}

// A double holds counts exactly up to 2^53; larger ones are rounded.
double load(const Counter& c) noexcept { return static_cast<double>(c.load(std::memory_order_relaxed)); }

// Appends values in key-table order.
template <size_t N>
struct Filler {
  std::array<double, N>& out;
  // Next free slot. It is not checked against N, so a walk has to make exactly N writes, and each
  // group needs a fresh Filler.
  size_t i = 0;

  void timer(const Timer& t) noexcept {
    out[i++] = load(t.count);
    out[i++] = t.total_ms();
    out[i++] = t.mean_us();
  }
  // Leaves out the total, matching the tables, which have no `_ms` key for these timers.
  void transition(const Timer& t) noexcept {
    out[i++] = load(t.count);
    out[i++] = t.mean_us();
  }
  void counter(const Counter& c) noexcept { out[i++] = load(c); }
};

// Has the same three methods as Filler, so the visit templates accept either.
struct Zeroer {
  void timer(Timer& t) noexcept { t.reset(); }
  // The whole timer is reset although its total is not reported, because the mean is computed from
  // it.
  void transition(Timer& t) noexcept { t.reset(); }
  void counter(Counter& c) noexcept { c.store(0, std::memory_order_relaxed); }
};

}  // namespace

MetricsSnapshot read_metrics() noexcept {
  MetricsSnapshot s;
  Filler<kSchedulerKeyCount> fs{s.scheduler};
  // The const view makes C a const type, so a reading walk cannot change the counters.
  visit_scheduler(std::as_const(scheduler), fs);
  Filler<kWorkerKeyCount> fw{s.worker};
  visit_worker(std::as_const(worker), fw);
  Filler<kPythonKeyCount> fp{s.python};
  visit_python(std::as_const(python), fp);
  return s;
}

// Groups are zeroed one after another, not as one atomic step; an update that arrives meanwhile
// may survive in a group already passed.
void reset_metrics() noexcept {
  Zeroer z;
  visit_scheduler(scheduler, z);
  visit_worker(worker, z);
  visit_python(python, z);
  // The buckets are not part of the three groups, so the walks above do not reach them.
  timing_buckets::reset();
}

}  // namespace velmor_core::metric_counters
