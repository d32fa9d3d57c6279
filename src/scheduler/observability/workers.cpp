/*
 * Builds the worker reports from scheduler state and writes them as JSON. Both entry points use
 * worker_progress for the row of a worker; the detail report then gathers, sorts and cuts the key
 * lists before task_row looks up each chosen key. The finished reports own copies of their text
 * and numbers, so write_json needs no access to the state. Views are used only while a report is
 * being built, and the state must not change during that time.
 */
#include "scheduler/observability/workers.hpp"

#include <algorithm>

#include "core/keys.hpp"
#include "core/scheduler/state.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vs = velmor_core::scheduler;

// Combines figures from the worker's metrics with the scheduler's own sets for that worker, so
// counts such as data_count and in_memory come from different sources and may differ.
WorkerProgress worker_progress(const vs::SchedWorkerState& w) {
  const auto& m = w.metrics;
  WorkerProgress p;
  p.address = w.address.str();
  p.cpu_percent = m.cpu_percent;
  p.memory_bytes = m.memory_bytes;
  p.managed_memory_bytes = m.managed_memory_bytes;
  p.data_count = m.data_count;
  p.processing = w.processing.size();
  p.in_memory = w.has_what.size();
  p.occupancy = w.occupancy;
  p.bytes_produced = w.bytes_produced;
  p.bytes_received = m.bytes_received;
  p.bytes_sent = m.bytes_sent;
  // Same value as in_memory; both are the number of keys the scheduler records as held by this
  // worker.
  p.tasks_with_data = w.has_what.size();
  p.spilled_count = m.spilled_count;
  p.spilled_bytes = m.spilled_bytes;
  p.spill_count = m.spill_count;
  p.spill_write_ns = m.spill_write_ns;
  p.unspill_count = m.unspill_count;
  p.unspill_bytes = m.unspill_bytes;
  p.unspill_read_ns = m.unspill_read_ns;
  p.ready_count = m.ready_count;
  p.executing_count = m.executing_count;
  p.waiting_on_disk_count = m.waiting_on_disk_count;
  p.waiting_count = m.waiting_count;
  p.paused = m.paused;
  p.active_io = m.active_io;
  p.spill_error = w.spill_error;
  p.inbound_in_flight_bytes = m.inbound_in_flight_bytes;
  p.transfer_send_serialized_bytes = m.transfer_send_serialized_bytes;
  p.transfer_send_compressed_bytes = m.transfer_send_compressed_bytes;
  p.spill_serialized_bytes = m.spill_serialized_bytes;
  p.spill_compressed_bytes = m.spill_compressed_bytes;
  p.unspill_current_compressed_bytes = m.unspill_current_compressed_bytes;
  p.unspill_decompressed_bytes = m.unspill_decompressed_bytes;
  p.transient_memory_bytes = m.transient_memory_bytes;
  p.allocator_arena_bytes = m.allocator_arena_bytes;
  p.allocator_allocated_bytes = m.allocator_allocated_bytes;
  p.allocator_free_bytes = m.allocator_free_bytes;
  p.allocator_mmap_bytes = m.allocator_mmap_bytes;
  p.allocator_releasable_top_bytes = m.allocator_releasable_top_bytes;
  p.memory_limit = w.memory_limit;
  // Splitting visits every key, so its cost is capped. 30,000 processing plus 20,000 held keys are
  // still split; one more key and the row returns with empty prefixes and the flag set.
  if (w.processing.size() + w.has_what.size() > kPrefixSplitMaxKeys) {
    p.prefixes_truncated = true;
    return p;
  }
  TextMap<size_t> index;
  // Finds or adds the counter of a key's prefix. The reference holds only until the next new
  // prefix grows the vector, so it is incremented at once.
  auto slot = [&](std::string_view key) -> PrefixCounts& {
    const std::string_view prefix = velmor_core::key_split(key);
    auto [it, fresh] = index.try_emplace(prefix, p.prefixes.size());
    if (fresh) p.prefixes.emplace_back(std::string(prefix), PrefixCounts{});
    return p.prefixes[it->second].second;
  };
  // Processing keys go first, so prefixes appear in first-seen order with those being processed
  // ahead of those only held.
  for (const auto& k : w.processing) ++slot(k.view()).processing;
  for (const auto& k : w.has_what) ++slot(k.view()).memory;
  return p;
}

