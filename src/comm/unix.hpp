// The Unix-domain socket transport: addresses "unix://{path}" (or a bare path). Its
// listener refuses to replace anything but a stale socket at its path and removes its
// socket file when released, only if the file is still the one it bound.
#pragma once

#include <memory>
#include <string>

#include "comm/comm.hpp"

namespace velmor_comm {

// Send and receive buffer size asked for on every Unix-domain connection.
inline constexpr int kUnixSocketBufferBytes = 1 << 20;

class UnixTransport final : public Transport {
 public:
  Task<CommResult<std::unique_ptr<Listener>>> listen(std::string address) override;
  Task<CommResult<std::unique_ptr<Comm>>> connect(std::string address) override;
  // "unix://{TMPDIR, else /tmp}/velmor-{pid}-{n}.sock", n counting from 0 per process.
  std::string new_address() override;
};

}  // namespace velmor_comm
