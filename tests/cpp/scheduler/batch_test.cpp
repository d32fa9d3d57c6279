// The scheduler's intake: coalescing of a chunk, dispatch with its buckets and debug texts,
// the four queries and the dump text, the fan-out answers and the completion check.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "core/scheduler/validation_switch.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/summary.hpp"
#include "scheduler_fixture.hpp"

namespace velmor_scheduler {
namespace {

namespace ts = velmor_core::to_scheduler;
namespace tb = velmor_core::timing_buckets;
using namespace testing_util;

Message query_task_state(const char* key, uint64_t id) { return sched(ts::QueryTaskState{TaskKey(key), id}); }
// Asks for tasks and workers together. The key list narrows the tasks: asking for b-0 and an
// unknown zz brings back b-0 alone.
Message cluster_query(uint64_t id, std::vector<TaskKey> wanted) {
  ts::QuerySchedulerState q;
  q.query_id = id;
  q.keys = std::move(wanted);
  q.include_tasks = true;
  q.include_workers = true;
  return sched(std::move(q));
}
// A message meant for a worker, used to hand the scheduler something outside its own family.
Message worker_close(const char* w) {
  return Message::to_worker(TaskKey(w), velmor_core::WorkerMessage(velmor_core::to_worker::Close{"x"}));
}
Message disconnected(const char* peer, const char* reason) { return sched(ts::PeerDisconnected{peer, reason}); }

// ---- coalescing ------------------------------------------------------------------------------

// One token per emitted message: "F(w1:a,b)" TasksFinished, "D(a,b)" DataForClients,
// "R(from>to:a,b)" DataReceived, else the kind's name.
std::string shape(const std::vector<Message>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += " ";
    // std::get throws if the message is not addressed to the scheduler, so this helper fits only
    // lists made up of scheduler messages.
    const auto& sm = std::get<Message::ToScheduler>(m).msg;
    // The accessor lets one joiner serve lists of specs, where the key is a field, and lists of
    // bare keys.
    auto keys = [](const auto& list, auto key_of) {
      std::string s;
      for (const auto& x : list) s += (s.empty() ? "" : ",") + key_of(x).str();
      return s;
    };
    if (auto* f = std::get_if<ts::TasksFinished>(&sm)) {
      out += "F(" + f->worker.str() + ":" + keys(f->tasks, [](const auto& t) { return t.key; }) + ")";
    } else if (auto* d = std::get_if<ts::DataForClients>(&sm)) {
      out += "D(" + keys(d->data, [](const auto& t) { return t.key; }) + ")";
    } else if (auto* r = std::get_if<ts::DataReceived>(&sm)) {
      out += "R(" + r->from_worker.str() + ">" + r->worker.str() + ":" +
             keys(r->keys, [](const auto& k) { return k; }) + ")";
    } else {
      out += std::string(sm.name());
    }
  }
  return out;
}

// "f:w:k" TaskFinished, "F:w:k1,k2" TasksFinished, "d:k" DataForClient, "D:k1,k2"
// DataForClients, "r:from:to:k1,k2" DataReceived, "h:w" Heartbeat.
std::vector<Message> script(const std::vector<std::string>& items) {
  std::vector<Message> out;
  for (const auto& item : items) {
    std::vector<std::string> p;
    size_t start = 0;
    // The loop runs one step past the last character so that the final field is stored as well:
    // "f:w1:a" gives "f", "w1" and "a".
    for (size_t i = 0; i <= item.size(); ++i) {
      if (i == item.size() || item[i] == ':') {
        p.push_back(item.substr(start, i - start));
        start = i + 1;
      }
    }
    // Works like the field loop above, with commas. An empty string yields one empty key, not an
    // empty list.
    auto split = [](const std::string& s) {
      std::vector<TaskKey> keys;
      size_t b = 0;
      for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ',') {
          keys.emplace_back(s.substr(b, i - b));
          b = i + 1;
        }
      }
      return keys;
    };
    if (p[0] == "f") {
      out.push_back(sched(finished(p[1], p[2])));
    } else if (p[0] == "F") {
      ts::TasksFinished m;
      m.worker = TaskKey(p[1]);
      for (auto& k : split(p[2])) m.tasks.push_back(velmor_core::TaskFinishedSpec{k, 1, {}, 0, {}, {}});
      out.push_back(sched(std::move(m)));
    } else if (p[0] == "d") {
      ts::DataForClient m;
      m.key = TaskKey(p[1]);
      m.client = TaskKey("c");
      out.push_back(sched(std::move(m)));
    } else if (p[0] == "D") {
      ts::DataForClients m;
      // The fixed 7, 7 context marks items that arrived already folded, so a test can tell a kept
      // context from a newly made one.
      for (auto& k : split(p[1])) m.data.push_back(velmor_core::DataForClientSpec{k, {}, TaskKey("c"), {7, 7}});
      out.push_back(sched(std::move(m)));
    } else if (p[0] == "r") {
      // The keys come first in the aggregate although the script text puts them last: "r:x:y:a" is
      // key a going from x to y.
      out.push_back(sched(ts::DataReceived{split(p[3]), TaskKey(p[1]), TaskKey(p[2])}));
    } else {
      // Every other leading letter lands here, so a mistyped kind silently becomes a heartbeat.
      ts::Heartbeat h;
      h.worker = TaskKey(p[1]);
      out.push_back(sched(std::move(h)));
    }
  }
  return out;
}