// Every member is written on each call, with null for an absent value, so the shape of the row
// does not vary between workers.
void WorkerProgress::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("address"); w.string(address);
  w.key("cpu_percent"); w.f64(cpu_percent);
  w.key("memory_bytes"); w.u64(memory_bytes);
  w.key("managed_memory_bytes"); w.u64(managed_memory_bytes);
  w.key("data_count"); w.u64(data_count);
  w.key("processing"); w.u64(processing);
  w.key("in_memory"); w.u64(in_memory);
  w.key("occupancy"); w.f64(occupancy);
  w.key("bytes_produced"); w.u64(bytes_produced);
  w.key("bytes_received"); w.u64(bytes_received);
  w.key("bytes_sent"); w.u64(bytes_sent);
  w.key("tasks_with_data"); w.u64(tasks_with_data);
  w.key("spilled_count"); w.u64(spilled_count);
  w.key("spilled_bytes"); w.u64(spilled_bytes);
  w.key("spill_count"); w.u64(spill_count);
  w.key("spill_write_ns"); w.u64(spill_write_ns);
  w.key("unspill_count"); w.u64(unspill_count);
  w.key("unspill_bytes"); w.u64(unspill_bytes);
  w.key("unspill_read_ns"); w.u64(unspill_read_ns);
  w.key("ready_count"); w.u64(ready_count);
  w.key("executing_count"); w.u64(executing_count);
  w.key("waiting_on_disk_count"); w.u64(waiting_on_disk_count);
  w.key("waiting_count"); w.u64(waiting_count);
  w.key("paused"); w.boolean(paused);
  w.key("active_io"); w.boolean(active_io);
  w.key("spill_error");
  // An empty text means no error and becomes null, so a reader can test for null alone.
  if (spill_error.empty()) w.null(); else w.string(spill_error);
  w.key("inbound_in_flight_bytes"); w.u64(inbound_in_flight_bytes);
  w.key("transfer_send_serialized_bytes"); w.u64(transfer_send_serialized_bytes);
  w.key("transfer_send_compressed_bytes"); w.u64(transfer_send_compressed_bytes);
  w.key("spill_serialized_bytes"); w.u64(spill_serialized_bytes);
  w.key("spill_compressed_bytes"); w.u64(spill_compressed_bytes);
  w.key("unspill_current_compressed_bytes"); w.u64(unspill_current_compressed_bytes);
  w.key("unspill_decompressed_bytes"); w.u64(unspill_decompressed_bytes);
  w.key("transient_memory_bytes"); w.u64(transient_memory_bytes);
  w.key("allocator_arena_bytes"); w.u64(allocator_arena_bytes);
  w.key("allocator_allocated_bytes"); w.u64(allocator_allocated_bytes);
  w.key("allocator_free_bytes"); w.u64(allocator_free_bytes);
  w.key("allocator_mmap_bytes"); w.u64(allocator_mmap_bytes);
  w.key("allocator_releasable_top_bytes"); w.u64(allocator_releasable_top_bytes);
  w.key("memory_limit");
  // No limit is written as null, which keeps it distinct from a limit of 0.
  if (memory_limit) w.u64(*memory_limit); else w.null();
  w.key("prefixes");
  // Written as an object keyed by prefix, which relies on worker_progress adding each prefix only
  // once; a repeated name would produce duplicate keys.
  w.begin_object();
  for (const auto& [name, c] : prefixes) {
    w.key(name);
    w.begin_object();
    w.key("processing"); w.u64(c.processing);
    w.key("memory"); w.u64(c.memory);
    w.end_object();
  }
  w.end_object();
  w.key("prefixes_truncated"); w.boolean(prefixes_truncated);
  w.end_object();
}

// Defaults are written as they stand, so a key without a task record shows zero counts and a
// duration of -1.
void WorkerTaskRow::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("key"); w.string(key);
  w.key("state"); w.string(state);
  w.key("nbytes"); w.i64(nbytes);
  w.key("n_dependencies"); w.u64(n_dependencies);
  w.key("n_dependents"); w.u64(n_dependents);
  w.key("duration_avg"); w.f64(duration_avg);
  w.end_object();
}

void WorkerListReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("idle");
  w.begin_array();
  for (const auto& a : idle) w.string(a);
  w.end_array();
  w.key("workers");
  w.begin_array();
  for (const auto& row : workers) row.write_json(w);
  w.end_array();
  w.end_object();
}

// Totals are written next to the lists, so a reader can tell when a list was cut: a total of 500
// beside 100 rows means 400 are not shown.
void WorkerDetailReport::write_json(velmor_base::JsonWriter& w) const {
  auto rows = [&](std::string_view name, const std::vector<WorkerTaskRow>& list) {
    w.key(name);
    w.begin_array();
    for (const auto& r : list) r.write_json(w);
    w.end_array();
  };
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("worker"); worker.write_json(w);
  w.key("processing_total"); w.u64(processing_total);
  w.key("in_memory_total"); w.u64(in_memory_total);
  w.key("erred_total"); w.u64(erred_total);
  rows("processing", processing);
  rows("in_memory", in_memory);
  rows("erred", erred);
  w.end_object();
}

