// The one policy for a failed copy between workers, whether a worker reported it or its
// lease ran out: drop it, start it again from the same or another holder, or give up and
// release the tasks on the destination that waited for it.
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/state.hpp"
#include "core/scheduler/transitions.hpp"

namespace velmor_core::scheduler {

namespace vlog = velmor_base::log;

namespace {

using S = SchedulerTaskState;
constexpr std::string_view kTransfersTarget = "transfers";

void log(vlog::Level level, const std::string& text) { vlog::emit_event(level, kTransfersTarget, text, {}); }

std::string quoted_keys(const std::vector<TaskKey>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    velmor_base::append_debug_str(out, keys[i].view());
  }
  out += ']';
  return out;
}

// Reasons carry keys chosen by clients ("receive-to-disk write failed: " and a key), so the
// branch is picked by the reason's leading text, never by a substring anywhere in it.
bool starts_with(std::string_view reason, std::string_view head) { return reason.substr(0, head.size()) == head; }
constexpr std::string_view kDataNotFound = "data not found";
constexpr std::string_view kTimedOut = "transfer timed out";

struct CopyLabels {
  SharedString prefix;
  SharedString group;
};
CopyLabels labels_of(const PendingTransfer* p, const TaskKey& key) {
  if (p) return {p->consumer_prefix, p->consumer_group};
  const std::string_view prefix = key_split(key.view());
  return {SharedString(prefix), unassigned_group_name(prefix)};
}

// One report of failed copies, as every branch reads it.
struct FailedCopies {
  SchedulerState& s;
  const std::vector<TaskKey>& keys;
  const SharedString& from;
  const SharedString& to;
  std::string_view reason;

