// Packing the client's outbound queue into writes.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "python/client_send.hpp"

namespace client_send_test {

using namespace velmor::client;
using velmor_core::Message;
using velmor_core::SchedulerMessage;
using velmor_core::TaskKey;
using velmor_core::TaskSpec;
using UpdateGraph = SchedulerMessage::UpdateGraph;
using ClientReleasesKeys = SchedulerMessage::ClientReleasesKeys;
using ClientDesires = SchedulerMessage::ClientDesires;

// Builds small scheduler messages, runs them through the code that packs a client's queue, and
// compares short text descriptions of what comes out. The queue tests go through drain, which
// repeats collect_send_cycle and lets a message held back by one cycle open the next; shape then
// turns the batches into strings. Other tests call push_client_send_message, is_mergeable_graph,
// direct_requests and merge_into_waiting directly. Keys are a prefix plus a running number, so a
// test can tell which source message a key came from and in what order.
Message release(size_t n, const std::string& prefix = "k", const std::string& client = "c") {
  ClientReleasesKeys m;
  for (size_t i = 0; i < n; ++i) m.keys.emplace_back(prefix + std::to_string(i));
  m.client = TaskKey(client);
  return Message::to_scheduler(SchedulerMessage(std::move(m)));
}

Message desires(const std::string& key = "d") {
  return Message::to_scheduler(SchedulerMessage(ClientDesires{{TaskKey(key)}, TaskKey("c")}));
}

struct GraphOpts {
  std::string client = "c";
  bool group = false;
  size_t keys = SIZE_MAX;  // default: one key per task
};

// Task keys and requested keys are numbered from 0 with the same prefix, so with fewer keys than
// tasks the keys name the first tasks, and with more the extra ones have no task.
Message graph(size_t tasks, const std::string& prefix = "t", GraphOpts o = {}) {
  UpdateGraph g;
  for (size_t i = 0; i < tasks; ++i) {
    TaskSpec t;
    t.key = TaskKey(prefix + std::to_string(i));
    g.tasks.push_back(std::move(t));
  }
  // SIZE_MAX is the "not set" mark because 0 is a legal count: a graph may ask for no keys.
  const size_t nkeys = o.keys == SIZE_MAX ? tasks : o.keys;
  for (size_t i = 0; i < nkeys; ++i) g.keys.emplace_back(prefix + std::to_string(i));
  g.client = TaskKey(o.client);
  if (o.group) g.group = TaskKey("grp");
  return Message::to_scheduler(SchedulerMessage(std::move(g)));
}

// The reference points into m, so m must outlive it. std::get throws if the message is not
// addressed to the scheduler.
const SchedulerMessage& inner(const Message& m) { return std::get<Message::ToScheduler>(m).msg; }

// "R<keys>", "G<size>", "D", with "@client" when the client is not "c".
std::string describe(const Message& m) {
  const auto& s = inner(m);
  auto suffix = [](const TaskKey& c) { return c == std::string_view("c") ? std::string() : "@" + c.str(); };
  if (auto* r = std::get_if<ClientReleasesKeys>(&s)) return "R" + std::to_string(r->keys.size()) + suffix(r->client);
  if (auto* g = std::get_if<UpdateGraph>(&s))
    return "G" + std::to_string(graph_size(*g)) + (g->group ? "+group" : "") + suffix(g->client);
  if (std::get_if<ClientDesires>(&s)) return "D";
  return "?";
}

// Runs the send loop's cycles over a queue that holds everything from the start.
std::vector<SendBatch> drain(std::deque<Message> queue) {
  std::vector<SendBatch> cycles;
  // Carries a message that did not fit from one cycle to the next.
  std::optional<Message> held;
  // An empty optional tells the cycle that nothing more is queued, so it ends instead of waiting.
  auto take = [&]() -> std::optional<Message> {
    if (queue.empty()) return std::nullopt;
    Message m = std::move(queue.front());
    queue.pop_front();
    return m;
  };
  for (;;) {
    // The held message goes before the queue because it was taken from it earlier; the other way
    // round would break the order.
    std::optional<Message> first = held ? std::move(held) : take();
    // Moving from an optional leaves it engaged, so without this reset the next round could take
    // an emptied message as held and the loop might not end.
    held.reset();
    if (!first) break;
    cycles.push_back(collect_send_cycle(std::move(*first), take, held));
  }
  return cycles;
}

using Shape = std::vector<std::vector<std::string>>;

// A cycle without messages still adds an empty inner vector, so it stays distinct from no cycle at
// all.
Shape shape(const std::vector<SendBatch>& cycles) {
  Shape out;
  for (auto& c : cycles) {
    out.emplace_back();
    for (auto& m : c.messages) out.back().push_back(describe(m));
  }
  return out;
}

std::vector<std::string> repeat(size_t n, const std::string& s) { return std::vector<std::string>(n, s); }

struct CycleCase {
  const char* name;
  std::vector<Message> queue;
  Shape want;
};

std::vector<Message> many_desires(size_t n) {
  std::vector<Message> v;
  for (size_t i = 0; i < n; ++i) v.push_back(desires());
  return v;
}

std::vector<Message> concat(std::vector<std::vector<Message>> parts) {
  std::vector<Message> v;
  for (auto& p : parts)
    for (auto& m : p) v.push_back(std::move(m));
  return v;
}

TEST(ClientSendCycles, PacksTheQueue) {
  std::vector<CycleCase> cases;
  // Each cycle takes at most 1000 released keys and the rest is held: 2500 leaves 1500, then 500,
  // then nothing.
  cases.push_back({"2500-key release", {release(2500)}, {{"R1000"}, {"R1000"}, {"R500"}}});
  cases.push_back({"its last part shares a cycle", {release(2500), desires()}, {{"R1000"}, {"R1000"}, {"R500", "D"}}});
  // The second release is split to fill the first: 600 + 400 = 1000, and the other 200 keys open
  // the next cycle.
  cases.push_back({"600 + 600 keys", {release(600, "a"), release(600, "b")}, {{"R1000"}, {"R200"}}});
  // Releases of different clients stay separate messages but may share a cycle.
  cases.push_back({"releases of two clients", {release(10, "a", "x"), release(10, "b", "y")}, {{"R10@x", "R10@y"}}});
  cases.push_back({"releases merge only when adjacent", {release(10), desires(), release(10)}, {{"R10", "D", "R10"}}});
  // A full quota does not end the cycle by itself: the desires message still gets in, and the
  // 5-key release is what gets held.
  cases.push_back({"a full release quota ends taking releases", {release(1000), desires(), release(5)},
                   {{"R1000", "D"}, {"R5"}}});
  // The cycle that starts with this release still returns a batch, just one with no messages in
  // it.
  cases.push_back({"an empty release alone sends an empty batch", {release(0)}, {{}}});
  cases.push_back({"an empty release is dropped", {release(0), desires(), release(0)}, {{"D"}}});
  // 400 + 400 = 800 fits within 1000, while a third graph would make 1200, so it waits whole;
  // graphs are not split as releases are.
  cases.push_back({"3 x 400 tasks", {graph(400, "a"), graph(400, "b"), graph(400, "c")}, {{"G800"}, {"G400"}}});
  // The merged graph has 410 tasks but 600 + 400 = 1000 keys, and the larger count sets the size.
  // One more key would make 1001, so the last graph waits.
  cases.push_back({"size counts keys too", {graph(10, "a", {.keys = 600}), graph(400, "b"), graph(1, "c")},
                   {{"G1000"}, {"G1"}}});
  // Unlike releases, graphs of two clients do not even share a cycle.
  cases.push_back({"graphs of two clients", {graph(5, "a", {.client = "x"}), graph(5, "b", {.client = "y"})},
                   {{"G5@x"}, {"G5@y"}}});
  cases.push_back({"a grouped submission goes alone", {desires(), graph(4, "a", {.group = true}), desires()},
                   {{"D"}, {"G4+group"}, {"D"}}});
  cases.push_back({"a grouped one ends graph mode", {graph(4, "a"), graph(4, "b", {.group = true}), graph(4, "c")},
                   {{"G4"}, {"G4+group"}, {"G4"}}});
  cases.push_back({"1001 tasks go alone", {graph(400, "a"), graph(1001, "b"), graph(400, "c")},
                   {{"G400"}, {"G1001"}, {"G400"}}});
  // The sizes 0 and 3 would fit together, but a graph without tasks does not count as mergeable.
  cases.push_back({"a graph of no tasks goes alone", {graph(0, "a"), graph(3, "b")}, {{"G0"}, {"G3"}}});
  cases.push_back({"a message after a graph waits", {graph(3, "a"), desires(), graph(3, "b")},
                   {{"G3"}, {"D"}, {"G3"}}});
  // A batch also has a limit of 100 messages, which applies here because desires are not merged.
  cases.push_back({"150 desires", many_desires(150), {repeat(100, "D"), repeat(50, "D")}});
  // The graph cuts the first batch at 30 and the count starts again after it, so the 120 later
  // desires split into 100 and 20.
  cases.push_back({"a graph among the desires ends the batch",
                   concat({many_desires(30), {graph(2, "a")}, many_desires(120)}),
                   {repeat(30, "D"), {"G2"}, repeat(100, "D"), repeat(20, "D")}});
  // The loop variable is not const because the messages are moved out of the case; a case can be
  // run once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(drain(std::deque<Message>(std::make_move_iterator(c.queue.begin()),
                                              std::make_move_iterator(c.queue.end())))),
              c.want);
  }
}

