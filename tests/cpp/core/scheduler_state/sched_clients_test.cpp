/*
 * Exercises the scheduler's handling of what clients ask for: scattering data, registering,
 * releasing keys and waiting for restarts. Each test builds a scheduler state with Builder, calls
 * one handler directly and checks both the returned client and worker messages and the state left
 * behind. A client's interest in a key is stored twice, in the client's wants_what and in the
 * task's who_wants, and the tests expect the two to agree. Restart tests fill pending_restarts by
 * hand and then clear one worker at a time, since an answer is due only when no awaited worker is
 * left.
 */
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "core/scheduler_state/sched_log_capture.hpp"

namespace sched_clients_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;

namespace {

std::vector<ScatterDataSpec> items(std::vector<std::string_view> keys) {
  std::vector<ScatterDataSpec> out;
  // Every item has an empty value and a stated size of 8, the number the scatter test later finds
  // in the ReceiveData message.
  for (auto k : keys) out.push_back(ScatterDataSpec{K(k), SerializedValue{}, 8});
  return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The texts of the TaskErred replies, one per item, all for client c1.
std::vector<std::string> rejections(const ClientMessages& cm, std::vector<std::string>* keys = nullptr) {
  std::vector<std::string> out;
  // No entry for c1 gives an empty list, so a caller must compare sizes before indexing. A message
  // of another kind makes std::get throw, which fails the test.
  auto it = cm.find(W("c1"));
  if (it == cm.end()) return out;
  for (const auto& m : it->second) {
    const auto& e = std::get<to_client::TaskErred>(m);
    out.push_back(text_of(e.exception));
    if (keys) keys->push_back(e.key.str());
  }
  return out;
}

}  // namespace

TEST(SchedScatter, Rejections) {
  struct Case {
    const char* name;
    std::vector<std::string_view> keys;
    std::optional<std::vector<TaskKey>> targets;
    std::string text;
  };
  // The texts fix which check wins and how names are listed. In the first case "a" appears three
  // times and is listed twice, once for each repeat after the first. In the third only w9 and q"
  // are listed, because w2 is registered, and the quote in the name is escaped. An empty target
  // list is not the same as no list: it is rejected although w2 could take the data.
  const std::vector<Case> cases = {
      // Duplicates win over existing keys and unknown workers.
      {"dup", {"a", "b", "a", "old", "a"}, std::vector<TaskKey>{K("w9")},
       R"(Cannot scatter duplicate keys: ["a", "a"])"},
      {"existing", {"x", "old"}, std::vector<TaskKey>{K("w9")}, R"(Cannot scatter to existing keys: ["old"])"},
      {"unknown", {"x", "y"}, std::vector<TaskKey>{K("w2"), K("w9"), K("q\"")},
       R"(Unknown scatter workers: ["w9", "q\""])"},
      {"none listed", {"x"}, std::vector<TaskKey>{}, "No workers available for scatter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.worker("w2");
    b.task("old");
    std::vector<std::string> keys;
    auto [cm, wm] = b.s->handle_scatter_data(items(c.keys), W("c1"), c.targets);
    auto texts = rejections(cm, &keys);
    // A scatter is rejected as a whole, with one reply per item in the order sent. The repeated
    // "a" therefore gets three replies, and items that were fine on their own get the same text.
    ASSERT_EQ(texts.size(), c.keys.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i], c.text);
      EXPECT_EQ(keys[i], c.keys[i]);
    }
    EXPECT_TRUE(wm.empty());
    EXPECT_EQ(b.s->tasks.size(), 1u);
    EXPECT_TRUE(b.s->clients.contains(W("c1")));  // registered even when rejected
    EXPECT_TRUE(b.s->worker("w2")->processing.empty());
  }
}

TEST(SchedScatter, EmptyAndNoWorkers) {
  Builder b;
  auto [cm, wm] = b.s->handle_scatter_data({}, W("c1"), std::nullopt);
  EXPECT_TRUE(cm.empty() && wm.empty());
  // An empty scatter returns before the client is registered, unlike a rejected one, which does
  // register it.
  EXPECT_FALSE(b.s->clients.contains(W("c1")));

  LogCapture logs("warn");
  auto [cm2, wm2] = b.s->handle_scatter_data(items({"a", "b"}), W("c1"), std::nullopt);
  EXPECT_EQ(rejections(cm2), (std::vector<std::string>{"No workers available for scatter",
                                                       "No workers available for scatter"}));
  EXPECT_TRUE(logs.has("scatter from c1 dropped because no target workers are registered"));
}

