// Pickle bytes written without the interpreter: protocol-4 opcodes, no memo, no framing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "python/records_proto.hpp"

namespace velmor::pickle_emit {

using Buffer = std::vector<uint8_t>;

// The opcodes of a value (no PROTO, no STOP).
void emit_value(Buffer& out, const records_proto::PickleValue& v);
// The smallest integer opcode for the value.
void emit_int(Buffer& out, int64_t v);
// SHORT_BINUNICODE up to 255 bytes, else BINUNICODE.
void emit_str(Buffer& out, std::string_view s);
// The argument pickle of a task: PROTO 4, the value, STOP; `out` is emptied first.
void emit_args(Buffer& out, const records_proto::PickleValue& args);

}  // namespace velmor::pickle_emit