// The input is written in the notation of script() and the expected output in that of shape().
struct CoalesceCase {
  const char* name;
  std::vector<std::string> in;
  std::string out;
};

// Reports are grouped by worker in order of first appearance, so a, b, c from w1, w2, w1 become
// w1:a,c and then w2:b. A message of another kind ends the run, which is why a data item between
// two reports of the same worker leaves two separate groups. DataReceived joins only when both
// source and destination match.
TEST(Coalescing, FoldsRunsAndKeepsGroupOrder) {
  const std::vector<CoalesceCase> cases = {
      {"one report", {"f:w1:a"}, "F(w1:a)"},
      {"data between reports", {"f:w1:t1", "d:d", "f:w1:t2"}, "F(w1:t1) D(d) F(w1:t2)"},
      {"reports of two workers", {"f:w1:a", "f:w2:b", "f:w1:c"}, "F(w1:a,c) F(w2:b)"},
      {"folded lists and single reports", {"F:w1:a,b", "f:w1:c", "F:w2:d"}, "F(w1:a,b,c) F(w2:d)"},
      {"data items join", {"d:a", "D:b,c", "d:d"}, "D(a,b,c,d)"},
      {"same pair joins, duplicates kept", {"r:x:y:a", "r:x:y:b,a"}, "R(x>y:a,b,a)"},
      {"another destination stays apart", {"r:x:y:a", "r:x:z:b"}, "R(x>y:a) R(x>z:b)"},
      {"another kind flushes", {"f:w1:a", "h:w1", "f:w1:b", "r:x:y:k", "h:w2", "d:e"},
       "F(w1:a) Heartbeat F(w1:b) R(x>y:k) Heartbeat D(e)"},
      {"received then reports then received", {"r:x:y:a", "f:w:t", "r:x:y:b"}, "R(x>y:a) F(w:t) R(x>y:b)"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(batch_inbound_scheduler_messages(script(c.in))), c.out) << c.name;
  }
}