TEST(SchedScatter, AcceptedItemsGoToSortedTargets) {
  Builder b;
  b.worker("B");
  b.worker("A");
  b.s->metrics_epoch = 4;
  const uint64_t seen = b.s->total_tasks_seen->load();
  auto [cm, wm] = b.s->handle_scatter_data(items({"x-0", "x-1", "x-2", "x-3", "x-4"}), W("c1"), std::nullopt);
  EXPECT_TRUE(cm.empty());
  // Targets are sorted by name and items are dealt out in turn, item i going to target i mod 2. A
  // gets x-0, x-2 and x-4, B gets x-1 and x-3, although B registered first. The second message for
  // A is therefore x-2.
  ASSERT_EQ(wm.at(W("A")).size(), 3u);
  ASSERT_EQ(wm.at(W("B")).size(), 2u);
  const auto& m = std::get<to_worker::ReceiveData>(wm.at(W("A"))[1]);
  EXPECT_EQ(std::get<0>(m.keys.at(0)).view(), "x-2");
  EXPECT_EQ(std::get<2>(m.keys.at(0)), 8);
  EXPECT_EQ(m.from_worker.view(), "client:c1");
  EXPECT_EQ(m.consumer_prefixes, std::vector<TaskKey>{K("x")});
  const std::string group = unassigned_group_name("x").str();
  EXPECT_EQ(m.consumer_groups, std::vector<TaskKey>{K(group)});
  // Scattered data has no producing task elsewhere, so the source groups equal the consumer
  // groups, here the group that unassigned_group_name gives for prefix x.
  EXPECT_EQ(m.source_groups, m.consumer_groups);
  EXPECT_EQ(m.metrics_epoch, 4u);
  EXPECT_EQ(m.send_start_ns, m.write_start_ns);
  EXPECT_EQ(std::get<0>(std::get<to_worker::ReceiveData>(wm.at(W("B"))[0]).keys.at(0)).view(), "x-1");

  const TaskState& t = *b.s->task("x-3");
  // The scattered key is a task without a run spec, in Processing on its target and restricted to
  // that worker. It is not in Memory yet, because the handler has only ordered the data to be
  // delivered.
  EXPECT_EQ(t.state, SchedulerTaskState::Processing);
  EXPECT_EQ(t.processing_on->view(), "B");
  EXPECT_EQ(*t.worker_restrictions, std::vector<SharedString>{W("B")});
  EXPECT_FALSE(t.run_spec);
  EXPECT_TRUE(t.who_wants.contains(W("c1")));
  EXPECT_TRUE(b.s->clients.at(W("c1")).wants_what.contains(K("x-3")));
  EXPECT_TRUE(b.s->worker("B")->processing.contains(K("x-3")));
  EXPECT_EQ(b.s->n_processing, 5u);
  EXPECT_EQ(b.s->total_tasks_seen->load(), seen + 5);
  EXPECT_EQ(b.s->n_tasks->load(), 5u);
  const auto& prefix = b.s->prefixes[t.prefix_id];
  EXPECT_EQ(prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Processing)], 5u);
  // All five tasks must have left the Released count. A leftover here would mean a state was set
  // without moving the prefix counters along.
  EXPECT_EQ(prefix.state_counts[static_cast<size_t>(SchedulerTaskState::Released)], 0u);
  ASSERT_TRUE(t.group_id);
  EXPECT_EQ(b.s->groups[*t.group_id].group.name.str(), group);
  EXPECT_EQ(b.s->groups[*t.group_id].example_key.view(), "x-0");
  EXPECT_TRUE(b.s->idle.empty());  // one thread each, now busy

  // A target listed twice stays twice in the rotation.
  auto [cm2, wm2] = b.s->handle_scatter_data(items({"y-0", "y-1", "y-2"}), W("c1"),
                                             std::vector<TaskKey>{K("B"), K("A"), K("B")});
  // Sorting B, A, B gives A, B, B, so y-0 goes to A and both y-1 and y-2 go to B.
  EXPECT_EQ(wm2.at(W("A")).size(), 1u);
  EXPECT_EQ(wm2.at(W("B")).size(), 2u);
  EXPECT_EQ(b.s->task("y-0")->processing_on->view(), "A");
}