std::vector<std::string> key_texts(const std::vector<TaskKey>& keys) {
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(k.str());
  return out;
}

// The range is half open: names("b", 1, 3) gives b1 and b2.
std::vector<std::string> names(const std::string& prefix, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClientSendCycles, MergingKeepsQueueOrder) {
  auto releases = drain({release(600, "a"), release(600, "b")});
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].released_keys, 1000u);
  EXPECT_EQ(key_texts(std::get<ClientReleasesKeys>(inner(releases[0].messages[0])).keys),
            names("a", 0, 600) + names("b", 0, 400));
  // The remainder starts at b400, right after the last key the first cycle took, so no key is lost
  // or sent twice.
  EXPECT_EQ(key_texts(std::get<ClientReleasesKeys>(inner(releases[1].messages[0])).keys), names("b", 400, 600));

  auto graphs = drain({graph(400, "a"), graph(400, "b"), graph(400, "c")});
  ASSERT_EQ(graphs.size(), 2u);
  const auto& merged = std::get<UpdateGraph>(inner(graphs[0].messages[0]));
  std::vector<std::string> task_keys;
  for (auto& t : merged.tasks) task_keys.push_back(t.key.str());
  EXPECT_EQ(task_keys, names("a", 0, 400) + names("b", 0, 400));
  // Tasks and requested keys are separate lists, and merging must append to both in queue order.
  EXPECT_EQ(key_texts(merged.keys), names("a", 0, 400) + names("b", 0, 400));
}

