// Finished and failed tasks collected for the dashboard between two of its visits: the
// tasks themselves for the live stream, and their phases folded into half-second bins of
// cores busy computing (per key prefix), transferring and using the disk.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduler/containers.hpp"
#include "core/types.hpp"

namespace velmor_core::scheduler {

struct TaskStreamEvent {
  SharedString key;
  SharedString worker;
  uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  bool erred = false;
  std::optional<std::string> exception_text;
};

struct WorkerActivityAccum {
  KeyMap<double> compute_cores;
  double transfer_cores = 0.0;
  double disk_cores = 0.0;
};

class TaskStreamBuffer {
 public:
  static constexpr uint64_t kBinNs = 500'000'000;
  static constexpr size_t kMaxBins = 3'600;
  static constexpr uint64_t kMaxEvents = 10'000;

  TaskStreamBuffer();

  void record(TaskStreamEvent event);
  // Everything collected since the last take, oldest first; both collections are left empty.
  std::pair<std::deque<TaskStreamEvent>, std::map<uint64_t, WorkerActivityAccum>> take();

  const std::deque<TaskStreamEvent>& events() const { return events_; }
  const std::map<uint64_t, WorkerActivityAccum>& activity() const { return activity_; }
  uint64_t max_events() const { return max_events_; }

 private:
  std::deque<TaskStreamEvent> events_;
  std::map<uint64_t, WorkerActivityAccum> activity_;
  uint64_t max_events_ = kMaxEvents;
};

// The last line of a traceback that is not blank, without its line end; none when every
// line is blank.
std::optional<std::string> last_traceback_line(std::string_view traceback);

}  // namespace velmor_core::scheduler
