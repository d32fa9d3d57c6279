// Must not compile: the field list leaves out a trailing member that fits in the padding, so a
// size comparison alone would let it through and the member would never be sent.
#include <cstdint>

#include "core/field_list.hpp"

namespace velmor_core {

struct ForgottenFlag {
  std::uint64_t id = 0;
  std::uint32_t count = 0;
  bool flag = false;
};
VELMOR_RECORD_FIELDS(ForgottenFlag, id, count);

}  // namespace velmor_core
