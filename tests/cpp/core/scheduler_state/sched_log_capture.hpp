// Captures the log lines of the calling thread for a test's duration.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/scheduler_state/sched_builder.hpp"

namespace velmor_core::scheduler::testing {

// Installs a log pipeline for the thread whose one terminal layer writes into sink, so count and
// has can search what was logged. sink is declared before guard because guard's initialiser uses
// it. count adds one per matching line, not per occurrence.
struct LogCapture {
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  velmor_base::log::ThreadPipelineGuard guard;
  explicit LogCapture(std::string_view filter = "debug")
      : guard(velmor_base::log::install_thread_pipeline({std::make_shared<velmor_base::log::TerminalLayer>(
            velmor_base::log::Filter::parse(filter), false, sink)})) {}
  size_t count(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : sink->lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
};

}  // namespace velmor_core::scheduler::testing
