// Helpers shared by the connection-layer tests.
#pragma once

// GCC 12 misreads Asio's coroutine frame allocator when a coroutine lambda is inlined
// into its caller and warns of a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <string>

#include "base/runtime/loop.hpp"
#include "comm/comm.hpp"
#include "core/messages.hpp"

namespace velmor_comm::testing_util {

// Runs a task to completion on a fresh single-threaded loop.
template <typename T>
T run(velmor_base::rt::Task<T> task) {
  auto loop = velmor_base::rt::make_loop();
  return velmor_base::rt::block_on(*loop, std::move(task));
}

// A small distinguishable message: RegisterClient "c{n}".
inline Message client_msg(int n) {
  return Message::to_scheduler(velmor_core::SchedulerMessage(
      velmor_core::to_scheduler::RegisterClient{TaskKey("c" + std::to_string(n))}));
}

// Messages c{first} … c{first+count-1}. (Brace lists of temporaries inside a coroutine
// body trip the compiler, so tests build batches through this.)
inline std::vector<Message> client_batch(int first, int count) {
  std::vector<Message> out;
  for (int i = 0; i < count; ++i) out.push_back(client_msg(first + i));
  return out;
}

// A message to the scheduler, and the two registrations.
inline Message sched(velmor_core::SchedulerMessage m) { return Message::to_scheduler(std::move(m)); }
inline Message register_worker(const char* address, std::uint64_t nthreads = 1) {
  velmor_core::to_scheduler::RegisterWorker r;
  r.address = TaskKey(address);
  r.nthreads = nthreads;
  return sched(std::move(r));
}
inline Message register_client(const char* client) {
  return sched(velmor_core::to_scheduler::RegisterClient{TaskKey(client)});
}

inline std::string client_of(const Message& m) {
  const auto& ts = std::get<Message::ToScheduler>(m);
  return std::get<velmor_core::to_scheduler::RegisterClient>(ts.msg).client.str();
}

}  // namespace velmor_comm::testing_util

// ASSERT_* cannot return from a coroutine; this fails the test and ends the task.
#define CO_ASSERT(cond)                             \
  do {                                              \
    if (!(cond)) {                                  \
      ADD_FAILURE() << "assertion failed: " #cond;  \
      co_return;                                    \
    }                                               \
  } while (0)