TEST(SchedClients, RepeatedRegistrationKeepsWantedKeys) {
  Builder b;
  b.worker("w");
  b.s->handle_scatter_data(items({"k"}), W("c1"), std::nullopt);
  // The scatter has already registered c1. Adding it again must not replace the record, or the
  // client would lose k from wants_what while the task still lists the client.
  b.s->add_client(W("c1"));
  EXPECT_TRUE(b.s->clients.at(W("c1")).wants_what.contains(K("k")));
}

TEST(SchedRestarts, OverlappingRestartsAnsweredWhenAllCleared) {
  Builder b;
  b.worker("w1");
  b.worker("w2");
  auto pending = [](const char* c, uint64_t id) {
    PendingRestart r;
    r.client = W(c);
    r.request_id = id;
    r.waiting_on = {W("w1"), W("w2")};
    return r;
  };
  b.s->pending_restarts.push_back(pending("c1", 11));
  b.s->pending_restarts.push_back(pending("c2", 22));
  // One call strikes the worker from both restarts. w2 is still awaited after the first, and a
  // name nobody waits on changes nothing, so neither call returns an answer. The call for w2 then
  // completes both at once, each reply carrying its own request id.
  EXPECT_TRUE(b.s->complete_restarts_no_longer_waiting_on("w1").empty());
  EXPECT_TRUE(b.s->complete_restarts_no_longer_waiting_on("nobody").empty());
  auto done = b.s->complete_restarts_no_longer_waiting_on("w2");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(std::get<to_client::RestartComplete>(done.at(W("c1")).at(0)).request_id, 11u);
  EXPECT_EQ(std::get<to_client::RestartComplete>(done.at(W("c2")).at(0)).request_id, 22u);
  EXPECT_TRUE(b.s->pending_restarts.empty());
  // Later answers to the second ClearState change nothing.
  EXPECT_TRUE(b.s->complete_restarts_no_longer_waiting_on("w1").empty());
}

TEST(SchedRestarts, OnlyFinishedRestartsLeaveInOrder) {
  Builder b;
  PendingRestart a{W("c1"), 1, {W("w1")}};
  PendingRestart c{W("c2"), 2, {W("w1"), W("w3")}};
  PendingRestart d{W("c1"), 3, {W("w1")}};
  // Clearing w1 finishes requests 1 and 3 but not 2, which also waits on w3. The unfinished one
  // sits in the middle, so removal must neither skip its neighbour nor disturb the order of the
  // replies to c1.
  b.s->pending_restarts = {a, c, d};
  auto done = b.s->complete_restarts_no_longer_waiting_on("w1");
  ASSERT_EQ(done.at(W("c1")).size(), 2u);
  EXPECT_EQ(std::get<to_client::RestartComplete>(done.at(W("c1"))[0]).request_id, 1u);
  EXPECT_EQ(std::get<to_client::RestartComplete>(done.at(W("c1"))[1]).request_id, 3u);
  ASSERT_EQ(b.s->pending_restarts.size(), 1u);
  EXPECT_EQ(b.s->pending_restarts[0].request_id, 2u);
}

namespace {

// Records the interest on both sides, as the handlers expect. The task must already exist, since
// its pointer is used unchecked.
void want(Builder& b, std::string_view key, std::string_view client) {
  b.s->add_client(W(client));
  b.s->clients.at(W(client)).wants_what.insert(K(key));
  b.s->task(key)->who_wants.insert(W(client));
}

}  // namespace

