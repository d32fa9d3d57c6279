/*
 * Turns a list of pending tasks into scheduler task specs, each with a priority and trace ids. The
 * keys are indexed, the dependencies become a numbered graph, the ordering gives one priority per
 * task, and a streaming order may replace those priorities where tasks carry block coordinates.
 * The ordered graph can be written out as JSON lines before the tasks are taken apart. The index
 * and the graph hold views into the tasks' own keys, so the task list must stay untouched until
 * the specs are built. Errors in ordering or building come back as a FinalizeError, while a failed
 * dump is only logged.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "core/order.hpp"
#include "core/seeded_hash.hpp"
#include "core/spans.hpp"
#include "python/pickle_emit.hpp"
#include "python/records_proto.hpp"

namespace velmor::records_proto {

using velmor_base::Err;
namespace spans = velmor_core::spans;
namespace os = velmor_core::order_streaming;
using FinalizeResult = velmor_base::Result<std::vector<velmor_core::TaskSpec>, FinalizeError>;

// Takes 128 bits so that a uint64_t priority arrives unwrapped and the range check sees its true
// value: 2147483647 passes, 2147483648 is an Overflow error.
velmor_base::Result<int32_t, FinalizeError> priority_order_i32(__int128 value) {
  if (value < INT32_MIN || value > INT32_MAX) {
    // {fmt} prints 128-bit integers in decimal.
    return Err(FinalizeError{FinalizeError::Kind::Overflow,
                             fmt::format("task priority {} is outside the supported i32 range", value)});
  }
  return static_cast<int32_t>(value);
}

namespace {

// Numbers the dumps of this process. Relaxed order is enough because the number has only to be
// unique, not to order other memory.
std::atomic<uint64_t> g_dump_counter{0};

void report(const velmor_scheduler::PhaseReporter* progress, std::string_view stage,
            const velmor_scheduler::PhaseAttributes& attrs) {
  // Both a null pointer and an empty reporter mean that nobody listens.
  if (progress != nullptr && *progress) (**progress)(stage, attrs);
}

// Writes the whole text, retrying after interruptions.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Starts a span into `slot` while tracing is on.
void start_span(std::optional<spans::SpanGuard>& slot, std::string_view name) {
  if (spans::tracing_enabled()) slot.emplace(name, 0, 0);
}

}  // namespace

void dump_structured_seq(const std::string& path, std::span<const DumpTask> tasks) {
  uint64_t seq = g_dump_counter.fetch_add(1, std::memory_order_relaxed);
  // The number is padded to at least three digits: path "g" gives g.000.jsonl, then g.001.jsonl.
  // An existing file of that name is truncated.
  std::string file = fmt::format("{}.{:03}.jsonl", path, seq);
  // Owner-only, and never through a planted link.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    VELMOR_WARN("scheduling", fmt::format("Failed to dump structured graph to {}: {}", file, std::strerror(errno)));
    return;
  }
  std::string buf;
  buf.reserve(8192);
  bool ok = true;
  // After a failed write the text is still dropped but nothing more is written, so the file gets
  // no later lines after a gap.
  auto flush = [&] {
    if (ok && !buf.empty()) ok = write_all(fd, buf.data(), buf.size());
    buf.clear();
  };
  auto line = [&](std::string&& text) {
    buf += text;
    buf += '\n';
    // Lines gather until the buffer holds 8192 bytes or more, which saves a system call per task;
    // the rest goes out in the last flush.
    if (buf.size() >= 8192) flush();
  };
  {
    // The first line is a header with the task count, so a reader can tell a complete dump from
    // one cut short.
    velmor_base::JsonWriter w;
    w.begin_object();
    w.key("n_tasks");
    w.u64(tasks.size());
    w.end_object();
    line(w.take());
  }
  for (size_t i = 0; i < tasks.size() && ok; ++i) {
    const DumpTask& t = tasks[i];
    velmor_base::JsonWriter w;
    w.begin_object();
    w.key("coords");
    w.begin_array();
    for (uint32_t c : t.coords) w.u64(c);
    w.end_array();
    w.key("deps");
    w.begin_array();
    for (uint32_t d : t.task_deps) w.u64(d);
    w.end_array();
    w.key("group");
    // The group is a pointer to an optional: a null pointer and an empty optional both come out as
    // null.
    if (t.group && *t.group) {
      w.string(**t.group);
    } else {
      w.null();
    }
    w.key("i");
    w.u64(i);
    w.key("key");
    w.string(t.key);
    w.key("layer");
    if (t.layer == kNoLayer) {
      w.null();
    } else {
      w.u64(t.layer);
    }
    w.key("nbytes");
    w.i64(t.nbytes);
    w.key("prio");
    w.u64(t.prio);
    w.key("python");
    // A task without a layer is marked as a Python one, so "python" is true exactly where "layer"
    // is null.
    w.boolean(t.layer == kNoLayer);
    w.end_object();
    line(w.take());
  }
  flush();
  // The error number is saved before close, which can overwrite it.
  int err = ok ? 0 : errno;
  // Close can report a write error that came late; it counts only if no earlier failure is there
  // to report.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    VELMOR_WARN("scheduling", fmt::format("Failed to dump structured graph to {}: {}", file, std::strerror(err)));
    return;
  }
  VELMOR_INFO("scheduling", fmt::format("Dumped structured graph: {} tasks={}", file, tasks.size()));
}

namespace {

using KeyIndex = std::unordered_map<std::string_view, uint32_t, velmor_core::SeededHash, velmor_core::TextEqual>;

// The tasks' dependencies as the ordering takes them: each task's targets end at its
// `dep_ends` entry; a key no task produces is external, numbered from n on.
struct DependencyGraph {
  std::vector<std::string_view> keys, external_keys;
  // Ends are cumulative. With three tasks, where task 1 needs task 0 and an external x and task 2
  // needs x, the targets are 0, 3, 3 and the ends 0, 2, 3.
  std::vector<uint32_t> dep_ends, dep_targets;
  std::vector<uint8_t> is_task;
};

// Reports the phase and starts its span, when progress is reported at all.
void begin_phase(const velmor_scheduler::PhaseReporter* progress, const velmor_scheduler::PhaseAttributes& attributes,
                 std::optional<spans::SpanGuard>& span, std::string_view stage, std::string_view span_name) {
  if (!progress) return;
  report(progress, stage, attributes);
  start_span(span, span_name);
}

// Keys come from clients: the key index uses the seeded hash. The landed ordering accepts
// repeated keys; two specs under one key would reach the scheduler as one task, so a repeat is
// refused here with the ordering's own text.
std::optional<FinalizeError> index_keys(const std::vector<Pending>& tasks, KeyIndex& index) {
  index.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    // The map keys are views of the tasks' keys, and each value is the task's position, which
    // later serves as its id in the graph.
    auto [it, fresh] = index.try_emplace(tasks[i].key.view(), static_cast<uint32_t>(i));
    if (!fresh)
      return FinalizeError{FinalizeError::Kind::Runtime, fmt::format("duplicate task key: {}", tasks[i].key.view())};
  }
  return std::nullopt;
}

DependencyGraph dependency_graph(const std::vector<Pending>& tasks, const KeyIndex& index) {
  const size_t n = tasks.size();
  KeyIndex external_ids;
  DependencyGraph g;
  g.keys.resize(n);
  g.dep_ends.resize(n);
  g.is_task.assign(n, 1);
  for (size_t i = 0; i < n; ++i) {
    g.keys[i] = tasks[i].key.view();
    for (const auto& d : tasks[i].deps) {
      // A task that names itself gets no edge, since it would otherwise have to come before itself
      // in the order.
      if (d.view() == g.keys[i]) continue;
      if (auto it = index.find(d.view()); it != index.end()) {
        g.dep_targets.push_back(it->second);
        continue;
      }
      // The id is the next free one and is used only if the key is new; a key seen before keeps
      // its first id, so all tasks that need it share one target.
      auto [it, fresh] = external_ids.try_emplace(d.view(), static_cast<uint32_t>(n + g.external_keys.size()));
      if (fresh) g.external_keys.push_back(d.view());
      g.dep_targets.push_back(it->second);
    }
    g.dep_ends[i] = static_cast<uint32_t>(g.dep_targets.size());
  }
  return g;
}

bool any_coords(const std::vector<Pending>& tasks) {
  bool any = false;
  for (const auto& t : tasks) any = any || !t.coords.empty();
  return any;
}

// The streaming order where it lowers the peak memory of a graph with block coordinates (or
// where it is forced); the given priorities otherwise.
std::vector<uint64_t> stream_order(const std::vector<Pending>& tasks, const DependencyGraph& deps,
                                   std::vector<uint64_t> priorities, os::StreamOrderMode mode,
                                   const velmor_scheduler::PhaseReporter* progress,
                                   const velmor_scheduler::PhaseAttributes& attributes) {
  const size_t n = tasks.size();
  std::optional<spans::SpanGuard> span;
  begin_phase(progress, attributes, span, "stream_order", "scheduler.expand.stream_order");
  auto start = std::chrono::steady_clock::now();
  // Offsets have n + 1 entries with a leading 0, unlike the dependency ends. Coordinates {1, 2},
  // {} and {5} give offsets 0, 2, 2, 3, so task i owns the values from entry i up to entry i + 1.
  std::vector<uint32_t> layers(n), coord_offs(n + 1, 0), coord_vals;
  std::vector<int64_t> nbytes(n);
  for (size_t i = 0; i < n; ++i) {
    layers[i] = tasks[i].layer;
    coord_vals.insert(coord_vals.end(), tasks[i].coords.begin(), tasks[i].coords.end());
    coord_offs[i + 1] = static_cast<uint32_t>(coord_vals.size());
    nbytes[i] = tasks[i].expected_nbytes;
  }
  os::StructuredGraph graph{deps.dep_ends, deps.dep_targets, layers, coord_offs, coord_vals, nbytes};
  // The priorities are moved in, so the outcome holds the ones to use whether or not the streaming
  // order was chosen.
  auto outcome = os::maybe_stream_order(graph, std::move(priorities), mode == os::StreamOrderMode::Force);
  auto end = std::chrono::steady_clock::now();
  double elapsed_ms = end < start ? 0.0 : std::chrono::duration<double, std::milli>(end - start).count();
  if (span) {
    span->metadata = {{"attempted", outcome.attempted ? "true" : "false"},
                      {"chosen", outcome.chosen ? "true" : "false"},
                      {"base_peak", std::to_string(outcome.base_peak)},
                      {"stream_peak", std::to_string(outcome.stream_peak)},
                      {"elapsed_ms", fmt::format("{}", elapsed_ms)}};
  }
  if (outcome.attempted) {
    VELMOR_INFO("scheduling",
                fmt::format("Streaming order {}: base_peak={} bytes, stream_peak={} bytes, tasks={} elapsed_ms={}",
                            outcome.chosen ? "chosen" : "rejected", outcome.base_peak, outcome.stream_peak, n,
                            elapsed_ms));
  }
  return std::move(outcome.priorities);
}

// Writes the ordered graph for inspection, task dependencies only (external ids, n and above,
// are left out).
void dump_ordered(const std::string& path, const std::vector<Pending>& tasks, const DependencyGraph& deps,
                  const std::vector<uint64_t>& priorities) {
  const size_t n = tasks.size();
  std::vector<DumpTask> dump(n);
  for (size_t i = 0; i < n; ++i) {
    // The dump entry points at the task's own group, so the tasks must outlive the dump call.
    dump[i] = DumpTask{tasks[i].coords, {}, &tasks[i].layer_group, tasks[i].key.view(),
                       tasks[i].layer, tasks[i].expected_nbytes, priorities[i]};
  }
  std::vector<std::vector<uint32_t>> task_deps(n);
  for (size_t i = 0; i < n; ++i) {
    // A task's targets begin where those of the task before it end; the first task has none before
    // it and begins at 0.
    size_t begin = i == 0 ? 0 : deps.dep_ends[i - 1];
    for (size_t j = begin; j < deps.dep_ends[i]; ++j)
      if (deps.dep_targets[j] < n) task_deps[i].push_back(deps.dep_targets[j]);
    dump[i].task_deps = task_deps[i];
  }
  dump_structured_seq(path, dump);
}

// One spec per task, in the tasks' order, with its priority and trace context; the tasks are
// taken apart.
FinalizeResult build_task_specs(std::vector<Pending>& tasks, const std::vector<uint64_t>& priorities,
                                uint64_t trace_id) {
  const size_t n = tasks.size();
  // One atomic step reserves n consecutive ids, and task i takes the first plus i, so concurrent
  // calls get separate ranges.
  const uint64_t first_span = spans::detail::next_span_id.fetch_add(n, std::memory_order_relaxed);
  // A trace id of 0 means that the caller has no trace: each task then gets its own. With n = 3
  // and a first id of 10 they are 10, 11 and 12. A nonzero id is shared by all the tasks.
  const uint64_t first_trace = trace_id == 0 ? spans::detail::next_trace_id.fetch_add(n, std::memory_order_relaxed) : 0;
  std::vector<int32_t> prio32(n);
  for (size_t i = 0; i < n; ++i) {
    // All priorities are converted before the first task is taken apart, so an overflow is found
    // while the tasks are still whole.
    auto p = priority_order_i32(static_cast<__int128>(priorities[i]));
    if (!p.ok()) return Err(std::move(p.error()));
    prio32[i] = p.value();
  }
  std::vector<velmor_core::TaskSpec> specs;
  specs.reserve(n);
  pickle_emit::Buffer scratch;
  scratch.reserve(256);
  for (size_t i = 0; i < n; ++i) {
    Pending& t = tasks[i];
    SharedBytes args;
    if (auto* pickled = std::get_if<SharedBytes>(&t.args)) {
      args = std::move(*pickled);
    } else {
      pickle_emit::emit_args(scratch, std::get<PickleValue>(t.args));
      // The scratch buffer serves the next task too, so this one needs its own copy of the bytes.
      args = SharedBytes::copy_of(std::span<const uint8_t>(scratch));
    }
    // The function and arguments are moved out here but the key only afterwards, so the error
    // below can still name the task.
    auto run_spec =
        velmor_core::RunSpec::split(std::move(t.func), std::move(args), std::move(t.args_object), t.caller_only);
    if (!run_spec) {
      return Err(FinalizeError{FinalizeError::Kind::Runtime,
                               fmt::format("pickled function of task {} is too large", t.key.view())});
    }
    velmor_core::TaskSpec spec;
    spec.key = std::move(t.key);
    spec.run_spec = std::move(*run_spec);
    spec.dependencies = std::move(t.deps);
    spec.priority = velmor_core::Priority{0, prio32[i]};
    spec.expected_nbytes = t.expected_nbytes;
    spec.retries = 0;
    spec.trace_ctx = {trace_id == 0 ? first_trace + i : trace_id, first_span + i};
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace

FinalizeResult finalize_task_specs_with_mode(std::vector<Pending> tasks, uint64_t trace_id,
                                             const velmor_scheduler::PhaseReporter* progress,
                                             const velmor_scheduler::PhaseAttributes& attributes,
                                             os::StreamOrderMode mode, const std::optional<std::string>& dump_path) {
  std::optional<spans::SpanGuard> span;
  begin_phase(progress, attributes, span, "dask_order", "scheduler.expand.dask_order");
  KeyIndex index;
  if (auto repeated = index_keys(tasks, index)) return Err(std::move(*repeated));
  const DependencyGraph deps = dependency_graph(tasks, index);
  auto ordered =
      velmor_core::order::order_indexed(deps.keys, deps.dep_ends, deps.dep_targets, deps.is_task, deps.external_keys);
  if (!ordered.ok()) return Err(FinalizeError{FinalizeError::Kind::Runtime, ordered.error().display()});
  std::vector<uint64_t> priorities = std::move(ordered.value());
  // Ends the ordering span now, so that it does not cover the streaming order or the dump.
  span.reset();

  // Without coordinates on any task the first priorities stand, even in Force mode.
  if (mode != os::StreamOrderMode::Off && any_coords(tasks))
    priorities = stream_order(tasks, deps, std::move(priorities), mode, progress, attributes);
  // The dump has to come before the build, which moves the keys and dependencies out of the tasks.
  // It also shows priorities that the build may then refuse as too large for 32 bits.
  if (dump_path) dump_ordered(*dump_path, tasks, deps, priorities);
  begin_phase(progress, attributes, span, "build_task_specs", "scheduler.expand.build_task_specs");
  return build_task_specs(tasks, priorities, trace_id);
}

FinalizeResult finalize_task_specs(std::vector<Pending> tasks, uint64_t trace_id,
                                   const velmor_scheduler::PhaseReporter* progress,
                                   const velmor_scheduler::PhaseAttributes& attributes) {
  std::optional<std::string> dump = velmor_base::settings::get("VELMOR_DUMP_STRUCTURED");
  // An empty setting counts as unset, so no dump is written.
  if (dump && dump->empty()) dump.reset();
  return finalize_task_specs_with_mode(std::move(tasks), trace_id, progress, attributes, os::stream_order_mode(), dump);
}

}  // namespace velmor::records_proto
