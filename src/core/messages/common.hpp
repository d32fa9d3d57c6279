// What every message family builds on: the records its fields are made of.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/field_list.hpp"
#include "core/logs.hpp"
#include "core/metrics.hpp"
#include "core/records.hpp"
#include "core/spans.hpp"
#include "core/messages_fwd.hpp"
#include "core/types.hpp"

namespace velmor_core {

// Records of the log and span modules, in their wire order.
VELMOR_RECORD_FIELDS(logs::LogEntry, timestamp_ns, level, target, message, source);
VELMOR_RECORD_FIELDS(spans::SpanEventWire, trace_id, span_id, parent_span_id, name, start_ns, end_ns, count, keys,
                     metadata);
VELMOR_RECORD_FIELDS(spans::SpanFilter, name_prefix, min_duration_ns, task_key, start_ns, end_ns, limit,
                     min_span_id);

}  // namespace velmor_core