TEST(PushClientSendMessage, ReturnsWhatMustWait) {
  SendBatch batch;
  // An empty return means the batch took the whole message; otherwise the returned message is the
  // part still to be sent.
  EXPECT_FALSE(push_client_send_message(batch, release(999, "a")));
  // One key still fits; the rest comes back with the keys not taken, in order.
  auto back = push_client_send_message(batch, release(3, "b"));
  ASSERT_TRUE(back);
  EXPECT_EQ(key_texts(std::get<ClientReleasesKeys>(inner(*back)).keys), names("b", 1, 3));
  EXPECT_EQ(batch.released_keys, 1000u);
  // With the quota full a release comes back untouched.
  back = push_client_send_message(batch, release(2, "c"));
  ASSERT_TRUE(back);
  EXPECT_EQ(key_texts(std::get<ClientReleasesKeys>(inner(*back)).keys), names("c", 0, 2));
  // The key taken from the second release was added to the message already there, not put in a new
  // one.
  ASSERT_EQ(batch.messages.size(), 1u);
  EXPECT_EQ(std::get<ClientReleasesKeys>(inner(batch.messages[0])).keys.size(), 1000u);

  SendBatch graphs;
  EXPECT_FALSE(push_client_send_message(graphs, graph(600, "a")));
  // 600 + 401 = 1001 is one too many, so the graph comes back whole.
  back = push_client_send_message(graphs, graph(401, "b"));
  ASSERT_TRUE(back);
  EXPECT_EQ(describe(*back), "G401");
  // The refusal left the batch unchanged and open: a graph of 400 still fits and brings it to
  // exactly 1000.
  EXPECT_FALSE(push_client_send_message(graphs, graph(400, "b")));
  EXPECT_EQ(describe(graphs.messages[0]), "G1000");
}