TEST(Coalescing, EachDataItemGetsAFreshTraceContext) {
  // The two single items carry no context of their own in the script, while the folded c carries
  // 7, 7. All three must end up in one message for the indexes below to hold.
  auto out = batch_inbound_scheduler_messages(script({"d:a", "d:b", "D:c"}));
  ASSERT_EQ(out.size(), 1u);
  const auto& d = std::get<ts::DataForClients>(std::get<Message::ToScheduler>(out[0]).msg);
  ASSERT_EQ(d.data.size(), 3u);
  EXPECT_NE(d.data[0].trace_ctx.trace_id, 0u);
  EXPECT_NE(d.data[0].trace_ctx.span_id, 0u);
  EXPECT_NE(d.data[0].trace_ctx.trace_id, d.data[1].trace_ctx.trace_id);
  EXPECT_NE(d.data[0].trace_ctx.span_id, d.data[1].trace_ctx.span_id);
  // Items that came folded keep their own context.
  EXPECT_EQ(d.data[2].trace_ctx.trace_id, 7u);
}

TEST(Coalescing, MergeKeepsEachPeersOrder) {
  WorkerMessages acc;
  WorkerMessages a;
  a[TaskKey("w1")].push_back(velmor_core::WorkerMessage(velmor_core::to_worker::Close{"1"}));
  WorkerMessages b;
  b[TaskKey("w1")].push_back(velmor_core::WorkerMessage(velmor_core::to_worker::Close{"2"}));
  b[TaskKey("w2")].push_back(velmor_core::WorkerMessage(velmor_core::to_worker::Close{"3"}));
  // The close reasons serve as sequence marks. Merging a before b must leave "1" ahead of "2" for
  // w1, and w2, which the accumulator has not seen, gets its own entry.
  merge_msgs(acc, std::move(a));
  merge_msgs(acc, std::move(b));
  ASSERT_EQ(acc[TaskKey("w1")].size(), 2u);
  EXPECT_EQ(std::get<velmor_core::to_worker::Close>(acc[TaskKey("w1")][1]).reason, "2");
  EXPECT_EQ(acc[TaskKey("w2")].size(), 1u);
}

// ---- dispatch ------------------------------------------------------------------------------

rt::Task<void> dispatch_texts_and_buckets() {
  // The capture keeps everything logged during the test, and the comparisons below are against
  // whole lists, so a text logged twice would fail as surely as a missing one.
  LogCapture logs;
  auto h = co_await Harness::create();
  h.connect("w1");
  h.connect("c1");
  h.batch("w1", register_worker("w1"));
  h.batch("c1", register_client("c1"));
  // Two chained tasks, x-0 and then x-1 which depends on it, with only x-1 wanted by the client.
  // This is where the "2 tasks, 1 keys" text comes from.
  h.batch("c1", update_graph("c1", chain("x", 2), keys({"x-1"})));
  // What a connection has received is looked at only after settling, so that queued sends have had
  // their turn to run.
  co_await settle();
  CO_ASSERT(!h.conns["w1"]->batches.empty());
  EXPECT_EQ(logs.layer->with_prefix("Worker w1 registered"), strs({"Worker w1 registered (conn: w1)"}));
  EXPECT_EQ(logs.layer->with_prefix("Client c1 registered"), strs({"Client c1 registered (conn: c1)"}));
  EXPECT_EQ(logs.layer->with_prefix("UpdateGraph:"), strs({"UpdateGraph: 2 tasks, 1 keys from c1"}));

  // A batch with no outbound message leaves the outbound bucket alone; its queries are timed.
  const uint64_t outbound_before = tb::bucket(tb::BucketId::QueueOutbound).count.load();
  // The buckets are shared by the whole process and earlier batches have already added to them, so
  // only differences from these readings mean anything.
  const uint64_t query_before = tb::bucket(tb::BucketId::Query).count.load();
  const uint64_t busy_before = tb::bucket(tb::BucketId::Busy).count.load();
  h.batch("c1", query_task_state("nope", 5), sched(ts::QueryAllTaskStates{6}));
  EXPECT_EQ(tb::bucket(tb::BucketId::QueueOutbound).count.load(), outbound_before);
  EXPECT_EQ(tb::bucket(tb::BucketId::Query).count.load(), query_before + 2);
  // The busy bucket counts once for the batch, while the query bucket counts once for each of its
  // two queries.
  EXPECT_EQ(tb::bucket(tb::BucketId::Busy).count.load(), busy_before + 1);
  co_await settle();
  // Query answers arrive as single messages, not in a batch, and in the order in which the queries
  // were sent.
  CO_ASSERT(h.conns["c1"]->singles.size() == 2);
  const auto& r0 = std::get<Message::QueryResponse>(h.conns["c1"]->singles[0]).msg;
  // An unknown key still gets an answer, with an empty state, so the asker is not left waiting.
  EXPECT_EQ(std::get<velmor_core::query_response::TaskState>(r0).state, std::nullopt);
  const auto& r1 = std::get<Message::QueryResponse>(h.conns["c1"]->singles[1]).msg;
  const auto& all = std::get<velmor_core::query_response::AllTaskStates>(r1);
  EXPECT_EQ(all.query_id, 6u);
  EXPECT_EQ(all.states.size(), 2u);

  // Finished reports: one coalesced TasksFinished per worker, with its debug text.
  h.batch("w1", sched(finished("w1", "x-0")));
  EXPECT_EQ(logs.layer->with_prefix("TasksFinished:"), strs({"TasksFinished: 1 tasks from w1"}));

  // A message of another family is answered by a warning.
  h.batch("w1", worker_close("w1"));
  EXPECT_EQ(logs.layer->with_prefix("Scheduler received non-scheduler"),
            strs({"Scheduler received non-scheduler message from w1"}));

  // A disconnect of a peer without a sender still reaches the state machine.
  h.batch("c9", disconnected("c9", "gone"));
  EXPECT_EQ(logs.layer->with_prefix("Client c9 disconnected"), strs({"Client c9 disconnected (gone)"}));
  // One with a sender loses it first.
  CO_ASSERT(h.senders->has_sender("w1"));
  h.batch("w1", disconnected("w1", "eof"));
  EXPECT_FALSE(h.senders->has_sender("w1"));
  // The worker is gone from the scheduler's state as well as from the sender table.
  EXPECT_EQ(h.state->borrow()->workers.size(), 0u);
}