WorkerListReport compute_workers_list(const vs::SchedulerState& s) {
  WorkerListReport r;
  r.timestamp_ms = timestamp_ms();
  r.workers.reserve(s.workers.size());
  // Dereferences each entry directly, so the worker map must hold no null pointers.
  for (const auto& [addr, w] : s.workers) r.workers.push_back(worker_progress(*w));
  // Sorting by address keeps rows in the same place between calls, independent of the map's order.
  // The idle list below keeps the order of its set.
  std::stable_sort(r.workers.begin(), r.workers.end(),
                   [](const WorkerProgress& a, const WorkerProgress& b) { return a.address < b.address; });
  r.idle.reserve(s.idle.size());
  for (const auto& a : s.idle) r.idle.push_back(a.str());
  return r;
}

namespace {

// The label is used only when the task map has no such key. Otherwise the task's own state is
// shown, which may differ from the list the row appears in.
WorkerTaskRow task_row(const vs::SchedulerState& s, std::string_view key, std::string_view label) {
  WorkerTaskRow row;
  row.key = std::string(key);
  const vs::TaskState* t = s.task(key);
  if (!t) {
    row.state = std::string(label);
    return row;
  }
  row.state = std::string(state_name(t->state));
  row.nbytes = t->nbytes;
  row.n_dependencies = t->dependencies.size();
  row.n_dependents = t->dependents.size();
  // The bounds check guards the vector access; an id outside the table leaves the duration at -1.
  if (t->prefix_id < s.prefixes.size()) row.duration_avg = s.prefixes[t->prefix_id].avg_duration;
  return row;
}

// All keys of a set of at most kPrefixSplitMaxKeys, else its first `limit` in iteration order.
template <typename Set>
std::vector<std::string_view> gather(const Set& set, uint64_t limit) {
  std::vector<std::string_view> out;
  // A set above the bound is not sorted as a whole: with 60,000 keys and a limit of 100, the first
  // 100 met are taken and only those are ordered, so they need not be the overall first or
  // largest.
  const bool all = set.size() <= kPrefixSplitMaxKeys;
  out.reserve(all ? set.size() : static_cast<size_t>(limit));
  for (const auto& k : set) {
    if (!all && out.size() >= limit) break;
    out.push_back(k.view());
  }
  return out;
}

}  // namespace

std::optional<WorkerDetailReport> compute_worker_detail(const vs::SchedulerState& s, std::string_view address,
                                                        uint64_t limit) {
  // Checked before anything is built, so an unknown address costs only the lookup.
  const vs::SchedWorkerState* w = s.worker(address);
  if (!w) return std::nullopt;
  WorkerDetailReport r;
  r.timestamp_ms = timestamp_ms();
  r.worker = worker_progress(*w);
  r.processing_total = w->processing.size();
  r.in_memory_total = w->has_what.size();

  auto processing = gather(w->processing, limit);
  // Sorted by key text before the cut, so small sets give the same rows on each call.
  std::stable_sort(processing.begin(), processing.end());
  for (size_t i = 0; i < processing.size() && i < limit; ++i) r.processing.push_back(task_row(s, processing[i], "Processing"));

  auto held = gather(w->has_what, limit);
  // A key without a task record counts as 0 bytes and so sorts behind those with a positive size.
  auto size_of = [&](std::string_view k) -> int64_t {
    const vs::TaskState* t = s.task(k);
    return t ? t->nbytes : 0;
  };
  // Sizes are looked up once per key here, so the comparisons during sorting need no task lookups.
  std::vector<std::pair<int64_t, std::string_view>> sized;
  sized.reserve(held.size());
  for (auto k : held) sized.emplace_back(size_of(k), k);
  // Largest first, then by key: (10, b), (30, c), (10, a) comes out as c, a, b.
  std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  for (size_t i = 0; i < sized.size() && i < limit; ++i) r.in_memory.push_back(task_row(s, sized[i].second, "Memory"));

  // Each key's newest erred event still in the log names the worker it is charged to.
  TextMap<std::string_view> erred_on;
  s.events.for_each([&](const vs::Event& e) {
    // Events of all workers are recorded before filtering by address. If a key failed on A and
    // later on B, filtering first would still list it under A. The overwrite relies on the log
    // being visited oldest first.
    if (const auto* te = std::get_if<vs::event::TaskErred>(&e.kind)) erred_on.insert_or_assign(te->key.view(), te->worker.view());
  });
  std::vector<std::string_view> erred;
  for (const auto& [key, worker] : erred_on) {
    if (worker != address) continue;
    const vs::TaskState* t = s.task(key);
    // A task that has since left the erred state, or is gone from the task map, is dropped despite
    // its event.
    if (t && t->state == velmor_core::SchedulerTaskState::Erred) erred.push_back(key);
  }
  // Taken before the cut to the limit. It counts only failures whose event is still in the log.
  r.erred_total = erred.size();
  std::stable_sort(erred.begin(), erred.end());
  for (size_t i = 0; i < erred.size() && i < limit; ++i) r.erred.push_back(task_row(s, erred[i], "Erred"));
  return r;
}

}  // namespace velmor_scheduler::observability
