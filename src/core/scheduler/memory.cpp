#include "core/scheduler/memory.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/scheduler/state.hpp"

namespace velmor_core::scheduler {

namespace {

constexpr std::string_view kSchedulingTarget = "scheduling";

// Sizes of the state's own records.
constexpr uint64_t kHandle = sizeof(SharedString);
constexpr uint64_t kRootId = sizeof(uint32_t);
// Reference counts of a shared block made in one allocation with its object (a use and a
// weak count behind the control block's table pointer).
constexpr uint64_t kSharedCounts = sizeof(void*) + 2 * sizeof(int);
// A shared byte buffer or key list: the counts and the list object; the bytes follow apart.
constexpr uint64_t kBufferHeader = kSharedCounts + sizeof(std::vector<uint8_t>);
constexpr uint64_t kListHeader = kSharedCounts + sizeof(std::vector<TaskKey>);
using QueueHeap = HeapSet<TaskKey, Priority, KeyHash, KeyEqual>;

// The header of a shared string block: counts, cached hash and length before the bytes.
uint64_t string_header() {
  static const uint64_t h = TaskKey("x").block_bytes() - 1;
  return h;
}

// A hash table's slots, each with its control byte.
template <typename Table>
uint64_t table_bytes(const Table& t) {
  return static_cast<uint64_t>(t.bucket_count()) * (sizeof(typename Table::value_type) + 1);
}

uint64_t key_set_bytes(const KeySet& s) {
  uint64_t n = static_cast<uint64_t>(s.capacity()) * kHandle;
  if (s.index_slots() != 0) {
    n += KeySet::index_header_bytes() + static_cast<uint64_t>(s.index_slots()) * (KeySet::index_entry_bytes() + 1);
  }
  return n;
}

// A lazily made collection: nothing while absent, else its table object and its slots.
template <typename Table>
uint64_t lazy_bytes(const Table* t) {
  return t ? sizeof(Table) + table_bytes(*t) : 0;
}

// The function part of a blob: its leading u32 little-endian length, capped at what follows.
uint64_t blob_func_len(const SharedBytes& b) {
  if (b.size() < 4) return 0;
  uint32_t f;
  std::memcpy(&f, b.data(), 4);  // little-endian, as the platform
  return std::min<uint64_t>(f, b.size() - 4);
}

}  // namespace

uint64_t task_record_bytes() { return sizeof(TaskState); }

MemoryReport SchedulerState::memory_report() const {
  MemoryReport r;
  r.n_tasks = tasks.size();
  r.table_capacity = tasks.bucket_count();
  // The table holds a key and a pointer per slot; each record is a block of its own.
  r.task_table = table_bytes(tasks) + r.n_tasks * sizeof(TaskState);

  const uint64_t str_header = string_header();
  boost::unordered_flat_set<const void*> funcs_seen;
  for (const auto& [key, tp] : tasks) {
    const TaskState& t = *tp;
    r.keys += t.key.size() + str_header;
    if (!t.dependencies.empty()) r.dependencies += t.dependencies.size() * kHandle + kListHeader;
    r.dep_waiter_sets +=
        key_set_bytes(t.dependents) + key_set_bytes(t.waiting_on) + key_set_bytes(t.waiters) + key_set_bytes(t.who_has);
    r.lazy_collections += lazy_bytes(t.who_wants.get()) + lazy_bytes(t.pending_transfer_dests.get()) +
                          lazy_bytes(t.desires_result.get()) + lazy_bytes(t.pending_data_requests.map()) +
                          lazy_bytes(t.pending_sends.map());
    if (t.exception) r.errors += t.exception->size() + kBufferHeader;
    if (t.traceback) r.errors += t.traceback->size() + str_header;
    if (t.worker_restrictions) r.restrictions += t.worker_restrictions->capacity() * kHandle;
    if (t.run_spec) {
      if (const auto* b = t.run_spec->as_blob()) {
        r.run_spec_total += b->bytes.size() + kBufferHeader;
        r.run_spec_func += blob_func_len(b->bytes);
      } else if (const auto* sp = t.run_spec->as_split()) {
        r.run_spec_total += sp->args.size() + kBufferHeader;
        // A function buffer shared by many tasks is one block: count it at its first sight.
        if (funcs_seen.insert(static_cast<const void*>(sp->func.data())).second) {
          r.run_spec_total += sp->func.size() + kBufferHeader;
          r.run_spec_func += sp->func.size() + kBufferHeader;
        }
      }
    }
  }

  auto heap_bytes = [](const QueueHeap& h) {
    return static_cast<uint64_t>(h.heap_capacity()) * sizeof(QueueHeap::Entry) + table_bytes(h.members());
  };
  for (const auto& [p, heap] : queued) r.scheduling_queues += heap_bytes(heap);
  for (const auto& [root, heap] : parked) r.scheduling_queues += heap_bytes(heap);
  for (const auto& [w, roots] : parked_index) {
    r.scheduling_queues += static_cast<uint64_t>(roots.bucket_count()) * (kRootId + 1);
  }

  r.total = r.task_table + r.run_spec_total + r.keys + r.dependencies + r.dep_waiter_sets + r.lazy_collections +
            r.errors + r.restrictions + r.scheduling_queues;
  return r;
}

void write_row(std::string& out, std::string_view label, uint64_t bytes, uint64_t total, uint64_t n_tasks) {
  const double share = static_cast<double>(bytes) * 100.0 / static_cast<double>(std::max<uint64_t>(total, 1));
  const double per_task = static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(n_tasks, 1));
  out += fmt::format("  {:<22} {:>11}  {:>5.1f}%  {:>7.0f} B/task", label, human(bytes), share,
                     per_task);
}

std::string MemoryReport::text() const {
  std::string out = fmt::format("scheduler task-graph memory: {} across {} tasks ({:.0f} B/task avg)\n", human(total),
                                n_tasks,
                                static_cast<double>(total) / static_cast<double>(std::max<uint64_t>(n_tasks, 1)));
  const std::pair<std::string_view, uint64_t> rows[] = {
      {"task table", task_table},
      {"run_spec (total)", run_spec_total},
      {"  of which func (dup)", run_spec_func},
      {"keys", keys},
      {"dependencies", dependencies},
      {"dep/waiter sets", dep_waiter_sets},
      {"lazy collections", lazy_collections},
      {"errors", errors},
      {"restrictions", restrictions},
      {"scheduling queues", scheduling_queues},
  };
  for (const auto& [label, bytes] : rows) {
    write_row(out, label, bytes, total, n_tasks);
    out += '\n';
  }
  out += fmt::format("  (TaskState inline = {} B; table capacity {})", task_record_bytes(),
                     table_capacity);
  return out;
}

bool memory_report_enabled() {
  static const bool on =
      velmor_base::settings::read_switch("VELMOR_MEMORY_REPORT", velmor_base::settings::Switch::NonEmptyNonZero);
  return on;
}

void maybe_log_memory_report(const SchedulerState& s) { maybe_log_memory_report(s, memory_report_enabled()); }

void maybe_log_memory_report(const SchedulerState& s, bool enabled) {
  namespace vlog = velmor_base::log;
  if (!enabled || !vlog::would_log(vlog::Level::Info, kSchedulingTarget)) return;
  const std::string text = s.memory_report().text();
  vlog::emit_event(vlog::Level::Info, kSchedulingTarget, text, {});
}

}  // namespace velmor_core::scheduler