TEST(SchedReleases, ByState) {
  using S = SchedulerTaskState;
  Builder b;
  b.worker("w");
  // Another client still wants it.
  b.task("shared");
  b.in_memory("shared", 1, {"w"});
  want(b, "shared", "c1");
  want(b, "shared", "c2");
  // An input a waiting task still needs.
  b.task("input");
  b.task("waiter", {"input"});
  b.in_memory("input", 1, {"w"});
  // Declaring the dependency only fills dependents. The waiters entry is what marks the input as
  // still needed by a task that has not run, so it is added by hand.
  b.s->task("input")->waiters.insert(K("waiter"));
  want(b, "input", "c1");
  // Released without and with dependents; NoWorker.
  b.task("lone");
  want(b, "lone", "c1");
  b.task("parent");
  b.task("child", {"parent"});
  want(b, "parent", "c1");
  b.task("nw");
  b.s->set_task_state("nw", S::NoWorker);
  want(b, "nw", "c1");
  // Memory that nobody needs any more.
  b.task("done");
  b.in_memory("done", 1, {"w"});
  want(b, "done", "c1");
  // An open data request is left on the task on purpose: it belongs to the client that is
  // releasing the key and must not keep the result alive.
  b.s->task("done")->desires_result.insert(W("c1"));
  b.s->task("done")->pending_data_requests.insert(W("c1"), W("w"));

  LogCapture logs("debug");
  // One batch covers the outcomes together. A key stays when another client wants it, a waiter
  // needs it or a dependent still refers to it, and the unknown key is passed over without
  // stopping the batch.
  auto [cm, wm] = b.s->handle_client_releases_keys(
      {K("shared"), K("input"), K("lone"), K("parent"), K("nw"), K("done"), K("unknown")}, W("c1"));
  EXPECT_TRUE(logs.has(R"(Client c1 releases keys: ["shared", "input", "lone", "parent", "nw", "done", "unknown"])"));
  EXPECT_TRUE(b.s->clients.at(W("c1")).wants_what.empty());
  const TaskState& shared = *b.s->task("shared");
  EXPECT_EQ(shared.state, S::Memory);
  EXPECT_FALSE(shared.who_wants.contains(W("c1")));
  EXPECT_TRUE(shared.who_wants.contains(W("c2")));
  EXPECT_EQ(b.s->task("input")->state, S::Memory);
  EXPECT_FALSE(b.s->task("lone"));  // forgotten at once
  EXPECT_EQ(b.s->task("parent")->state, S::Released);
  EXPECT_EQ(b.s->task("nw")->state, S::NoWorker);
  EXPECT_FALSE(b.s->task("done"));  // released from memory, then forgotten
  size_t frees = 0;
  for (const auto& msg : wm[W("w")]) frees += std::holds_alternative<to_worker::FreeKeys>(msg);
  // Only "done" both sat on the worker and was given up. "lone" is forgotten too, but it was never
  // in memory and so causes no FreeKeys.
  EXPECT_EQ(frees, 1u);
}

TEST(SchedReleases, RepeatedRegistrationThenDisconnectFreesTheTasks) {
  Builder b;
  b.worker("w");
  b.task("x-1");
  b.in_memory("x-1", 1, {"w"});
  want(b, "x-1", "c1");
  b.s->add_client(W("c1"));  // a second RegisterClient of the same id
  // What the service does when the client's connection ends.
  const auto& wants = b.s->clients.at(W("c1")).wants_what;
  // The keys are copied out first because the release call empties wants_what, the very set the
  // reference points into.
  std::vector<TaskKey> keys(wants.begin(), wants.end());
  ASSERT_EQ(keys.size(), 1u);
  b.s->handle_client_releases_keys(std::move(keys), W("c1"));
  EXPECT_FALSE(b.s->task("x-1"));
  EXPECT_TRUE(b.s->worker("w")->has_what.empty());
}

TEST(SchedRestarts, DisconnectCompletesARestart) {
  Builder b;
  b.worker("w1");
  b.s->pending_restarts.push_back(PendingRestart{W("c1"), 7, {W("w1")}});
  b.s->remove_worker("w1");
  // Removing the worker and completing restarts are separate steps. The reply to request 7 is
  // taken from this second call, which works although w1 is no longer registered.
  auto done = b.s->complete_restarts_no_longer_waiting_on("w1");
  EXPECT_EQ(std::get<to_client::RestartComplete>(done.at(W("c1")).at(0)).request_id, 7u);
}

}  // namespace sched_clients_test
