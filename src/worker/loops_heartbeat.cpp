// The heartbeat loop: every second it samples the process and the host, refreshes the pause
// state, admits ready tasks, wakes the I/O check under memory pressure, runs the memory
// hygiene and queues the Heartbeat.
// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is inlined into its
// caller and reports a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>

#include "base/log.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/sync.hpp"
#include "base/settings.hpp"
#include "core/block_cache.hpp"
#include "core/payload.hpp"
#include "core/process_metrics.hpp"
#include "core/spans.hpp"
#include "worker/heartbeat.hpp"
#include "worker/malloc_trim.hpp"
#include "worker/memory_sampler.hpp"
#include "worker/sysinfo.hpp"
#include "worker/worker.hpp"

namespace velmor_worker {

namespace hb = velmor_worker::heartbeat;
namespace spans = velmor_core::spans;
using velmor_core::SchedulerMessage;
using velmor_core::worker::Now;
using velmor_core::worker::read_now;
using velmor_core::worker::steady_ns;

namespace {

// The process's figures come from the sampler every worker of the process shares; a worker
// given figures of its own (tests) gets a sampler of its own.
std::shared_ptr<memory_sampler::Sampler> sampler_for(
    const std::optional<velmor_core::process_metrics::SystemInfo>& system_info) {
  if (!system_info) return memory_sampler::Sampler::shared();
  memory_sampler::Options o;
  o.system = *system_info;
  return std::make_shared<memory_sampler::Sampler>(o);
}

// The baselines the first tick's rates are measured from.
hb::Start first_sample(memory_sampler::Sampler& sampler, const MetricsCounters& metrics) {
  hb::Start start;
  start.mono_ns = steady_ns();
  if (auto first = sampler.latest(); first.host) start.host = *first.host;
  start.process = hb::read_process_figures();
  start.metrics_epoch = metrics.metrics_epoch.load();
  return start;
}

// The tick's process, host and counter figures; the state's are added under its lock.
hb::Snapshot sample_tick(const memory_sampler::Reading& host, MetricsCounters& metrics) {
  hb::Snapshot snap;
  snap.cpu_percent = host.cpu_percent;
  snap.rss_bytes = host.rss_bytes;
  snap.host = host.host;
  snap.allocator = host.allocator;
  snap.mono_ns = steady_ns();
  snap.timestamp_ns = spans::now_ns();
  snap.process = hb::read_process_figures();
  snap.counters = hb::read_counters(metrics);
  return snap;
}

malloc_trim::HygieneInputs hygiene_inputs(bool pressure, bool idle, bool io, const hb::Snapshot& snap) {
  malloc_trim::HygieneInputs in;
  in.pressure = pressure;
  in.idle = idle;
  in.io = io;
  in.inbound_in_flight_bytes = snap.process.inbound_in_flight_bytes;
  in.rss_bytes = snap.rss_bytes;
  in.managed_bytes = snap.state.managed_bytes;
  if (snap.allocator) {
    in.allocator_free_bytes = snap.allocator->free_bytes;
    in.allocator_allocated_bytes = snap.allocator->allocated_bytes;
    in.allocator_mmap_bytes = snap.allocator->mmap_bytes;
  }
  return in;
}

// Starts on the pool the collection and the trim this tick's hygiene step calls for.
void run_memory_hygiene(const malloc_trim::HygieneSettings& hygiene, malloc_trim::HygieneInstants& instants,
                        const malloc_trim::HygieneInputs& in, rt::BlockingPool& pool,
                        const malloc_trim::GcCollect& gc_collect) {
  const auto decision = malloc_trim::hygiene_step(hygiene, instants, in, std::chrono::steady_clock::now());
  const uint64_t managed = in.managed_bytes;
  if (decision.run_gc && gc_collect) {
    pool.execute([collect = gc_collect, managed] { malloc_trim::run_gc_job(collect, managed); });
  }
  if (decision.trim) {
    const auto reason = *decision.trim;
    pool.execute([reason, managed] { malloc_trim::run_trim_job(reason, managed); });
  }
}

}  // namespace

struct Worker::HeartbeatPass {
  Instructions admitted;
  bool pressure = false;
  bool idle = false;
  bool io = false;
  std::optional<std::string> stuck_line;
};

Worker::HeartbeatPass Worker::heartbeat_state_pass(WorkerStateData& s, const Now& t) {
  HeartbeatPass pass;
  const bool was_paused = s.paused;
  s.update_pause_state(t);
  const bool pause_changed = was_paused != s.paused;
  // Said once per episode: the retries that follow are quiet.
  if (s.spill_stuck() != spill_stuck_reported_) {
    spill_stuck_reported_ = s.spill_stuck();
    if (spill_stuck_reported_) {
      pass.stuck_line = hb::spill_stuck_line(address_.view(), s);
    } else {
      VELMOR_INFO("memory", fmt::format("Worker {} {}", address_.view(),
                                        s.paused ? "can spill to disk again" : "is no longer paused"));
    }
  }
  // A task's thread that waits for other tasks lends its place (ExecutorQueue::lend_thread).
  s.execute_depth = execute_tx_->depth();
  if (hb::should_admit(s.ready.len(), s.executing.size(), s.execute_limit(), pause_changed, s.paused)) {
    pass.admitted = s.maybe_start_executing(t);
    if (!pass.admitted.empty()) VELMOR_DEBUG("memory", hb::admission_log_line(pass.admitted.size()));
  }
  pass.pressure = hb::memory_pressure(s);
  if (pass.pressure) {
    // Kept blocks would only be faulted in again: give them back before spilling.
    velmor_core::drop_block_cache();
    (void)io_check_tx_.push(IoCheck{});
  }
  pass.idle = hb::is_idle(s);
  pass.io = hb::io_in_flight(s);
  return pass;
}

rt::Task<void> Worker::heartbeat_loop(uint64_t nthreads) {
  auto hygiene = malloc_trim::read_hygiene_settings();
  if (malloc_trim::apply_worker_allocator_defaults())
    hygiene.retained_free_bytes = static_cast<uint64_t>(malloc_trim::kWorkerTrimThreshold);
  malloc_trim::HygieneInstants instants;
  const std::shared_ptr<memory_sampler::Sampler> sampler = sampler_for(system_info_);
  hb::Tracker tracker(first_sample(*sampler, *metrics_), nthreads);
  rt::Interval ticker(std::chrono::seconds(1), rt::MissedTick::Burst);
  const CommonSinks sinks = common_sinks();

  for (;;) {
    auto ticking = ticker.tick();
    (void)co_await std::move(ticking);

    // Blocks kept for reuse go after their time even while nothing allocates.
    velmor_core::expire_block_cache(std::chrono::steady_clock::now());
    const memory_sampler::Reading host = sampler->latest();
    hb::Snapshot snap = sample_tick(host, *metrics_);
    HeartbeatPass pass;
    {
      auto guard = co_await state_mutex_->lock();
      WorkerStateData& s = *state_;
      const Now t = read_now();
      hb::store_memory_sample(s, snap.rss_bytes, host.cgroup, velmor_core::ByteBlock::cached_bytes());
      pass = heartbeat_state_pass(s, t);
      snap.state = hb::read_state(s, s.recv_keys, s.admission_deferrals);
      snap.state.error_log_count = s.log_buffer.error_count();
    }
    if (pass.stuck_line) velmor_base::settings::write_stderr_line(*pass.stuck_line);
    execute_common_instructions(sinks, std::move(pass.admitted));

    run_memory_hygiene(hygiene, instants, hygiene_inputs(pass.pressure, pass.idle, pass.io, snap), *pool_,
                       gc_collect_);
    if (auto line = hb::cgroup_log_line(snap.state, snap.rss_bytes)) VELMOR_DEBUG("memory", *line);

    SchedulerMessage::Heartbeat beat;
    beat.worker = address_;
    beat.metrics = velmor_core::Box<velmor_core::WorkerMetrics>(tracker.tick(std::move(snap)));
    (void)outbound_tx_.push(SchedulerMessage(std::move(beat)));
  }
}

}  // namespace velmor_worker
