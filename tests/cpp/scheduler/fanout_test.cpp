// The span and log fan-out through a real connection manager with in-process fake workers:
// one answers at once, one never, one after the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "base/runtime/pools.hpp"
#include "core/scheduler_state/sched_builder.hpp"
#include "sched_test_util.hpp"
#include "scheduler/observability/logs.hpp"
#include "scheduler/observability/spans.hpp"

namespace velmor_scheduler::testing_util {
namespace {

namespace obs = velmor_scheduler::observability;
namespace sp = velmor_core::spans;
namespace lg = velmor_core::logs;
namespace vcs = velmor_core::scheduler;
using velmor_core::WorkerMessage;

// A fake worker: records what it is sent and answers queries by the script it was given.
class FakeWorker final : public velmor_comm::Comm {
 public:
  // Answer replies inside send, Silent records the message and says nothing, and Late replies
  // after three timeouts, when the fan-out has already given up.
  enum class Mode { Answer, Silent, Late };
  FakeWorker(std::string address, Mode mode, obs::FanoutDeps* deps) : address_(std::move(address)), mode_(mode), deps_(deps) {}

  std::vector<sp::SpanEventWire> spans;  // sent newest first, as workers do
  std::vector<lg::LogEntry> logs;        // sent oldest first, as workers do
  uint64_t total = 0;
  // Filled in all three modes, so a test can also check what the silent and the late worker were
  // asked.
  std::vector<WorkerMessage> received;
  std::shared_ptr<bool> late_delivered = std::make_shared<bool>(false);
  // Starts as true so that a false value can come only from a delivery that was refused. Read it
  // after late_delivered has turned true; before that it says nothing.
  std::shared_ptr<bool> late_accepted = std::make_shared<bool>(true);

  rt::Task<CommResult<void>> send(Message msg) override {
    auto& tw = std::get<velmor_core::envelope::ToWorker>(msg);
    received.push_back(tw.msg);
    if (mode_ == Mode::Silent) co_return velmor_base::Ok();
    if (mode_ == Mode::Answer) {
      // The reply is handed over before send returns, so the fan-out has to have its query in the
      // table before it sends; otherwise this answer would find no entry and be refused.
      deliver(tw.msg);
    } else {
      auto ex = co_await boost::asio::this_coro::executor;
      rt::spawn_detached(ex, deliver_late(this, tw.msg));
    }
    co_return velmor_base::Ok();
  }
  rt::Task<CommResult<Message>> recv() override { co_return velmor_base::Err(CommError::channel_closed()); }
  rt::Task<CommResult<void>> send_batch(std::vector<Message>) override { co_return velmor_base::Ok(); }
  rt::Task<CommResult<std::vector<Message>>> recv_batch(std::size_t) override {
    co_return velmor_base::Err(CommError::channel_closed());
  }
  void close() override {}

