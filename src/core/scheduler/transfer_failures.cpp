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

  StepMessages out;
  if (!workers.contains(to.view())) {
    for (const TaskKey& k : keys) {
      events.push(event::TransferFailed{std::string(reason), k, from, to});
      retire_pending_transfer(*this, k, to.view());
    }
    if (vlog::would_log(vlog::Level::Warn, kTransfersTarget)) {
      log(vlog::Level::Warn,
          fmt::format("Dropping retry of {} to {} - destination already removed", quoted_keys(keys),
                      velmor_base::escape_line_cut(to.view())));
    }
    return out;
  }

  Recommendations recs;
  WorkerMessages& wm = out.second;
  auto pending_at = [&](const TaskKey& k) -> PendingTransfer* {
    auto it = pending_transfers.find(PrehashedPair{Prehashed::of(k.view()), Prehashed::of(to.view())});
    return it == pending_transfers.end() ? nullptr : &it->second;
  };

  if (starts_with(reason, kDataNotFound)) {
    for (const TaskKey& k : keys) {
      events.push(event::TransferFailed{std::string(reason), k, from, to});
      PendingTransfer* p = pending_at(k);
      const CopyLabels labels = labels_of(p, k);
      if (p && p->source != from) {
        // A newer copy from another source stays; the reporter just no longer holds it.
        process_speculative_release(k, from, recs, out.first, wm);
        continue;
      }
      std::optional<TaskKey> for_task;
      if (p) {
        auto retired = retire_pending_transfer(*this, k, to.view());
        if (retired) for_task = retired->record.for_task;
      }
      process_speculative_release(k, from, recs, out.first, wm);
      const TaskState* t = task(k);
      if (t && t->state == S::Memory && !t->who_has.contains(to)) {
        if (const SharedString* h = first_registered_holder(*this, *t)) {
          const SharedString holder = *h;
          if (vlog::would_log(vlog::Level::Info, kTransfersTarget)) {
            log(vlog::Level::Info, fmt::format("Source {} lost {}; retrying transfer to {} from {}", velmor_base::escape_line_cut(from.view()),
                                               velmor_base::escape_line_cut(k.view()), velmor_base::escape_line_cut(to.view()), velmor_base::escape_line_cut(holder.view())));
          }
          issue_or_defer_send(*this, holder, k, t->nbytes, to, for_task, labels.prefix, labels.group, wm);
          continue;
        }
      }
      if (vlog::would_log(vlog::Level::Error, kTransfersTarget)) {
        log(vlog::Level::Error,
            fmt::format("Data for {} no longer available anywhere; recompute scheduled if still needed",
                        velmor_base::escape_line_cut(k.view())));
      }
    }
    append_messages(out, transitions(std::move(recs)));
    drain_outbound(*this, to, out.second);
    return out;
  }

  const bool timed_out = starts_with(reason, kTimedOut);
  for (const TaskKey& k : keys) {
    events.push(event::TransferFailed{std::string(reason), k, from, to});
    PendingTransfer* p = pending_at(k);
    if (p && p->source != from) continue;  // stale: a newer copy from another source is under way
    const TaskState* t = task(k);
    const SharedString* source = nullptr;
    if (t && t->state == S::Memory && !t->who_has.contains(to)) {
      source = first_registered_holder(*this, *t, &from);
      if (!source && t->who_has.contains(from)) source = &from;
    }
    if (source) {
      const SharedString src = *source;
      const CopyLabels labels = labels_of(p, k);
      if (vlog::would_log(vlog::Level::Info, kTransfersTarget)) {
        log(vlog::Level::Info, fmt::format("Retrying transfer of {} from {} to {}", velmor_base::escape_line_cut(k.view()), velmor_base::escape_line_cut(src.view()),
                                           velmor_base::escape_line_cut(to.view())));
      }
      if (src == from && timed_out) {
        // One more attempt beside the one that may still arrive; both stay counted.
        const SharedString source_group = p ? p->source_group : group_name_of(k.view());
        emit_send_now(*this, src, k, t->nbytes, to, std::nullopt, labels.prefix, labels.group, source_group, wm);
        continue;
      }
      const int64_t nbytes = t->nbytes;
      auto r = retire_transfer_attempt_from(*this, k, to.view(), from.view());
      if (r.kind == AttemptRetireOutcome::Kind::AttemptRetired) continue;
      issue_or_defer_send(*this, src, k, nbytes, to, r.for_task, labels.prefix, labels.group, wm);
      continue;
    }
    // No usable source.
    auto r = retire_transfer_attempt_from(*this, k, to.view(), from.view());
    if (r.kind == AttemptRetireOutcome::Kind::AttemptRetired) continue;
    transfer_rescan = true;
    t = task(k);
    const bool nothing_to_release =
        t && (t->who_has.contains(to) || pending_at(k) ||
              (t->state == S::Processing && t->processing_on && *t->processing_on == to));
    if (!nothing_to_release) {
      for (const auto& [ck, ct] : tasks) {
        if (ck == k || ct->state != S::Processing || !ct->processing_on || *ct->processing_on != to) continue;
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
  drain_outbound(*this, to, wm);
  append_messages(out, transitions(std::move(recs)));
  return out;
}

}  // namespace velmor_core::scheduler
