// Scheduler-ordered copies between workers under per-destination admission control.
#include <algorithm>

#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "core/spans.hpp"

namespace velmor_core::scheduler {

namespace {

int64_t memory_threshold(uint64_t limit) {
  // 20% of the limit, truncated; a limit too large for i64 gives the largest i64.
  return f64_to_i64(static_cast<double>(limit) * 0.2);
}

}  // namespace

// Two independent tests, either of which holds a copy back. A credit count of 0 switches the count
// test off, and a worker without a memory limit skips the byte test. The byte test also needs
// something already incoming, so a copy larger than the whole threshold can still go out alone.
// With a limit of 1000 the threshold is 200: 150 pending plus 50 makes 200 and passes, 150 plus 51
// is held back, and 500 with nothing pending passes.
bool admission_holds_back(const SchedulerState& s, const SchedWorkerState& dest, int64_t n) {
  if (s.transfer_credit_count != 0 && dest.pending_incoming_count >= s.transfer_credit_count) {
    return true;
  }
  if (dest.memory_limit && dest.pending_incoming_bytes >= 1 &&
      sat_add(dest.pending_incoming_bytes, n) > memory_threshold(*dest.memory_limit)) {
    return true;
  }
  return false;
}

// The record is written before admission is decided, so a deferred copy can already be found in
// pending_transfers. The incoming counters are charged in emit_send_now, not here, so a queued
// copy does not count against the limits.
void issue_or_defer_send(SchedulerState& s, const SharedString& source, const TaskKey& key,
                         int64_t nbytes, const SharedString& destination,
                         const std::optional<TaskKey>& for_task, const SharedString& consumer_prefix,
                         const SharedString& consumer_group, WorkerMessages& out) {
  // An existing record for the pair is retired first, so its attempts leave the counters
  // with it: a key that erred out of memory and was recomputed can meet its old record.
  if (s.pending_transfers.contains(KeyPair{key, destination})) {
    retire_pending_transfer(s, key, destination.view());
  }
  const SharedString source_group = s.group_name_of(key.view());
  PendingTransfer rec;
  // Without a particular consumer the transfer is booked under the key itself.
  rec.for_task = for_task ? *for_task : key;
  rec.source = source;
  rec.consumer_prefix = consumer_prefix;
  rec.consumer_group = consumer_group;
  rec.source_group = source_group;
  rec.nbytes = nbytes;
  s.pending_transfers.insert_or_assign(KeyPair{key, destination}, rec);
  // Mirrors the record on the task, so a key's destinations can be found without scanning
  // pending_transfers. retire_pending_transfer removes both.
  if (TaskState* t = s.task(key)) t->pending_transfer_dests.insert(destination);
  SchedWorkerState* dest = s.worker(destination.view());
  // An unregistered destination has no limits to check and no queue to wait in, so its copy is
  // emitted at once.
  if (dest && admission_holds_back(s, *dest, nbytes)) {
    dest->outbound_bytes = sat_add(dest->outbound_bytes, nbytes);
    dest->outbound_queue.push_back(DeferredSend{source, key, rec.for_task, consumer_prefix,
                                                consumer_group, source_group, nbytes});
    return;
  }
  emit_send_now(s, source, key, nbytes, destination, for_task, consumer_prefix, consumer_group,
                source_group, out);
}

void emit_send_now(SchedulerState& s, const SharedString& source, const TaskKey& key, int64_t nbytes,
                   const SharedString& destination, const std::optional<TaskKey>& for_task,
                   const SharedString& consumer_prefix, const SharedString& consumer_group,
                   const SharedString& source_group, WorkerMessages& out) {
  // The clamp keeps a negative size from wrapping to a huge unsigned value in the event.
  s.events.push(event::TransferStart{key, source, destination,
                                     static_cast<uint64_t>(std::max<int64_t>(nbytes, 0)), for_task});
  const uint64_t now = spans::now_ns();
  auto it = s.pending_transfers.find(KeyPair{key, destination});
  if (it != s.pending_transfers.end()) {
    // A drained copy finds the record written when it was deferred. Each emission adds one attempt
    // alongside one charge of nbytes below, which is why retirement releases nbytes times
    // attempts.
    it->second.attempts += 1;
    it->second.start_time = now;
  } else {
    PendingTransfer rec;
    rec.start_time = now;
    rec.attempts = 1;
    rec.for_task = for_task ? *for_task : key;
    rec.source = source;
    rec.consumer_prefix = consumer_prefix;
    rec.consumer_group = consumer_group;
    rec.source_group = source_group;
    rec.nbytes = nbytes;
    s.pending_transfers.emplace(KeyPair{key, destination}, std::move(rec));
    if (TaskState* t = s.task(key)) t->pending_transfer_dests.insert(destination);
  }
  if (SchedWorkerState* dest = s.worker(destination.view())) {
    dest->pending_incoming_bytes = sat_add(dest->pending_incoming_bytes, nbytes);
    dest->pending_incoming_count = sat_add_u(dest->pending_incoming_count, 1);
  }
  s.total_pending_bytes = sat_add(s.total_pending_bytes, nbytes);
  if (SchedWorkerState* src = s.worker(source.view())) src->bytes_sent = sat_add(src->bytes_sent, nbytes);
  to_worker::SendData msg;
  msg.keys = {key};
  msg.consumer_prefixes = {consumer_prefix};
  msg.consumer_groups = {consumer_group};
  msg.source_groups = {source_group};
  msg.to_worker = destination;
  msg.metrics_epoch = s.metrics_epoch;
  out[source].push_back(WorkerMessage(std::move(msg)));
}

// Sends queued copies in order until the head is held back; smaller ones behind it wait too.
// Worker and counters are read again on each pass, so the charge made by one emission counts in
// the next admission test.
void drain_outbound(SchedulerState& s, const SharedString& destination, WorkerMessages& out) {
  for (;;) {
    SchedWorkerState* dest = s.worker(destination.view());
    if (!dest || dest->outbound_queue.empty()) return;
    if (admission_holds_back(s, *dest, dest->outbound_queue.front().nbytes)) return;
    // The item leaves the queue before anything else runs, because retiring a record also erases
    // matching entries from this same queue.
    DeferredSend item = std::move(dest->outbound_queue.front());
    dest->outbound_queue.pop_front();
    dest->outbound_bytes = sat_sub(dest->outbound_bytes, item.nbytes);
    const TaskState* t = s.task(item.key);
    const bool in_memory = t && t->state == SchedulerTaskState::Memory;
    // The source may have lost the key or been unregistered while the copy waited, so both are
    // checked again at sending time.
    if (in_memory && s.workers.contains(item.source.view()) && t->who_has.contains(item.source)) {
      emit_send_now(s, item.source, item.key, item.nbytes, destination, item.for_task,
                    item.consumer_prefix, item.consumer_group, item.source_group, out);
      continue;
    }
    // The stale record goes first, then another holder is sought. The new copy may land at the
    // back of this queue again; with no registered holder left, the copy is dropped.
    retire_pending_transfer(s, item.key, destination.view());
    reorder_copy_from_holder(s, item.key, destination, item.for_task, item.consumer_prefix, item.consumer_group,
                             out);
  }
}

// The result points into t.who_has, so it must not be used after that set changes. Null means no
// registered holder other than the excluded one.
const SharedString* first_registered_holder(const SchedulerState& s, const TaskState& t,
                                            const SharedString* except) {
  for (const auto& h : t.who_has) {
    if (except && h == *except) continue;
    if (s.workers.contains(h.view())) return &h;
  }
  return nullptr;
}

// True means a copy was ordered, whether sent or queued. Nothing is ordered when the key is not in
// memory or the destination already holds it.
bool reorder_copy_from_holder(SchedulerState& s, const TaskKey& key, const SharedString& destination,
                              const std::optional<TaskKey>& for_task, const SharedString& consumer_prefix,
                              const SharedString& consumer_group, WorkerMessages& out) {
  const TaskState* t = s.task(key);
  if (!t || t->state != SchedulerTaskState::Memory || t->who_has.contains(destination)) return false;
  const SharedString* holder = first_registered_holder(s, *t);
  if (!holder) return false;
  // The holder's name is copied: ordering the copy may change the set it lives in.
  const SharedString from = *holder;
  issue_or_defer_send(s, from, key, t->nbytes, destination, for_task, consumer_prefix, consumer_group, out);
  return true;
}

// Removes the record, its queued entries and its counter charges together, then returns the record
// by value. The queue is not drained here: when counters_released is set, the caller has to call
// drain_outbound to use the room.
std::optional<RetiredTransfer> retire_pending_transfer(SchedulerState& s, const TaskKey& key,
                                                       std::string_view destination) {
  auto it = s.pending_transfers.find(PrehashedPair{Prehashed::of(key.view()), Prehashed::of(destination)});
  if (it == s.pending_transfers.end()) return std::nullopt;
  RetiredTransfer out{std::move(it->second), false, false};
  s.pending_transfers.erase(it);
  if (TaskState* t = s.task(key)) t->pending_transfer_dests.remove(destination);
  SchedWorkerState* dest = s.worker(destination);
  if (dest) {
    int64_t removed = 0;
    auto& q = dest->outbound_queue;
    auto keep = std::remove_if(q.begin(), q.end(), [&](const DeferredSend& d) {
      if (d.key == key && d.source == out.record.source) {
        removed = sat_add(removed, d.nbytes);
        out.was_queued = true;
        return true;
      }
      return false;
    });
    q.erase(keep, q.end());
    dest->outbound_bytes = sat_sub(dest->outbound_bytes, removed);
  }
  // With attempts at 0 the copy was never emitted, so nothing was charged. Two attempts at 100
  // bytes release 200 bytes and 2 from the count; the min keeps the unsigned count from wrapping
  // below 0.
  if (out.record.attempts != 0 && dest) {
    const int64_t bytes = sat_mul(out.record.nbytes, out.record.attempts);
    dest->pending_incoming_bytes = sat_sub(dest->pending_incoming_bytes, bytes);
    s.total_pending_bytes = sat_sub(s.total_pending_bytes, bytes);
    dest->pending_incoming_count -= std::min(dest->pending_incoming_count, out.record.attempts);
    out.counters_released = true;
  }
  return out;
}

// Takes back one attempt, or the whole record when it is the last. A missing record counts as
// Retired but names no task, and a record that now has another source is left untouched. With 3
// attempts at 100 bytes, one call leaves 2 and releases 100.
AttemptRetireOutcome retire_transfer_attempt_from(SchedulerState& s, const TaskKey& key,
                                                  std::string_view destination,
                                                  std::string_view source) {
  using Kind = AttemptRetireOutcome::Kind;
  auto it = s.pending_transfers.find(PrehashedPair{Prehashed::of(key.view()), Prehashed::of(destination)});
  if (it == s.pending_transfers.end()) return {Kind::Retired, std::nullopt};
  PendingTransfer& rec = it->second;
  if (rec.source.view() != source) return {Kind::SourceMismatch, std::nullopt};
  if (rec.attempts < 2) {
    // The record behind rec is erased by this call, so for_task is read from the returned copy,
    // which exists because the lookup above succeeded.
    auto retired = retire_pending_transfer(s, key, destination);
    return {Kind::Retired, retired->record.for_task};
  }
  rec.attempts -= 1;
  rec.start_time = spans::now_ns();
  if (SchedWorkerState* dest = s.worker(destination)) {
    dest->pending_incoming_bytes = sat_sub(dest->pending_incoming_bytes, rec.nbytes);
    if (dest->pending_incoming_count > 0) dest->pending_incoming_count -= 1;
  }
  s.total_pending_bytes = sat_sub(s.total_pending_bytes, rec.nbytes);
  return {Kind::AttemptRetired, rec.for_task};
}

}  // namespace velmor_core::scheduler
