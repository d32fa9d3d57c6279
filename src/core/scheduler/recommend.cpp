// The recommendation loop: the one entry through which message handlers change task
// states, followed by the batch-level work of a step (progress clock, transfer repair,
// validation, merging of transfer orders).
#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "base/settings.hpp"
#include "core/messages.hpp"
#include "core/metric_counters.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/scheduler/validate.hpp"
#include "core/scheduler/validation_switch.hpp"

namespace velmor_core::scheduler {

namespace settings = velmor_base::settings;
using S = SchedulerTaskState;

// Runs recommended state changes until none are left. Each round takes the whole map of key to
// target state, orders it by task priority and applies the entries, while the transitions write
// their follow-ups into the emptied map for the next round. Client and worker messages pile up on
// the way. Once the map stays empty the progress clock is published, missing input copies are
// ordered if a rescan is due, the state is checked if validation is on, and each worker's send
// orders are merged. Merging comes last so that it also covers the orders the repair added.
ProgressClock& progress_clock() noexcept {
  static ProgressClock c;
  return c;
}

SendDataCaps read_senddata_caps() {
  SendDataCaps c;
  c.max_keys = settings::read_u64("VELMOR_SENDDATA_MAX_KEYS", c.max_keys, 1);
  c.max_bytes = settings::read_i64("VELMOR_SENDDATA_MAX_BYTES", c.max_bytes, 1);
  return c;
}

namespace {
constinit settings::Once<SendDataCaps> kSendDataCaps{[] { return read_senddata_caps(); }};
}  // namespace

const SendDataCaps& senddata_batch_caps() { return kSendDataCaps.get(); }

namespace {
// Messages already listed for a peer stay ahead of the added ones. An empty destination takes over
// the whole vector instead of moving element by element.
template <class Lists>
void append_lists(Lists& into, Lists& from) {
  for (auto& [peer, list] : from) {
    auto& dst = into[peer];
    if (dst.empty()) {
      dst = std::move(list);
    } else {
      dst.insert(dst.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
}
}  // namespace

void append_messages(StepMessages& into, StepMessages&& from) {
  append_lists(into.first, from.first);
  append_lists(into.second, from.second);
}

void SchedulerState::publish_progress() {
  if (!placed_since_publish) return;
  placed_since_publish = false;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A system clock set before the epoch gives a negative count, which would wrap to a huge
  // unsigned time; it becomes 0.
  const uint64_t now = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  ProgressClock& c = progress_clock();
  c.last_ns.store(now, std::memory_order_relaxed);
  uint64_t expected = 0;
  // The exchange succeeds only while the field holds 0, so later calls leave the first published
  // time alone.
  c.first_ns.compare_exchange_strong(expected, now, std::memory_order_relaxed);
}

// ---- transfer repair -----------------------------------------------------------------------

bool repair_transfers(SchedulerState& s, WorkerMessages& wm) {
  struct Order {
    SharedString source;
    TaskKey key;
    int64_t nbytes;
    SharedString destination;
    TaskKey consumer;
  };
  // Orders are collected first and issued after the walk, because issuing takes the state by
  // mutable reference while the loop is still iterating over its tasks.
  std::vector<Order> orders;
  boost::unordered_flat_set<KeyPair, KeyPairHash, KeyPairEqual> seen;
  bool unserved = false;
  for (const auto& [key, tp] : s.tasks) {
    const TaskState& t = *tp;
    if (t.state != S::Processing || !t.processing_on || t.dependencies.empty()) continue;
    const SharedString& d = *t.processing_on;
    if (!s.workers.contains(d.view())) continue;
    for (const TaskKey& k : t.dependencies) {
      const TaskState* dep = s.task(k);
      if (dep && dep->who_has.contains(d)) continue;
      if (s.pending_transfers.contains(KeyPair{k, d})) continue;
      if (dep && dep->state == S::Processing && dep->processing_on == d) continue;
      // The input is neither on the worker, on its way there nor being computed there, and no copy
      // can be ordered yet. The true result keeps the rescan flag set, so the next step looks
      // again.
      if (!dep || dep->state != S::Memory) {
        unserved = true;
        continue;
      }
      const SharedString* holder = nullptr;
      for (const SharedString& h : dep->who_has) {
        if (s.workers.contains(h.view())) {
          holder = &h;
          break;
        }
      }
      if (!holder) {
        unserved = true;
        continue;
      }
      // Two tasks on one worker that need the same key yield one order, which names the consumer
      // met first.
      if (seen.insert(KeyPair{k, d}).second) orders.push_back(Order{*holder, k, dep->nbytes, d, t.key});
    }
  }
  for (const Order& o : orders) {
    issue_or_defer_send(s, o.source, o.key, o.nbytes, o.destination, o.consumer,
                        SharedString(key_split(o.consumer.view())), s.group_name_of(o.consumer.view()), wm);
  }
  return unserved;
}

// ---- SendData merging ----------------------------------------------------------------------

namespace {

// A run of sends being gathered. While open, its destination and metrics epoch are fixed; bytes is
// the counted size of the keys now in msg.
struct Batch {
  to_worker::SendData msg;
  int64_t bytes = 0;
  bool open = false;
};

// The size recorded for the pending transfer wins over the task's own; an unknown key counts as 0.
// Negative sizes are raised to 0 so they cannot lower a batch's sum.
int64_t counted_size(const SchedulerState& s, const TaskKey& key, const TaskKey& dest) {
  int64_t n = 0;
  if (auto it = s.pending_transfers.find(KeyPair{key, dest}); it != s.pending_transfers.end()) {
    n = it->second.nbytes;
  } else if (const TaskState* t = s.task(key)) {
    n = t->nbytes;
  }
  return std::max<int64_t>(n, 0);
}

// Destination and epoch are copied before the message is moved out, so the caller can go on
// filling the same batch after a split. A batch without keys sends nothing.
void emit(Batch& b, std::vector<WorkerMessage>& out) {
  if (!b.msg.keys.empty()) {
    to_worker::SendData next;
    next.to_worker = b.msg.to_worker;
    next.metrics_epoch = b.msg.metrics_epoch;
    out.emplace_back(std::move(b.msg));
    b.msg = std::move(next);
  }
  b.bytes = 0;
}

}  // namespace

void merge_send_data(const SchedulerState& s, std::vector<WorkerMessage>& list, const SendDataCaps& caps) {
  size_t sends = 0;
  for (const WorkerMessage& m : list) {
    if (std::holds_alternative<to_worker::SendData>(m) && ++sends >= 2) break;
  }
  // With fewer than two sends the list is left as it is, so a lone order is not split even when it
  // exceeds the caps.
  if (sends < 2) return;
  std::vector<WorkerMessage> out;
  out.reserve(list.size());
  Batch b;
  auto close = [&] {
    if (b.open) emit(b, out);
    b.open = false;
  };
  for (WorkerMessage& m : list) {
    auto* sd = std::get_if<to_worker::SendData>(&m);
    if (!sd) {
      // Any other message ends the batch, which keeps its place in the order relative to the sends
      // around it.
      close();
      out.push_back(std::move(m));
      continue;
    }
    if (!b.open || b.msg.to_worker != sd->to_worker || b.msg.metrics_epoch != sd->metrics_epoch) {
      close();
      b.open = true;
      b.msg = to_worker::SendData{};
      b.msg.to_worker = sd->to_worker;
      b.msg.metrics_epoch = sd->metrics_epoch;
      b.bytes = 0;
    }
    for (size_t i = 0; i < sd->keys.size(); ++i) {
      TaskKey& key = sd->keys[i];
      const int64_t size = counted_size(s, key, sd->to_worker);
      // The caps are tested before the key is added, and only on a non-empty batch, so a key
      // larger than max_bytes still goes out, alone. With max_bytes 100, sizes 60, 50 and 200 make
      // three messages, since 110 and 250 both exceed the cap.
      if (!b.msg.keys.empty() &&
          (b.msg.keys.size() >= caps.max_keys || sat_add(b.bytes, size) > caps.max_bytes)) {
        emit(b, out);
      }
      // The name lists may be shorter than keys; gaps are filled so that all four lists stay
      // aligned by index. This must happen before key is moved, as the fallbacks read its text.
      TaskKey prefix = i < sd->consumer_prefixes.size() ? std::move(sd->consumer_prefixes[i])
                                                        : TaskKey(key_split(key.view()));
      TaskKey group = i < sd->consumer_groups.size() ? std::move(sd->consumer_groups[i])
                                                     : unassigned_group_name(prefix.view());
      TaskKey source_group = i < sd->source_groups.size() ? std::move(sd->source_groups[i])
                                                          : unassigned_group_name(key_split(key.view()));
      b.msg.keys.push_back(std::move(key));
      b.msg.consumer_prefixes.push_back(std::move(prefix));
      b.msg.consumer_groups.push_back(std::move(group));
      b.msg.source_groups.push_back(std::move(source_group));
      b.bytes = sat_add(b.bytes, size);
    }
  }
  close();
  list = std::move(out);
}

// ---- the loop --------------------------------------------------------------------------------

StepMessages SchedulerState::transitions(Recommendations recommendations) {
  if (!recommendations.empty()) mark_active();
  const auto start = std::chrono::steady_clock::now();
  StepMessages out;
  auto& [cm, wm] = out;

  struct Entry {
    Priority priority;
    TaskKey key;
    SchedulerTaskState target;
  };
  std::vector<Entry> list;
  Recommendations taken;
  uint64_t moves = 0;
  // Sorts keys that have no task or no priority behind the rest of their round.
  constexpr Priority kLast{std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()};
  while (!recommendations.empty()) {
    // The swap leaves the map empty to receive the next round's recommendations while this round's
    // are worked through.
    taken.swap(recommendations);
    list.clear();
    list.reserve(std::max<size_t>(taken.size(), 4));
    for (auto& [key, target] : taken) {
      const TaskState* t = task(key);
      list.push_back(Entry{t && t->priority ? *t->priority : kLast, key, target});
    }
    taken.clear();
    std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
    for (const Entry& e : list) {
      transition_into(*this, e.key.view(), e.target, recommendations, cm, wm);
      ++moves;
    }
  }
  if (moves > 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    metric_counters::scheduler.transition_total.add_n(static_cast<uint64_t>(std::max<int64_t>(ns.count(), 0)),
                                                      moves);
  }
  publish_progress();
  // The flag is replaced by the result, so the scan repeats at each step until every input is
  // held, under way or ordered.
  if (transfer_rescan) transfer_rescan = repair_transfers(*this, wm);
  if (validation_enabled()) {
    if (auto v = try_validate_state(*this); !v) {
      fatal_invariant("Scheduler state validation failed: " + v.error().display());
    }
  }
  const SendDataCaps& caps = senddata_batch_caps();
  for (auto& [w, msgs] : wm) merge_send_data(*this, msgs, caps);
  return out;
}

}  // namespace velmor_core::scheduler
