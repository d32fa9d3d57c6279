// Names of the wire messages for headers that only pass them along: the envelope and
// family types declared, the element types of the value lists complete.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "core/types.hpp"

namespace velmor_core {

struct Message;
struct SchedulerMessage;
struct WorkerMessage;
struct ClientMessage;
struct SchedulerQueryResponse;

// Element types of ReceiveData, TaskResults and AllTaskStates.
using KeyedValue = std::tuple<TaskKey, SerializedValue, int64_t>;
using KeyValue = std::pair<TaskKey, SerializedValue>;
using KeyState = std::pair<TaskKey, std::string>;

}  // namespace velmor_core
