// The scheduler's figures as Prometheus text (exposition format 0.0.4).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor_core::scheduler {
class SchedulerState;
}

namespace velmor_scheduler::observability {

// The reply's content type, exactly as scrapers expect it.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4";

// A label value as the exposition format needs it: bytes that are not valid UTF-8 become
// U+FFFD, then backslashes are doubled, line feeds become "\n" and double quotes "\"".
std::string label_value(std::string_view text);

// Appends `name{label="value"} v\n`.
void sample(std::string& out, std::string_view name, std::string_view label, std::string_view value, uint64_t v);

std::string compute_prometheus_metrics(const velmor_core::scheduler::SchedulerState& s);

}  // namespace velmor_scheduler::observability
