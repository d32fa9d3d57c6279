#include "python/ref_drain.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "python/binding.hpp"
#include "python/host_threads.hpp"

namespace velmor::ref_drain {

namespace {

namespace rt = velmor_base::rt;

// How long the thread lets references gather after the first one: the releases of one batch
// of tasks go in one taking of the lock, and threads that take it anyway meanwhile (an
// executor starting a task) drop them first. Short next to the time a user waits for memory.
constexpr auto kRefDrainGather = std::chrono::milliseconds(50);
constexpr std::size_t kRefDrainStack = std::size_t{256} << 10;

struct RefDrainState {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the first ring of a round, cleared as the round drains: later rings of the same
  // round cost one atomic exchange, not a wake.
  std::atomic<bool> kicked{false};
  bool stopping = false;
  bool started = false;
  // Held by the thread while it takes the interpreter lock to drop references; once `paused`
  // is set under it, the thread drops nothing more.
  std::mutex round_mu;
  bool paused = false;
};

// Never destroyed: the hook may ring from threads that outlive static destruction. A forked
// child gets a fresh one (the parent's thread is not in the child, and its lock may have been
// held at the fork).
std::atomic<RefDrainState*> g_state{new RefDrainState()};
// Whether a drain was started in this process or in the parent it was forked from.
std::atomic<bool> g_wanted{false};

RefDrainState& ref_drain_state() { return *g_state.load(std::memory_order_acquire); }

void ring() {
  auto& s = ref_drain_state();
  if (s.kicked.exchange(true, std::memory_order_acq_rel)) return;
  { std::lock_guard lock(s.mu); }  // a drain thread between its check and its wait sees the flag
  s.cv.notify_one();
}

void run_ref_drain() {
  auto& s = ref_drain_state();
  std::unique_lock lock(s.mu);
  for (;;) {
    s.cv.wait(lock, [&] { return s.kicked.load(std::memory_order_acquire) || s.stopping; });
    if (s.cv.wait_for(lock, kRefDrainGather, [&] { return s.stopping; })) return;
    s.kicked.store(false, std::memory_order_release);
    lock.unlock();
    // Taking the lock drains what waits. Once the interpreter exits nothing may take the lock
    // from here: what is left then goes with the process.
    {
      std::lock_guard round(s.round_mu);
      if (gil::has_deferred() && !gil::interpreter_exiting() && !s.paused) {
        GilAcquire held;
      }
    }
    lock.lock();
  }
}

}  // namespace

bool start() {
  g_wanted.store(true, std::memory_order_release);
  auto& s = ref_drain_state();
  {
    std::lock_guard lock(s.mu);
    if (s.started) return true;
  }
  auto spawned = rt::spawn_thread("velmor-refdrain", [] { run_ref_drain(); }, kRefDrainStack);
  if (!spawned.ok()) return false;
  {
    std::lock_guard lock(s.mu);
    s.started = true;
  }
  hosts::register_thread(hosts::HostKind::RefDrain, std::move(spawned).value(), [] {
    auto& st = ref_drain_state();
    {
      std::lock_guard lock(st.mu);
      st.stopping = true;
    }
    st.cv.notify_all();
  });
  gil::set_deferred_hook(&ring);
  // References that began to wait before the hook was set rang nothing.
  if (gil::has_deferred()) ring();
  return true;
}

void pause_for_exit() {
  auto& s = ref_drain_state();
  // A round under way may be running finalizers: it ends before the exit's own clean-up starts.
  GilRelease unlocked;
  std::lock_guard round(s.round_mu);
  s.paused = true;
  // Nor does a drain queued with the interpreter.
  gil::leak_deferred_at_exit();
}

void forget_in_child() {
  gil::set_deferred_hook(nullptr);
  // The parent's state is left as it was: its lock may be held by a thread the child lacks.
  g_state.store(new RefDrainState(), std::memory_order_release);
}

bool restart_in_child() { return g_wanted.load(std::memory_order_acquire) ? start() : true; }

}  // namespace velmor::ref_drain
