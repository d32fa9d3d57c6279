// What a Worker host's thread does from its first step to its end: bind the peer listener
// and work out the advertised address (network workers), connect to the scheduler, build
// and configure the worker service with the Python hooks, publish the worker's address and
// state, signal the waiting constructor, run the worker, and report its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/oneshot.hpp"

namespace velmor_base::rt {
class AsyncMutex;
}
namespace velmor_comm {
class Transport;
}
namespace velmor_core::worker {
struct WorkerStateData;
}

namespace velmor::worker_host {

// The worker state machine and the one mutex every loop of the worker takes for it.
struct StateHandle {
  std::shared_ptr<velmor_core::worker::WorkerStateData> state;
  std::shared_ptr<velmor_base::rt::AsyncMutex> mutex;
};

// Why a start-up failed, for the exception the constructor chains to its own.
struct StartFailure {
  enum class Kind : uint8_t { Listen, Connect, Timeout, Setup };
  Kind kind = Kind::Setup;
  std::string text;
};

// Filled by the thread before it signals; read by the constructor after the signal.
struct StartSlots {
  std::mutex mu;
  std::string address;  // empty: start-up failed
  std::optional<StateHandle> state;
  std::optional<StartFailure> failure;  // set with an empty address
};

// Sets the constructor's start event; called at most once, from the worker thread.
using StartSignal = std::function<void()>;

// Set once the thread's runtime is gone.
struct ExitFlag {
  std::atomic<bool> exited{false};
};

struct Unit {};

struct CommonStart {
  std::optional<uint64_t> memory_limit;
  std::shared_ptr<ExitFlag> exit;
  std::optional<std::string> spill_dir;
  std::shared_ptr<velmor_comm::Transport> transport;
  std::string scheduler_address;
  StartSignal start_signal;
  std::shared_ptr<StartSlots> slots;
  uint64_t nthreads = 1;
};

struct NetworkStart {
  CommonStart common;
  std::string listen_address;
  std::optional<std::string> contact_address;
  std::chrono::nanoseconds connect_timeout{0};
  std::optional<velmor_base::rt::OneshotReceiver<Unit>> shutdown;  // always present
};

struct InprocessStart {
  CommonStart common;
  std::string own_address;
};

// The two thread bodies. Each signals the start on every path (a failure leaves the address
// slot empty) and sets the exit flag once its runtime has been dropped.
void run_network_worker(NetworkStart start);
void run_inprocess_worker(InprocessStart start);

}  // namespace velmor::worker_host
