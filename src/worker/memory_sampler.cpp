/*
 * Takes readings of the process and its host on a dedicated thread and publishes each one whole
 * under m_, so a caller never sees a half-filled reading. The constructor takes the first reading
 * itself, then run() repeats take() until the destructor sets stopping_. process_, tables_ and
 * next_walk_ are used without the lock: the constructor is done with them before it starts the
 * thread, and from then on the thread alone touches them.
 */
#include "worker/memory_sampler.hpp"

#include <algorithm>

#include "base/runtime/loop.hpp"

namespace velmor_worker::memory_sampler {

namespace {

using Clock = std::chrono::steady_clock;

// The heap walk holds the arena locks at most about 1% of the time.
constexpr uint64_t kWalkSpacing = 100;
constexpr auto kWalkIntervalMax = std::chrono::minutes(1);

uint64_t mono_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace

// The weak pointer lets the sampler end with its last holder; a later call builds a new one.
// Construction happens under m, so concurrent first callers get the same sampler.
std::shared_ptr<Sampler> Sampler::shared() {
  static std::mutex m;
  static std::weak_ptr<Sampler> current;
  std::lock_guard lock(m);
  if (auto s = current.lock()) return s;
  auto s = std::make_shared<Sampler>(Options{});
  current = s;
  return s;
}

Sampler::Sampler(Options options) : options_(options), process_(options.system), next_walk_(Clock::now()) {
  take(false);
  auto started = velmor_base::rt::spawn_thread("velmor-sampler", [this] { run(); });
  // Without its thread the sampler keeps its first reading: the heartbeats still go out.
  if (started) thread_ = std::move(started).value();
}

Sampler::~Sampler() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Reading Sampler::latest() const {
  std::lock_guard lock(m_);
  return latest_;
}

Reading Sampler::wait_after(uint64_t count) const {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return latest_.count > count; });
  return latest_;
}

void Sampler::take(bool walk_heap) {
  Reading r;
  const auto proc = process_.sample();
  r.cpu_percent = proc.cpu_percent;
  r.rss_bytes = proc.memory_bytes;
  r.host = sysinfo::sample_host(tables_, *options_.source);
  r.cgroup = sysinfo::read_cgroup_memory(*options_.source);
  if (walk_heap) {
    const auto start = Clock::now();
    r.allocator = sysinfo::read_allocator(*options_.source);
    const auto took = Clock::now() - start;
    r.allocator_walk_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    // With a 1 s period, a 5 ms walk gives 500 ms, raised to 1 s; a 50 ms walk gives 5 s; a 2 s
    // walk gives 200 s, cut to one minute.
    const auto wait = std::min<Clock::duration>(
        std::max<Clock::duration>(options_.period, took * kWalkSpacing), kWalkIntervalMax);
    next_walk_ = Clock::now() + wait;
  }
  r.mono_ns = mono_ns();
  {
    std::lock_guard lock(m_);
    // Without a walk the previous allocator figures carry over, so they can be older than mono_ns.
    if (!walk_heap) {
      r.allocator = latest_.allocator;
      r.allocator_walk_ns = latest_.allocator_walk_ns;
    }
    r.count = latest_.count + 1;
    latest_ = std::move(r);
  }
  cv_.notify_all();
}

void Sampler::run() {
  for (;;) {
    take(Clock::now() >= next_walk_);
    std::unique_lock lock(m_);
    if (cv_.wait_for(lock, options_.period, [&] { return stopping_; })) return;
  }
}

}  // namespace velmor_worker::memory_sampler