  PendingTransfer* pending_at(const TaskKey& k) const {
    auto it = s.pending_transfers.find(PrehashedPair{Prehashed::of(k.view()), Prehashed::of(to.view())});
    return it == s.pending_transfers.end() ? nullptr : &it->second;
  }
  void note_failed(const TaskKey& k) const { s.events.push(event::TransferFailed{std::string(reason), k, from, to}); }
};

// A destination already removed takes no retry: its copies are only retired.
void drop_for_removed_destination(const FailedCopies& fc) {
  for (const TaskKey& k : fc.keys) {
    fc.note_failed(k);
    retire_pending_transfer(fc.s, k, fc.to.view());
  }
  if (vlog::would_log(vlog::Level::Warn, kTransfersTarget)) {
    log(vlog::Level::Warn, fmt::format("Dropping retry of {} to {} - destination already removed", quoted_keys(fc.keys),
                                       velmor_base::escape_line_cut(fc.to.view())));
  }
}

// The source no longer holds the key: it stops counting as a holder, and the copy starts
// again from another holder when there is one.
void retry_lost_key(const FailedCopies& fc, const TaskKey& k, Recommendations& recs, StepMessages& out) {
  SchedulerState& s = fc.s;
  fc.note_failed(k);
  PendingTransfer* p = fc.pending_at(k);
  const CopyLabels labels = labels_of(p, k);
  if (p && p->source != fc.from) {
    // A newer copy from another source stays; the reporter just no longer holds it.
    s.process_speculative_release(k, fc.from, recs, out.first, out.second);
    return;
  }
  std::optional<TaskKey> for_task;
  if (p) {
    auto retired = retire_pending_transfer(s, k, fc.to.view());
    if (retired) for_task = retired->record.for_task;
  }
  s.process_speculative_release(k, fc.from, recs, out.first, out.second);
  const TaskState* t = s.task(k);
  if (t && t->state == S::Memory && !t->who_has.contains(fc.to)) {
    if (const SharedString* h = first_registered_holder(s, *t)) {
      const SharedString holder = *h;
      if (vlog::would_log(vlog::Level::Info, kTransfersTarget)) {
        log(vlog::Level::Info, fmt::format("Source {} lost {}; retrying transfer to {} from {}", velmor_base::escape_line_cut(fc.from.view()),
                                           velmor_base::escape_line_cut(k.view()), velmor_base::escape_line_cut(fc.to.view()), velmor_base::escape_line_cut(holder.view())));
      }
      issue_or_defer_send(s, holder, k, t->nbytes, fc.to, for_task, labels.prefix, labels.group, out.second);
      return;
    }
  }
  if (vlog::would_log(vlog::Level::Error, kTransfersTarget)) {
    log(vlog::Level::Error, fmt::format("Data for {} no longer available anywhere; recompute scheduled if still needed",
                                        velmor_base::escape_line_cut(k.view())));
  }
}

StepMessages retry_lost_data(const FailedCopies& fc) {
  StepMessages out;
  Recommendations recs;
  for (const TaskKey& k : fc.keys) retry_lost_key(fc, k, recs, out);
  append_messages(out, fc.s.transitions(std::move(recs)));
  drain_outbound(fc.s, fc.to, out.second);
  return out;
}

// No source can send the key: the attempt is retired and, unless the destination holds it or
// gets it another way, the tasks there that waited for it are released.
void give_up_copy(const FailedCopies& fc, const TaskKey& k, Recommendations& recs) {
  SchedulerState& s = fc.s;
  auto r = retire_transfer_attempt_from(s, k, fc.to.view(), fc.from.view());
  if (r.kind == AttemptRetireOutcome::Kind::AttemptRetired) return;
  s.transfer_rescan = true;
  const TaskState* t = s.task(k);
  const bool nothing_to_release =
      t && (t->who_has.contains(fc.to) || fc.pending_at(k) ||
            (t->state == S::Processing && t->processing_on && *t->processing_on == fc.to));
  if (!nothing_to_release) {
    for (const auto& [ck, ct] : s.tasks) {
      if (ck == k || ct->state != S::Processing || !ct->processing_on || *ct->processing_on != fc.to) continue;
      for (const TaskKey& dk : ct->dependencies) {
        if (dk == k) {
          recs[ck] = S::Released;
          break;
        }
      }
    }
  }
  if (vlog::would_log(vlog::Level::Error, kTransfersTarget)) {
    log(vlog::Level::Error, fmt::format("No source available for {} - task may be stuck", velmor_base::escape_line_cut(k.view())));
  }
}

// The copy starts again from the first other registered holder, else from the same source.
void retry_failed_key(const FailedCopies& fc, const TaskKey& k, bool timed_out, Recommendations& recs,
                      WorkerMessages& wm) {
  SchedulerState& s = fc.s;
  fc.note_failed(k);
  PendingTransfer* p = fc.pending_at(k);
  if (p && p->source != fc.from) return;  // stale: a newer copy from another source is under way
  const TaskState* t = s.task(k);
  const SharedString* source = nullptr;
  if (t && t->state == S::Memory && !t->who_has.contains(fc.to)) {
    source = first_registered_holder(s, *t, &fc.from);
    if (!source && t->who_has.contains(fc.from)) source = &fc.from;
  }
  if (!source) {
    give_up_copy(fc, k, recs);
    return;
  }
  const SharedString src = *source;
  const CopyLabels labels = labels_of(p, k);
  if (vlog::would_log(vlog::Level::Info, kTransfersTarget)) {
    log(vlog::Level::Info, fmt::format("Retrying transfer of {} from {} to {}", velmor_base::escape_line_cut(k.view()), velmor_base::escape_line_cut(src.view()),
                                       velmor_base::escape_line_cut(fc.to.view())));
  }
  if (src == fc.from && timed_out) {
    // One more attempt beside the one that may still arrive; both stay counted.
    const SharedString source_group = p ? p->source_group : s.group_name_of(k.view());
    emit_send_now(s, src, k, t->nbytes, fc.to, std::nullopt, labels.prefix, labels.group, source_group, wm);
    return;
  }
  const int64_t nbytes = t->nbytes;
  auto r = retire_transfer_attempt_from(s, k, fc.to.view(), fc.from.view());
  if (r.kind == AttemptRetireOutcome::Kind::AttemptRetired) return;
  issue_or_defer_send(s, src, k, nbytes, fc.to, r.for_task, labels.prefix, labels.group, wm);
}

StepMessages retry_failed_copies(const FailedCopies& fc) {
  StepMessages out;
  Recommendations recs;
  const bool timed_out = starts_with(fc.reason, kTimedOut);
  for (const TaskKey& k : fc.keys) retry_failed_key(fc, k, timed_out, recs, out.second);
  drain_outbound(fc.s, fc.to, out.second);
  append_messages(out, fc.s.transitions(std::move(recs)));
  return out;
}

}  // namespace

std::atomic<uint64_t>& transfers_failed_total() noexcept {
  static std::atomic<uint64_t> total{0};
  return total;
}

StepMessages SchedulerState::handle_transfer_failed(const std::vector<TaskKey>& keys, const SharedString& from,
                                                    const SharedString& to, std::string_view reason) {
  if (vlog::would_log(vlog::Level::Warn, kTransfersTarget)) {
    log(vlog::Level::Warn, fmt::format("TransferFailed: {} from {} to {}: {}", quoted_keys(keys), velmor_base::escape_line_cut(from.view()),
                                       velmor_base::escape_line_cut(to.view()), velmor_base::escape_line_cut(reason)));
  }
  transfers_failed_total().fetch_add(keys.size(), std::memory_order_relaxed);
  const FailedCopies fc{*this, keys, from, to, reason};
  if (!workers.contains(to.view())) {
    drop_for_removed_destination(fc);
    return {};
  }
  if (starts_with(reason, kDataNotFound)) return retry_lost_data(fc);
  return retry_failed_copies(fc);
}

}  // namespace velmor_core::scheduler
