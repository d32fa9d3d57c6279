// The connection manager's main path run over a stream transport: registration from the
// first message, chunked hand-over, and one disconnect notice when the peer goes away.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/loop.hpp"
#include "comm/server.hpp"
#include "comm_test_util.hpp"

namespace velmor_comm::testing_util {

// What a handler call leaves behind for the checks. The reason stays empty unless the chunk holds
// a disconnect notice.
struct ManagerCall {
  std::string id;
  std::size_t size = 0;
  std::optional<std::string> disconnect_reason;
};

// The arguments are taken by value so that the coroutine's frame owns them across its suspensions.
inline Task<void> check_manager_over(std::shared_ptr<Transport> transport, std::string address) {
  namespace ts = velmor_core::to_scheduler;
  auto calls = std::make_shared<std::vector<ManagerCall>>();
  BatchHandler handler = [calls](TaskKey id, std::vector<Message> chunk,
                                 std::shared_ptr<ConnectionManager>) -> Task<void> {
    ManagerCall c{id.str(), chunk.size(), std::nullopt};
    for (auto& m : chunk)
      if (auto* s = std::get_if<Message::ToScheduler>(&m))
        if (auto* pd = std::get_if<ts::PeerDisconnected>(&s->msg)) c.disconnect_reason = pd->reason;
    calls->push_back(std::move(c));
    co_return;
  };
  auto manager = co_await ConnectionManager::bind(transport, address, handler);
  CO_ASSERT(manager.ok());
  // The peer connects to the address that the manager reports, so a transport may settle part of
  // it while binding.
  const std::string bound((*manager)->address().view());
  // Waits with real sleeps, since stream data needs time to arrive. It stops as soon as enough
  // calls are recorded and gives up after 400 rounds.
  auto settle = [&](std::size_t want) -> Task<void> {
    for (int i = 0; i < 400 && calls->size() < want; ++i)
      co_await velmor_base::rt::sleep_for(std::chrono::milliseconds(1));
  };
  auto w = co_await transport->connect(bound);
  CO_ASSERT(w.ok());
  std::vector<Message> first;
  ts::RegisterWorker r;
  r.address = TaskKey("w1");
  r.nthreads = 1;
  first.push_back(Message::to_scheduler(std::move(r)));
  // One registration and 24 of these make 25 messages, which need three chunks of at most ten.
  for (int i = 0; i < 24; ++i) {
    ts::StateCleared s;
    s.worker = TaskKey("w1");
    first.push_back(Message::to_scheduler(std::move(s)));
  }
  CO_ASSERT((co_await (*w)->send_batch(std::move(first))).ok());
  co_await settle(3);
  CO_ASSERT(calls->size() == 3u);
  EXPECT_EQ((*calls)[0].id, "w1");
  // Checks the sum and not 10, 10, 5, because a stream may deliver the batch in several reads and
  // so move the cuts.
  EXPECT_EQ((*calls)[0].size + (*calls)[1].size + (*calls)[2].size, 25u);
  EXPECT_TRUE((*manager)->connection("w1"));

  // The scheduler side answers through the registry.
  CO_ASSERT((co_await (*manager)->send("w1", client_msg(3))).ok());
  auto back = co_await (*w)->recv();
  CO_ASSERT(back.ok());
  EXPECT_EQ(client_of(*back), "c3");

  w->reset();  // the worker goes away: the stream ends
  co_await settle(4);
  CO_ASSERT(calls->size() == 4u);
  // A stream that ends between frames is reported as an early end of input, unlike the "channel
  // closed" of an in-process channel.
  EXPECT_EQ((*calls)[3].disconnect_reason, std::optional<std::string>("io error: early eof"));
  EXPECT_FALSE((*manager)->connection("w1"));
}

}  // namespace velmor_comm::testing_util