TEST(PushClientSendMessage, MergeableOnlyWithoutGroupingAndWithinSize) {
  EXPECT_TRUE(is_mergeable_graph(graph(1)));
  EXPECT_TRUE(is_mergeable_graph(graph(1000)));
  EXPECT_FALSE(is_mergeable_graph(graph(1001)));
  EXPECT_FALSE(is_mergeable_graph(graph(0)));
  EXPECT_FALSE(is_mergeable_graph(graph(0, "t", {.keys = 1001})));
  EXPECT_FALSE(is_mergeable_graph(graph(3, "t", {.group = true})));
  // A graph of 3 is mergeable as built, so the one field set here is what makes the check fail.
  Message with_generation = graph(3);
  std::get<UpdateGraph>(std::get<Message::ToScheduler>(with_generation).msg).graph_generation = TaskKey("g1");
  EXPECT_FALSE(is_mergeable_graph(with_generation));
  Message with_metadata = graph(3);
  std::get<UpdateGraph>(std::get<Message::ToScheduler>(with_metadata).msg).group_metadata = TaskKey("{}");
  EXPECT_FALSE(is_mergeable_graph(with_metadata));
  EXPECT_FALSE(is_mergeable_graph(desires()));
}

}  // namespace client_send_test

namespace client_send_test {

std::vector<std::string> described(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(describe(m));
  return out;
}

// Without writes to pack, requests come out as the send cycles would pack them: merged graph
// submissions and releases, releases cut at 1000 keys, empty releases dropped, order kept.
TEST(DirectRequests, TakenAsASendCycleTakesThem) {
  // The expected list is flat because direct_requests returns messages, not cycles.
  struct Case {
    const char* name;
    std::vector<Message> queued;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"graphs", {graph(400, "a"), graph(400, "b"), graph(400, "c")}, {"G800", "G400"}});
  cases.push_back({"releases", {release(2500)}, {"R1000", "R1000", "R500"}});
  cases.push_back({"600 + 600 keys", {release(600, "a"), release(600, "b")}, {"R1000", "R200"}});
  cases.push_back({"empty release", {release(0), desires()}, {"D"}});
  // The two plain graphs stay apart because the desires message lies between them, and the grouped
  // one does not join its neighbour.
  cases.push_back({"order across kinds", {graph(2, "a"), desires(), graph(2, "b"), graph(3, "c", {.group = true})},
                   {"G2", "D", "G2", "G3+group"}});
  cases.push_back({"other clients", {graph(2, "a"), graph(2, "b", {.client = "e"})}, {"G2", "G2@e"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(described(direct_requests(c.queued)), c.want);
  }
}

TEST(DirectRequests, MergeIntoTheMessageStillWaiting) {
  struct Case {
    const char* name;
    // last is the waiting message and is changed in place when the merge succeeds; after describes
    // it in both outcomes.
    Message last, next;
    bool merged;
    std::string after;
  };
  std::vector<Case> cases;
  cases.push_back({"graph into graph", graph(600, "a"), graph(400, "b"), true, "G1000"});
  cases.push_back({"over 1000", graph(600, "a"), graph(401, "b"), false, "G600"});
  cases.push_back({"grouped waiting", graph(3, "a", {.group = true}), graph(2, "b"), false, "G3+group"});
  cases.push_back({"grouped next", graph(3, "a"), graph(2, "b", {.group = true}), false, "G3"});
  cases.push_back({"another client", graph(3, "a"), graph(2, "b", {.client = "e"}), false, "G3"});
  cases.push_back({"release into release", release(999, "a"), release(1, "b"), true, "R1000"});
  // 999 + 2 = 1001 is refused as a whole. push_client_send_message would take one key here, but
  // this merge is all or nothing.
  cases.push_back({"release over 1000", release(999, "a"), release(2, "b"), false, "R999"});
  cases.push_back({"release into graph", graph(3, "a"), release(1, "b"), false, "G3"});
  cases.push_back({"desires", desires(), desires(), false, "D"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_into_waiting(c.last, c.next), c.merged);
    // Checked after a refusal too, since the waiting message must then keep its old content.
    EXPECT_EQ(describe(c.last), c.after);
  }
}

}  // namespace client_send_test
