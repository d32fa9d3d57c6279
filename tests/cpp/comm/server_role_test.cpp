// A connection keeps the role it registered as: worker kinds from a client connection and
// client kinds from a worker connection are dropped with a warning; a TransferFailed may come
// from either end of its transfer.
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "comm/comm_test_util.hpp"
#include "comm/inproc.hpp"
#include "comm/server.hpp"

namespace velmor_comm {
namespace server_role_test {

namespace rt = velmor_base::rt;
namespace ts = velmor_core::to_scheduler;
using testing_util::run;

Message sched(velmor_core::SchedulerMessage m) { return Message::to_scheduler(std::move(m)); }

struct Warnings final : velmor_base::log::Layer {
  std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(velmor_base::log::Level l, std::string_view) const override {
    return l >= velmor_base::log::Level::Warn;
  }
  void on_event(const velmor_base::log::Event& e) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(e.message.value_or(""));
  }
};

struct Seen {
  std::vector<std::pair<std::string, std::string>> msgs;  // (peer, kind)
};

Task<void> record(std::shared_ptr<Seen> seen, TaskKey id, std::vector<Message> chunk) {
  for (auto& m : chunk) {
    auto* s = std::get_if<Message::ToScheduler>(&m);
    if (s) seen->msgs.emplace_back(id.str(), std::string(s->msg.name()));
  }
  co_return;
}

Task<void> settle() {
  for (int i = 0; i < 50; ++i) co_await rt::yield_now();
}

TEST(PeerRoles, KindsBelongToOneRole) {
  ts::Heartbeat hb;
  EXPECT_EQ(sender_role(sched(std::move(hb))), PeerRole::Worker);
  EXPECT_EQ(sender_role(sched(ts::DataForClients{})), PeerRole::Worker);
  EXPECT_EQ(sender_role(sched(ts::QueryDumpState{})), PeerRole::Client);
  EXPECT_EQ(sender_role(sched(ts::CloseWorker{})), PeerRole::Client);
  EXPECT_EQ(sender_role(sched(ts::PeerDisconnected{})), std::nullopt);
  EXPECT_EQ(sender_role(Message::to_worker(TaskKey("w"), velmor_core::WorkerMessage(velmor_core::to_worker::Close{"x"}))),
            std::nullopt);
}

// Built outside the coroutine: brace lists of temporaries inside one trip GCC 12.
std::vector<std::pair<std::string, std::string>> expected_messages() {
  return {
      {"w1", "RegisterWorker"}, {"w1", "Heartbeat"},   {"w1", "TransferFailed"},
      {"c1", "RegisterClient"}, {"c1", "UpdateGraph"}, {"c1", "QueryTaskState"},
  };
}

std::vector<std::string> expected_warnings() {
  return {
      "Dropping QueryDumpState from w1: a worker connection may not send it",
      "Dropping CloseWorker from w1: a worker connection may not send it",
      "Dropping RegisterClient from w1: a worker connection may not send it",
      "Dropping TransferFailed from w1: it names w8 as its sender",
      "Dropping TaskFinished from c1: a client connection may not send it",
      "Dropping DataForClients from c1: a client connection may not send it",
  };
}

Task<void> roles_over_connections(std::shared_ptr<Warnings> warns) {
  auto transport = std::make_shared<ChannelTransport>();
  auto seen = std::make_shared<Seen>();
  BatchHandler handler = [seen](TaskKey id, std::vector<Message> chunk, std::shared_ptr<ConnectionManager>) {
    return record(seen, std::move(id), std::move(chunk));
  };
  auto manager = (co_await ConnectionManager::bind(transport, "inproc://roles", handler)).value();

  // A worker that also sends client kinds, and a TransferFailed it received as destination.
  auto w = (co_await transport->connect("inproc://roles")).value();
  std::vector<Message> wb;
  ts::RegisterWorker reg;
  reg.address = TaskKey("w1");
  reg.nthreads = 1;
  wb.push_back(sched(std::move(reg)));
  ts::Heartbeat hb;
  hb.worker = TaskKey("w1");
  wb.push_back(sched(std::move(hb)));
  wb.push_back(sched(ts::QueryDumpState{7}));
  wb.push_back(sched(ts::CloseWorker{TaskKey("w2"), "because"}));
  wb.push_back(sched(ts::RegisterClient{TaskKey("w1")}));
  ts::TransferFailed as_dest;
  as_dest.from_worker = TaskKey("w9");
  as_dest.to_worker = TaskKey("w1");
  wb.push_back(sched(std::move(as_dest)));
  ts::TransferFailed stranger;
  stranger.from_worker = TaskKey("w8");
  stranger.to_worker = TaskKey("w9");
  wb.push_back(sched(std::move(stranger)));
  EXPECT_TRUE((co_await w->send_batch(std::move(wb))).ok());

  // A client that also sends worker kinds, one naming itself as the worker.
  auto c = (co_await transport->connect("inproc://roles")).value();
  std::vector<Message> cb;
  cb.push_back(sched(ts::RegisterClient{TaskKey("c1")}));
  ts::UpdateGraph ug;
  ug.client = TaskKey("c1");
  cb.push_back(sched(std::move(ug)));
  ts::TaskFinished tf;
  tf.worker = TaskKey("c1");
  cb.push_back(sched(std::move(tf)));
  cb.push_back(sched(ts::DataForClients{}));
  cb.push_back(sched(ts::QueryTaskState{TaskKey("k"), 1}));
  EXPECT_TRUE((co_await c->send_batch(std::move(cb))).ok());
  co_await settle();

  EXPECT_EQ(seen->msgs, expected_messages());
  std::lock_guard<std::mutex> lock(warns->mu);
  EXPECT_EQ(warns->lines, expected_warnings());
}

// A worker registering with no threads is refused: no registration, its messages go nowhere.
Task<void> zero_threads(std::shared_ptr<Warnings> warns) {
  auto transport = std::make_shared<ChannelTransport>();
  auto seen = std::make_shared<Seen>();
  BatchHandler handler = [seen](TaskKey id, std::vector<Message> chunk, std::shared_ptr<ConnectionManager>) {
    return record(seen, std::move(id), std::move(chunk));
  };
  auto manager = (co_await ConnectionManager::bind(transport, "inproc://threads", handler)).value();
  auto w = (co_await transport->connect("inproc://threads")).value();
  ts::RegisterWorker reg;
  reg.address = TaskKey("w0");
  reg.nthreads = 0;
  EXPECT_TRUE((co_await w->send(sched(std::move(reg)))).ok());
  co_await settle();
  EXPECT_TRUE(seen->msgs.empty());
  EXPECT_EQ(manager->connection("w0"), nullptr);
  std::lock_guard<std::mutex> lock(warns->mu);
  EXPECT_EQ(warns->lines, std::vector<std::string>{"Refusing worker w0: it registered with 0 threads"});
}

TEST(PeerRoles, WorkerWithoutThreadsIsRefused) {
  auto warns = std::make_shared<Warnings>();
  auto guard = velmor_base::log::install_thread_pipeline({warns});
  run(zero_threads(warns));
}

TEST(PeerRoles, ConnectionsKeepTheirRole) {
  auto warns = std::make_shared<Warnings>();
  auto guard = velmor_base::log::install_thread_pipeline({warns});
  run(roles_over_connections(warns));
}

}  // namespace server_role_test
}  // namespace velmor_comm
