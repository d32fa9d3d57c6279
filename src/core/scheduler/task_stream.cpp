/*
 * Gathers finished tasks and spreads their timed phases over fixed time bins until a reader takes
 * both collections at once. Each recorded event adds to the bins first and is then moved into the
 * event queue. Both collections are bounded and drop their oldest entries. A separate helper picks
 * the last meaningful line out of a traceback.
 */
#include "core/scheduler/task_stream.hpp"

#include <algorithm>

namespace velmor_core::scheduler {

TaskStreamBuffer::TaskStreamBuffer() = default;

void TaskStreamBuffer::record(TaskStreamEvent event) {
  const SharedString prefix(key_split(event.key.view()));
  for (const Startstop& ph : event.startstops) {
    const uint64_t s = ph.start_ns;
    const uint64_t e = ph.stop_ns;
    if (e <= s) continue;
    // The stop time is exclusive: a phase ending at 1,000,000,000 ns has its last bin at
    // 500,000,000, not an empty one after it.
    const uint64_t last = (e - 1) / kBinNs * kBinNs;
    // Only the newest bins can survive the trim below: a phase reaching far into the past
    // is walked from the first of those, so the walk is bounded by the bin limit.
    const uint64_t span = (kMaxBins - 1) * kBinNs;
    const uint64_t oldest_kept = last > span ? last - span : 0;
    const uint64_t from = std::max(s, oldest_kept);
    for (uint64_t b = from / kBinNs * kBinNs;; b += kBinNs) {
      // Near the top of the range the bin end is clamped, as the sum would wrap.
      const uint64_t bin_end = b > UINT64_MAX - kBinNs ? UINT64_MAX : b + kBinNs;
      const uint64_t overlap = std::min(bin_end, e) - std::max(b, s);
      // A phase covering 250 ms of a 500 ms bin adds 0.5 cores.
      const double share = static_cast<double>(overlap) / static_cast<double>(kBinNs);
      WorkerActivityAccum& acc = activity_[b];
      switch (ph.action) {
        case StartstopAction::Compute: {
          auto [it, fresh] = acc.compute_cores.try_emplace(prefix, 0.0);
          (void)fresh;
          it->second += share;
          break;
        }
        case StartstopAction::Deserialize:
        case StartstopAction::Transfer:
          acc.transfer_cores += share;
          break;
        case StartstopAction::Disk:
          acc.disk_cores += share;
          break;
        case StartstopAction::Erred:
          break;
      }
      if (b >= last) break;
    }
  }
  while (activity_.size() > kMaxBins) activity_.erase(activity_.begin());
  if (events_.size() >= max_events_) events_.pop_front();
  events_.push_back(std::move(event));
}

std::pair<std::deque<TaskStreamEvent>, std::map<uint64_t, WorkerActivityAccum>> TaskStreamBuffer::take() {
  auto out = std::make_pair(std::move(events_), std::move(activity_));
  // A moved-from container has no guaranteed contents, so both are reset explicitly.
  events_ = {};
  activity_ = {};
  return out;
}

std::optional<std::string> last_traceback_line(std::string_view tb) {
  auto blank = [](std::string_view l) {
    return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
                                                               c == '\f' || c == '\v'; });
  };
  size_t end = tb.size();
  while (end > 0) {
    // The search starts before the previous line end, so each pass moves back one line: "a\nb\n"
    // yields an empty line, then "b".
    const size_t nl = tb.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = tb.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) return std::string(line);
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return std::nullopt;
}

}  // namespace velmor_core::scheduler