TEST(Dispatch, TextsBucketsAndDisconnects) { run(dispatch_texts_and_buckets()); }

rt::Task<void> fanout_answers() {
  LogCapture logs;
  auto h = co_await Harness::create();
  h.connect("w1");
  auto [tx, rx] = rt::make_queue<LogsFanoutReply>();
  // Registers a collector for query 11 only. Query 12 has no entry, as when its answer comes after
  // the asker has stopped waiting.
  h.log_queries->borrow()->emplace(11, tx);
  ts::LogsResponse known;
  known.query_id = 11;
  known.worker = TaskKey("w1");
  known.logs.resize(2);
  known.total_in_buffer = 9;
  ts::LogsResponse late;
  late.query_id = 12;
  late.worker = TaskKey("w1");
  const uint64_t obs_before = tb::bucket(tb::BucketId::Observability).count.load();
  h.batch("w1", sched(std::move(known)), sched(std::move(late)));
  // The late answer is counted and logged like the other one, although nobody collects it.
  EXPECT_EQ(tb::bucket(tb::BucketId::Observability).count.load(), obs_before + 2);
  auto got = rx.try_recv();
  CO_ASSERT(got.ok());
  EXPECT_EQ(got.value().logs.size(), 2u);
  EXPECT_EQ(got.value().total_in_buffer, 9u);
  // A second receive finds nothing, so the answer to query 12 was not passed to the collector of
  // query 11.
  EXPECT_FALSE(rx.try_recv().ok());
  EXPECT_EQ(logs.layer->with_prefix("Received LogsResponse"),
            strs({"Received LogsResponse from w1 with 2 logs", "Received LogsResponse from w1 with 0 logs"}));

  // A span answer whose collector is closed is dropped.
  auto [stx, srx] = rt::make_queue<SpansFanoutReply>();
  // Here the id is found in the table but its queue is closed, unlike query 12 above, which had no
  // entry at all.
  h.span_queries->borrow()->emplace(3, stx);
  stx.close();
  ts::SpansResponse sr;
  sr.query_id = 3;
  sr.worker = TaskKey("w1");
  h.batch("w1", sched(std::move(sr)));
  EXPECT_EQ(logs.layer->with_prefix("Received SpansResponse"), strs({"Received SpansResponse from w1 with 0 spans"}));
}

