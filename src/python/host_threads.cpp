#include "python/host_threads.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmor::hosts {

namespace {

struct Entry {
  HostKind kind;
  velmor_base::rt::OsThread thread;
  std::function<void()> stop;
  bool joining = false;
};

struct Registry {
  std::mutex mu;
  std::condition_variable joined;
  // Ordered by id, so threads of one kind are joined in the order they started.
  std::map<ThreadId, Entry> entries;
  ThreadId next = 1;
};

// Never destroyed: the exit hook and late joins may run after static destruction began. A
// forked child starts with an empty one: the parent's threads do not exist in it, and joining
// one would wait for ever.
std::atomic<Registry*> g_registry{new Registry()};

Registry& registry() { return *g_registry.load(std::memory_order_acquire); }

// Whether a thread of each kind was ever registered, indexed by HostKind.
std::atomic<bool> g_started[5] = {};

}  // namespace

ThreadId register_thread(HostKind kind, velmor_base::rt::OsThread thread, std::function<void()> stop) {
  g_started[static_cast<size_t>(kind)].store(true, std::memory_order_relaxed);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ThreadId id = r.next++;
  r.entries.emplace(id, Entry{kind, std::move(thread), std::move(stop), false});
  return id;
}

bool join_thread(ThreadId id) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  auto it = r.entries.find(id);
  if (it == r.entries.end()) return false;
  if (it->second.joining) {
    r.joined.wait(lock, [&] { return r.entries.find(id) == r.entries.end(); });
    return false;
  }
  it->second.joining = true;
  velmor_base::rt::OsThread thread = std::move(it->second.thread);
  lock.unlock();
  thread.join();
  lock.lock();
  r.entries.erase(id);
  r.joined.notify_all();
  return true;
}

void join_all() {
  auto& r = registry();
  for (;;) {
    std::vector<std::function<void()>> stops;
    {
      std::lock_guard lock(r.mu);
      if (r.entries.empty()) return;
      for (auto& [id, e] : r.entries) {
        if (e.stop) stops.push_back(std::exchange(e.stop, nullptr));
      }
    }
    for (auto& stop : stops) stop();
    for (uint8_t k = 0; k <= static_cast<uint8_t>(HostKind::RefDrain); ++k) {
      for (;;) {
        std::optional<ThreadId> next;
        {
          std::lock_guard lock(r.mu);
          for (auto& [id, e] : r.entries) {
            if (static_cast<uint8_t>(e.kind) == k) {
              next = id;
              break;
            }
          }
        }
        if (!next) break;
        join_thread(*next);
      }
    }
  }
}

bool has_started(HostKind kind) { return g_started[static_cast<size_t>(kind)].load(std::memory_order_relaxed); }

void forget_in_child() { g_registry.store(new Registry(), std::memory_order_release); }

size_t registered_count() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

}  // namespace velmor::hosts
