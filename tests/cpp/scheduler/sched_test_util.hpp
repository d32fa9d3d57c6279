// Fixtures shared by the scheduler service tests: a recording connection that can fail or
// stall its writes, a log recorder and a connection manager on the in-process transport.
#pragma once

// GCC 12 misreads Asio's coroutine frame allocator when a coroutine lambda is inlined
// into its caller and warns of a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "comm/comm.hpp"
#include "comm/inproc.hpp"
#include "comm/server.hpp"
#include "core/messages.hpp"

namespace velmor_scheduler::testing_util {

namespace rt = velmor_base::rt;
using velmor_comm::CommError;
using velmor_comm::CommResult;
using velmor_core::Message;
using velmor_core::TaskKey;

// Records every write; `mode` decides how writes end.
class RecordingComm final : public velmor_comm::Comm {
 public:
  enum class Mode { Ok, Fail, Stall };
  explicit RecordingComm(Mode m = Mode::Ok) : mode(m) {}

  Mode mode;
  std::vector<std::vector<Message>> batches;
  std::vector<Message> singles;
  int closes = 0;

  rt::Task<CommResult<void>> send(Message msg) override {
    if (mode == Mode::Stall) co_await rt::sleep_for(std::chrono::hours(24));
    if (mode == Mode::Fail) co_return velmor_base::Err(CommError::io("boom"));
    singles.push_back(std::move(msg));
    co_return velmor_base::Ok();
  }
  rt::Task<CommResult<Message>> recv() override { co_return velmor_base::Err(CommError::channel_closed()); }
  rt::Task<CommResult<void>> send_batch(std::vector<Message> msgs) override {
    if (mode == Mode::Stall) co_await rt::sleep_for(std::chrono::hours(24));
    if (mode == Mode::Fail) co_return velmor_base::Err(CommError::io("boom"));
    batches.push_back(std::move(msgs));
    co_return velmor_base::Ok();
  }
  rt::Task<CommResult<std::vector<Message>>> recv_batch(std::size_t) override {
    co_return velmor_base::Err(CommError::channel_closed());
  }
  void close() override { ++closes; }
};

struct Recorded {
  velmor_base::log::Level level;
  std::string target;
  std::string message;
};

class RecordingLayer final : public velmor_base::log::Layer {
 public:
  bool enabled(velmor_base::log::Level, std::string_view) const override { return true; }
  void on_event(const velmor_base::log::Event& e) override {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(Recorded{e.level, std::string(e.target), e.message_text().value_or("")});
  }
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.message.rfind(prefix, 0) == 0) out.push_back(e.message);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Recorded> events_;
};

struct LogCapture {
  std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
  velmor_base::log::ThreadPipelineGuard guard = velmor_base::log::install_thread_pipeline({layer});
};

// A connection manager bound on the in-process transport; nobody connects, peers are
// registered by hand.
inline rt::Task<std::shared_ptr<velmor_comm::ConnectionManager>> bind_manager() {
  auto transport = std::make_shared<velmor_comm::ChannelTransport>();
  std::string address = transport->new_address();
  velmor_comm::BatchHandler handler = [](TaskKey, std::vector<Message>,
                                         std::shared_ptr<velmor_comm::ConnectionManager>) -> rt::Task<void> {
    co_return;
  };
  auto r = co_await velmor_comm::ConnectionManager::bind(transport, address, handler);
  co_return std::move(r).value();
}

// Texts for expectations inside coroutines: GCC 12 destroys the temporaries of a brace list
// of strings written in a coroutine body too early, so tests build such lists through this.
inline std::vector<std::string> strs(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// Lets the loop run every ready task a few rounds.
inline rt::Task<void> settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) co_await rt::yield_now();
}

template <typename T>
T run(rt::Task<T> task) {
  auto loop = rt::make_loop();
  return rt::block_on(*loop, std::move(task));
}

}  // namespace velmor_scheduler::testing_util

// ASSERT_* cannot return from a coroutine; this fails the test and ends the task.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