TEST(Dispatch, FanoutAnswersReachOnlyLiveCollectors) { run(fanout_answers()); }

// ---- queries and the dump --------------------------------------------------------------------

rt::Task<void> queries_on_fixture() {
  auto h = co_await Harness::create();
  h.connect("w1");
  h.connect("w2");
  h.connect("c1");
  // w2 registers before w1, yet the dump is expected to list w1 first, so its worker order does
  // not follow registration.
  h.batch("w2", register_worker("w2"));
  // With two threads here and one on w2, the cluster reply further down must total 3.
  h.batch("w1", register_worker("w1", 2));
  // a-0 → a-1, and b-0 alone; a-0 and b-0 start on the two workers.
  auto tasks = chain("a", 2);
  auto more = chain("b", 1);
  tasks.push_back(std::move(more[0]));
  h.batch("c1", update_graph("c1", std::move(tasks), keys({"a-1", "b-0"})));
  // Placement is the scheduler's choice, so the test reads it from the state instead of assuming
  // it. The finished report must then come from the worker that really runs a-0.
  const std::string a0_on = h.state->borrow()->task("a-0")->processing_on->str();
  h.batch(a0_on, sched(finished(a0_on, "a-0")));
  // All three queries go in one batch, and their answers are picked out below by position: dump,
  // task state, cluster state.
  h.batch("c1", sched(ts::QueryDumpState{1}), query_task_state("a-0", 2), cluster_query(3, keys({"b-0", "zz"})));
  co_await settle();
  CO_ASSERT(h.conns["c1"]->singles.size() == 3);
  const auto& dump =
      std::get<velmor_core::query_response::DumpState>(std::get<Message::QueryResponse>(h.conns["c1"]->singles[0]).msg)
          .dump;
  // a-1 could start only once a-0 was finished, so its worker is read here and not together with
  // that of a-0. The queries in between leave placements alone.
  const std::string b0_on = h.state->borrow()->task("b-0")->processing_on->str();
  const std::string a1_on = h.state->borrow()->task("a-1")->processing_on->str();
  // Counts how many of the two running tasks sit on worker w: if both are on w1, the result is 2
  // for w1 and 0 for w2.
  auto count = [](const std::string& w, const std::string& a, const std::string& b) {
    return (w == a ? 1 : 0) + (w == b ? 1 : 0);
  };
  // The text is compared whole, spacing and blank lines included, so a change to the dump's layout
  // has to be made here too. The three tasks are the two processing ones plus a-0 in memory.
  std::string expected = "=== Scheduler State ===\nWorkers: 2  Clients: 1  Tasks: 3\n\n--- Workers ---\n";
  for (int i = 1; i <= 2; ++i) {
    const std::string w = "w" + std::to_string(i);
    // Only a-0 has finished, so just the worker that ran it holds a result.
    expected += w + ": processing=" + std::to_string(count(w, a1_on, b0_on)) +
                " has=" + std::to_string(w == a0_on ? 1 : 0) + "\n";
  }
  expected += "\n--- Processing (2) ---\n";
  expected += "\n  a-1\n    processing_on: " + a1_on + "\n    who_wants: c1\n";
  expected += "\n  b-0\n    processing_on: " + b0_on + "\n    who_wants: c1\n";
  expected += "\n--- Memory (1) ---\na-0\n";
  EXPECT_EQ(dump, expected);

  const auto& ts_reply =
      std::get<velmor_core::query_response::TaskState>(std::get<Message::QueryResponse>(h.conns["c1"]->singles[1]).msg);
  EXPECT_EQ(ts_reply.state, std::optional<std::string>("Memory"));
  const auto& info = std::get<velmor_core::query_response::SchedulerState>(
                         std::get<Message::QueryResponse>(h.conns["c1"]->singles[2]).msg)
                         .state;
  EXPECT_EQ(info.n_workers, 2u);
  EXPECT_EQ(info.total_threads, 3u);
  // Three tasks exist, but only b-0 is both requested and known. The unknown zz is left out
  // without an error.
  CO_ASSERT(info.tasks.size() == 1);
  EXPECT_EQ(info.tasks[0].key, TaskKey("b-0"));
  CO_ASSERT(info.workers.size() == 2);
  // The value depends on the clock, so only its lower bound can be checked.
  EXPECT_GE(info.workers[0].last_seen_secs, 0.0);
}