 private:
  static rt::Task<void> deliver_late(FakeWorker* self, WorkerMessage m) {
    // With the cluster's timeout of 100 ms this is 300 ms, well past the deadline.
    co_await rt::sleep_for(self->deps_->timeout * 3);
    *self->late_accepted = self->deliver(m);
    *self->late_delivered = true;
  }
  // Answers through the query table that matches the message, echoing its query id so the reply
  // finds the waiting fan-out. The result tells whether the reply was accepted. A message that is
  // neither of the two queries makes std::get throw.
  bool deliver(const WorkerMessage& m) {
    if (const auto* q = std::get_if<velmor_core::to_worker::QuerySpans>(&m)) {
      return deliver_fanout_reply(*deps_->span_queries,
                                  SpansFanoutReply{q->query_id, velmor_core::TaskKey(address_), spans, total});
    }
    const auto& q = std::get<velmor_core::to_worker::QueryLogs>(m);
    return deliver_fanout_reply(*deps_->log_queries,
                                LogsFanoutReply{q.query_id, velmor_core::TaskKey(address_), logs, total});
  }
  std::string address_;
  Mode mode_;
  obs::FanoutDeps* deps_;
};

sp::SpanEventWire span(uint64_t id, std::string name, uint64_t start, uint64_t end, uint64_t trace = 0) {
  sp::SpanEventWire s;
  s.span_id = id;
  s.name = std::move(name);
  s.start_ns = start;
  s.end_ns = end;
  s.trace_id = trace;
  return s;
}

lg::LogEntry entry(uint64_t ts, std::string message, lg::LogSource source, lg::LogLevel level = lg::LogLevel::Info) {
  return lg::LogEntry{ts, level, "velmor_test", std::move(message), std::move(source)};
}

// The workers keep a pointer to deps and deps keeps a raw pointer to the pool, so a Cluster must
// stay at one address; make_cluster therefore builds it on the heap and hands out the owning
// pointer.
struct Cluster {
  obs::FanoutDeps deps;
  std::unique_ptr<rt::BlockingPool> pool = std::make_unique<rt::BlockingPool>("test-merge", 1);
  std::vector<std::shared_ptr<FakeWorker>> workers;
};

rt::Task<std::unique_ptr<Cluster>> make_cluster() {
  auto c = std::make_unique<Cluster>();
  c->deps.state = std::make_shared<LocalCell<vcs::SchedulerState>>(vcs::testing::quiet_settings());
  c->deps.connections = co_await bind_manager();
  c->deps.span_queries = make_span_queries();
  c->deps.log_queries = make_log_queries();
  c->deps.pool = c->pool.get();
  c->deps.timeout = std::chrono::milliseconds(100);
  // The tests pick workers by their position here: 0 is a, 1 is silent, 2 is b and 3 is late. The
  // two that answer are kept apart by the silent one, so a missing reply in between must not
  // disturb the merge.
  const std::pair<const char*, FakeWorker::Mode> ws[] = {{"inproc://a", FakeWorker::Mode::Answer},
                                                         {"inproc://silent", FakeWorker::Mode::Silent},
                                                         {"inproc://b", FakeWorker::Mode::Answer},
                                                         {"inproc://late", FakeWorker::Mode::Late}};
  for (const auto& [addr, mode] : ws) {
    auto w = std::make_shared<FakeWorker>(addr, mode, &c->deps);
    c->deps.connections->try_register(TaskKey(addr), w);
    // The same address goes into the connection manager and into the scheduler state, so the
    // worker is both known and reachable.
    c->deps.state->borrow()->add_worker_with_transitions(vcs::NewWorker{TaskKey(addr), 1, std::nullopt, 0});
    c->workers.push_back(w);
  }
  co_return c;
}

// Runs a report job to its end and then takes the report from the oneshot. The job must have sent
// one: the received value is dereferenced without a check. The query is taken by value, so the
// caller can change its own copy and ask again.
template <typename Report, typename Query, typename Job>
rt::Task<Report> ask(Query q, obs::FanoutDeps deps, Job job) {
  auto [tx, rx] = rt::make_oneshot<Report>();
  auto t = job(std::move(q), std::move(tx), std::move(deps));
  co_await std::move(t);
  auto r = co_await rx.recv();
  co_return std::move(*r);
}

template <typename R>
std::string json(const R& report) {
  velmor_base::JsonWriter w;
  report.write_json(w);
  return w.take();
}

// Asks three times on one cluster: for a worker that does not exist, for all of them, and for one
// by address. The order matters, since the second part expects exactly one received message per
// worker, which holds only if the first asked nobody.
rt::Task<void> spans_flow() {
  auto c = co_await make_cluster();
  FakeWorker& a = *c->workers[0];
  FakeWorker& b = *c->workers[2];
  FakeWorker& late = *c->workers[3];
  // Newest first from each worker. B repeats one of A's spans exactly (a shared buffer) and has
  // a different span with A's id and start but another name: the copy goes, the other stays.
  a.spans = {span(3, "fo.x", 300, 310), span(2, "fo.x", 200, 190), span(1, "fo.x", 100, 150)};
  a.total = 10;
  b.spans = {span(3, "fo.x", 300, 310), span(3, "fo.y", 300, 320), span(9, "fo.z", 200, 250)};
  b.total = 7;
  late.spans = {span(99, "fo.late", 1, 2)};

  obs::SpansQuery q;
  q.name = "fo.";
  q.limit = 4;
  q.worker = std::string("inproc://none");  // no worker: nobody asked
  auto none = co_await ask<obs::SpansReport>(q, c->deps, obs::compute_spans_report_with_workers);
  EXPECT_EQ(json(none), R"({"timestamp_ms":)" + std::to_string(none.timestamp_ms) +
                            R"(,"spans":[],"total_in_buffer":0,"workers_queried":0,"workers_responded":0})");
  for (auto& w : c->workers) CO_ASSERT(w->received.empty());

  q.worker.reset();
  // Read just before the ask, this is the id the next query will take. It is compared with what
  // the workers received, so no other query may be started in between.
  const uint64_t first_id = obs::next_query_id().load();
  auto r = co_await ask<obs::SpansReport>(q, c->deps, obs::compute_spans_report_with_workers);
  EXPECT_EQ(r.workers_queried, 4u);
  EXPECT_EQ(r.workers_responded, 2u);  // the silent and the late one are missing at the deadline
  // The workers report 10 + 7 = 17. The scheduler's own buffer is counted too and its content is
  // not controlled here, hence a lower bound.
  EXPECT_GE(r.total_in_buffer, 17u);
  // The latest four by start, ascending; the start tie keeps merge order (A's before B's).
  std::string ids;
  for (const auto& s : r.spans) ids += std::to_string(s.span.span_id) + s.span.name + "@" + s.worker + " ";
  // Dropping B's copy of span 3 leaves five spans, starting at 100, 200, 200, 300 and 300. The
  // limit of 4 cuts the one at 100, and the rest are listed in ascending order.
  EXPECT_EQ(ids, "2fo.x@inproc://a 9fo.z@inproc://b 3fo.x@inproc://a 3fo.y@inproc://b ");
  EXPECT_NE(json(r).find(R"({"trace_id":0,"span_id":2,"parent_span_id":0,"name":"fo.x","start_ns":200,)"
                         R"("end_ns":190,"duration_ns":0,"count":null,"keys":[],"metadata":[],"worker":"inproc://a"})"),
            std::string::npos);
  // Every target got the same query id and filter; the table is empty again.
  for (auto& w : c->workers) {
    CO_ASSERT(w->received.size() == 1);
    const auto& m = std::get<velmor_core::to_worker::QuerySpans>(w->received[0]);
    EXPECT_EQ(m.query_id, first_id);
    EXPECT_EQ(m.filter.name_prefix, std::optional<std::string>("fo."));
    EXPECT_EQ(m.filter.limit, std::optional<uint64_t>(4));
  }
  EXPECT_TRUE(c->deps.span_queries->borrow()->empty());
  // The late answer arrives after the fan-out ended and is dropped.
  while (!*late.late_delivered) co_await rt::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(*late.late_accepted);

  // One worker by address: only its spans, the scheduler's own left out.
  q.worker = std::string("inproc://a");
  // A limit of 0 returns no rows, yet the total of 10 and the worker counts are still filled in.
  q.limit = 0;
  auto only = co_await ask<obs::SpansReport>(q, c->deps, obs::compute_spans_report_with_workers);
  EXPECT_EQ(json(only), R"({"timestamp_ms":)" + std::to_string(only.timestamp_ms) +
                            R"(,"spans":[],"total_in_buffer":10,"workers_queried":1,"workers_responded":1})");
}

TEST(FanoutSpans, MergeDedupLimitDeadlineAndLateReply) { run(spans_flow()); }

// Asks with a level only, then with a message text, then for the scheduler alone. The workers'
// entries stay the same throughout, so differences between the reports come from the query.
rt::Task<void> logs_flow() {
  auto c = co_await make_cluster();
  FakeWorker& a = *c->workers[0];
  FakeWorker& b = *c->workers[2];
  const auto wa = lg::LogSource::worker("inproc://a");
  const auto wb = lg::LogSource::worker("inproc://b");
  {
    auto s = c->deps.state->borrow();
    s->log_buffer.push(entry(100, "sched old", lg::LogSource::scheduler()));
    s->log_buffer.push(entry(500, "sched tie", lg::LogSource::scheduler()));
    s->log_buffer.push(entry(700, "sched debug", lg::LogSource::scheduler(), lg::LogLevel::Debug));
  }
  a.logs = {entry(300, "a match", wa), entry(500, "a tie", wa)};  // oldest first
  a.total = 40;
  b.logs = {entry(200, "b match", wb), entry(600, "b other", wb), entry(800, "b other 2", wb)};
  // B claims a total of 2 while it sends three entries. The report adds the claimed totals and
  // does not count the entries received.
  b.total = 2;

  obs::LogsQuery q;
  q.level = std::string("INFO");
  auto r = co_await ask<obs::LogsReport>(q, c->deps, obs::compute_logs_report_with_workers);
  EXPECT_EQ(r.workers_queried, 4u);
  EXPECT_EQ(r.workers_responded, 2u);
  // The scheduler's share is 3, which includes the debug record that the level filter keeps out of
  // the rows.
  EXPECT_EQ(r.total_in_buffer, 3u + 40u + 2u);
  // Oldest first; the debug record is filtered by the scheduler's own buffer; at equal
  // timestamps the worker's record comes before the scheduler's.
  std::string msgs;
  for (const auto& e : r.logs) msgs += e.message + "|";
  EXPECT_EQ(msgs, "sched old|b match|a match|a tie|sched tie|b other|b other 2|");
  EXPECT_NE(json(r).find(R"({"timestamp_ns":300,"level":"info","target":"velmor_test","message":"a match",)"
                         R"("source":{"type":"Worker","address":"inproc://a"}})"),
            std::string::npos);
  EXPECT_NE(json(r).find(R"("message":"sched old","source":{"type":"Scheduler"}})"), std::string::npos);
  const auto& plain = std::get<velmor_core::to_worker::QueryLogs>(a.received.back());
  // The query set no limit, so the workers are asked for the default of 50, and INFO reaches them
  // as level number 2.
  EXPECT_EQ(plain.limit, 50u);
  EXPECT_EQ(plain.min_level, std::optional<uint8_t>(2));

  // A message text workers cannot filter by: they are asked for everything (up to the cap)
  // and the merge filters before it cuts, so the old matches survive a small limit.
  q.message_contains = std::string("match");
  // If the workers applied this limit themselves, B would send its two newest, at 600 and 800, and
  // "b match" at 200 would be lost before the text filter saw it.
  q.limit = 2;
  auto m = co_await ask<obs::LogsReport>(q, c->deps, obs::compute_logs_report_with_workers);
  msgs.clear();
  for (const auto& e : m.logs) msgs += e.message + "|";
  EXPECT_EQ(msgs, "b match|a match|");
  const auto& wide = std::get<velmor_core::to_worker::QueryLogs>(a.received.back());
  EXPECT_EQ(wide.limit, obs::kMaxLogLimit);

  // The scheduler only: no worker asked.
  q = obs::LogsQuery{};
  q.worker = std::string("scheduler");
  q.limit = 0;
  // A already holds the messages of the two earlier asks, so the check is that this count does not
  // grow.
  const size_t sent = a.received.size();
  auto s = co_await ask<obs::LogsReport>(q, c->deps, obs::compute_logs_report_with_workers);
  EXPECT_EQ(json(s), R"({"timestamp_ms":)" + std::to_string(s.timestamp_ms) +
                         R"(,"logs":[],"total_in_buffer":3,"workers_queried":0,"workers_responded":0})");
  EXPECT_EQ(a.received.size(), sent);
  EXPECT_TRUE(c->deps.log_queries->borrow()->empty());
}

TEST(FanoutLogs, MergeTieOrderMessageFilterAndScheduler) { run(logs_flow()); }

// The 80 records run from timestamp 1000 down to 921. Keeping the newest 50 leaves 1000 to 951,
// and the result is then turned to ascending order, so 951 comes first.
TEST(FanoutLogs, MergeCutsNewestThenListsOldestFirst) {
  const auto s = lg::LogSource::scheduler();
  std::vector<lg::LogEntry> recs;
  for (uint64_t i = 0; i < 80; ++i) recs.push_back(entry(1000 - i, "m" + std::to_string(i), s));
  auto rows = obs::merge_logs(recs, std::nullopt, 50);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front().timestamp_ns, 951u);
  EXPECT_EQ(rows.back().timestamp_ns, 1000u);
  EXPECT_TRUE(obs::merge_logs(recs, std::nullopt, 0).empty());
  // A limit asked by the client is capped, so an enormous number cannot widen the query beyond the
  // maximum.
  EXPECT_EQ(obs::effective_log_limit(obs::LogsQuery{.limit = 10'000'000}), obs::kMaxLogLimit);
}

TEST(FanoutSpans, FilterSaturatesAndSchedulerSpansComeFirst) {
  obs::SpansQuery q;
  // Times 1,000,000 this gives 18,446,744,073,710,000,000 ns, just above the largest uint64_t,
  // 18,446,744,073,709,551,615. It is the smallest whole number of milliseconds that overflows; a
  // wrapped product would turn the strictest filter into a tiny one.
  q.min_duration_ms = 18'446'744'073'710ull;
  EXPECT_EQ(obs::span_filter(q).min_duration_ns, std::optional<uint64_t>(UINT64_MAX));
  q.min_duration_ms = 3;
  EXPECT_EQ(obs::span_filter(q).min_duration_ns, std::optional<uint64_t>(3'000'000));
  EXPECT_EQ(obs::span_filter(obs::SpansQuery{}).limit, std::optional<uint64_t>(1000));

  // The scheduler's own spans lead the merge: at an equal start its copy wins and is listed first.
  sp::enable_tracing(1000);
  sp::record_closed_span("fanout.own", 5000, 5100, std::nullopt, {}, {});
  sp::record_closed_span("fanout.own", 6000, 6100, std::nullopt, {}, {});
  sp::SpanFilter f;
  f.name_prefix = "fanout.own";
  auto own = sp::query_spans(f);
  ASSERT_EQ(own.size(), 2u);
  // The first worker row is an exact copy of one of the scheduler's own spans, so two own spans
  // plus two worker rows merge to three. Span 77 does not match the name prefix and still stays:
  // the merge trusts the workers to have filtered their rows.
  std::vector<obs::SpanInfo> workers = {obs::SpanInfo{sp::to_wire(own[1]), "inproc://w"},
                                        obs::SpanInfo{span(77, "fanout.w", 5000, 5001), "inproc://w"}};
  // The 5 is the total the workers reported and the 10 is the row limit. With a limit of 0,
  // further down, no rows are left.
  auto merged = obs::merge_spans(f, workers, 5, 10, true);
  ASSERT_EQ(merged.rows.size(), 3u);
  EXPECT_EQ(merged.rows[0].worker, "scheduler");
  EXPECT_EQ(merged.rows[0].span.start_ns, 5000u);
  EXPECT_EQ(merged.rows[1].span.span_id, 77u);
  EXPECT_EQ(merged.rows[2].span.start_ns, 6000u);
  EXPECT_GE(merged.total, 5u + 2u);
  EXPECT_TRUE(obs::merge_spans(f, workers, 5, 0, true).rows.empty());
  sp::disable_tracing();
}

}  // namespace
}  // namespace velmor_scheduler::testing_util