TEST(Queries, DumpTaskStateAndClusterOnAFixture) { run(queries_on_fixture()); }

TEST(Queries, DumpShowsABrokenStateFirst) {
  velmor_core::scheduler::SchedulerState s(quiet_state());
  s.add_client(TaskKey("c1"));
  s.add_worker_with_transitions(velmor_core::scheduler::NewWorker{TaskKey("w1"), 1, std::nullopt, 0});
  // Writing to the set directly bypasses the transitions, which makes the worker refer to a task
  // missing from the table.
  s.worker("w1")->processing.insert(TaskKey("ghost"));  // a task the table does not hold
  const std::string dump = dump_state_text(s);
  // rfind with position 0 can match only at the start, so this requires the error banner to open
  // the dump.
  EXPECT_EQ(dump.rfind("!!! VALIDATION ERROR !!!\n", 0), 0u) << dump;
  // The ordinary dump still follows the banner, and its task count stays 0 because the ghost key
  // exists only in the worker's set.
  EXPECT_NE(dump.find("\n=== Scheduler State ===\nWorkers: 1  Clients: 1  Tasks: 0\n"), std::string::npos) << dump;
}

// ---- completion ------------------------------------------------------------------------------

rt::Task<void> completion_reports(bool summary_off) {
  std::vector<std::string> lines;
  // The writer is process-wide and refers to the local list, so it has to be replaced before this
  // coroutine ends.
  summary::set_stderr_writer([&](std::string_view l) { lines.emplace_back(l); });
  // Set before the harness is created, so the switch is in place for everything the scheduler does
  // here.
  if (summary_off) velmor_base::settings::set("VELMOR_SUMMARY", "off");
  auto h = co_await Harness::create();
  h.connect("w1");
  h.connect("c1");
  h.batch("w1", register_worker("w1"));
  h.batch("c1", update_graph("c1", chain("t", 2), keys({"t-1"})));
  h.batch("w1", sched(finished("w1", "t-0")));
  // t-1 depends on t-0 and starts only now, so one finished task out of two must not trigger the
  // report.
  EXPECT_TRUE(lines.empty());  // t-1 still runs
  h.batch("w1", sched(finished("w1", "t-1")));
  size_t reports = 0;
  // Only title lines are counted, so the result is the number of reports however many lines each
  // one has.
  for (const auto& l : lines) reports += l.rfind("=== Velmor Complete", 0) == 0 ? 1 : 0;
  EXPECT_EQ(reports, summary_off ? 0u : 1u);
  // Both process-wide changes are undone here. EXPECT failures do not return early, so this
  // cleanup is reached even when a check above fails.
  velmor_base::settings::unset("VELMOR_SUMMARY");
  summary::set_stderr_writer({});
}

TEST(Completion, ReportAfterTheLastTaskUnlessSwitchedOff) {
  // The default case runs first, and each run resets the setting and the writer, so neither
  // depends on what the other left behind.
  run(completion_reports(false));
  run(completion_reports(true));
}

}  // namespace
}  // namespace velmor_scheduler
