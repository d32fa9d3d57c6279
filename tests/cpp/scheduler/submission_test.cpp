// Expression submission: every outcome answers the client exactly once (cancellation too), the
// fingerprint check, ingestion of a good expansion, the client's scheduler-made phase, and an
// expansion that returns after its client left.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "scheduler/submission.hpp"
#include "scheduler_fixture.hpp"

namespace velmor_scheduler {
namespace {

using namespace testing_util;
namespace ts = velmor_core::to_scheduler;
namespace tc = velmor_core::to_client;

// Sends expression submissions through a Harness whose connections record outgoing batches, then
// reads the client's answers back out of that record. expander_of turns a test's lambda into the
// expander, and submit builds the request with a fingerprint that either matches the expansion or
// does not. Expansion runs on a pool thread, so the tests poll with until_answered, until_done or
// until_entered before they check anything. A Gate holds an expansion in flight while a test
// aborts it, disconnects its client or destroys the loop, and it must be released for the pool
// thread to go on.
struct Answer {
  std::string kind;  // "ingested" or "failed"
  uint64_t id = 0;
  // Stays empty for "ingested", as fallback stays false there.
  std::string text;
  bool fallback = false;
};

// Rebuilds the whole list on each call, in the order of sending, so a second answer to one
// submission shows up as an extra element.
std::vector<Answer> answers(const RecordingComm& c) {
  std::vector<Answer> out;
  for (const auto& b : c.batches) {
    for (const auto& m : b) {
      const auto* to = std::get_if<Message::ToClient>(&m);
      if (!to) continue;
      if (const auto* i = std::get_if<tc::SubmissionIngested>(&to->msg)) out.push_back({"ingested", i->submission_id});
      if (const auto* f = std::get_if<tc::SubmissionFailed>(&to->msg)) {
        out.push_back({"failed", f->submission_id, std::string(f->exception.begin(), f->exception.end()), f->fallback});
      }
    }
  }
  return out;
}

// Keeps every message sent to the client, not just answers, so that a test can check which came
// last.
std::vector<std::string> client_kinds(const RecordingComm& c) {
  std::vector<std::string> out;
  for (const auto& b : c.batches) {
    for (const auto& m : b) {
      if (const auto* to = std::get_if<Message::ToClient>(&m)) out.emplace_back(to->msg.name());
    }
  }
  return out;
}

velmor_core::OutputKeyFingerprint fp(const std::vector<TaskKey>& keys) { return fingerprint_output_keys(keys); }

// The expression bytes are a placeholder, since expander_of drops them. The fingerprint is given
// separately so a test can make it disagree with the expansion.
Message submit(uint64_t id, velmor_core::OutputKeyFingerprint f, const char* client = "c1") {
  ts::SubmitExpression m;
  m.expr = velmor_core::SharedBytes::copy_of(std::string_view("expr"));
  m.output_key_fingerprint = f;
  m.submission_id = id;
  m.client = TaskKey(client);
  return sched(std::move(m));
}

// Two tasks of which only e-1 is an output, so the matching fingerprint is that of e-1 alone.
// task_groups gets one slot per task.
ExpansionOutput two_tasks() {
  ExpansionOutput out;
  out.tasks = chain("e", 2);
  out.output_keys = keys({"e-1"});
  out.task_groups.resize(2);
  out.task_coords.emplace_back(TaskKey("e-1"), std::vector<int64_t>{4, 2});
  return out;
}

// The lambda runs on a pool thread, so anything it shares with the test needs its own
// synchronisation, as Gate has.
Expander expander_of(std::function<ExpansionResult(const PhaseReporter&)> fn) {
  return std::make_shared<const ExpanderFn>(
      [fn = std::move(fn)](std::span<const uint8_t>, const PhaseReporter& r) { return fn(r); });
}

// Lets the loop run until the client has `n` answers (the expansion runs on a pool thread).
rt::Task<void> until_answered(const RecordingComm& c, size_t n) {
  // Gives up after 2000 waits of 1 ms, so a missing answer fails the caller's check instead of
  // hanging. The settle afterwards gives an unwanted second answer time to appear.
  for (int i = 0; i < 2000 && answers(c).size() < n; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_await settle();
}

// Lets the loop run until every submission task has ended.
rt::Task<void> until_done(Harness& h) {
  // Watches the task set instead of the answers, which also works where no answer is expected.
  for (int i = 0; i < 2000 && h.tasks->tasks.size() > 0; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_await settle();
}

// Plays a phase the client opened itself, as opposed to the one the scheduler makes for a
// submission.
void open_client_phase(Harness& h, const char* name) {
  velmor_core::scheduler::ActiveClientPhase p;
  p.name = name;
  h.state->borrow()->active_client_phases.insert_or_assign(TaskKey("c1"), std::move(p));
}

bool has_phase(Harness& h) { return h.state->borrow()->active_client_phases.contains(TaskKey("c1")); }

// Each block builds a new harness, so answers, phases and tasks do not carry over from one failure
// to the next.
rt::Task<void> failures_each_answer_once() {
  LogCapture logs;
  // No expander: refused with fallback; a phase the client opened itself stays.
  {
    auto h = co_await Harness::create();
    h.connect("c1");
    open_client_phase(h, "compute");
    h.batch("c1", submit(1, fp({})));
    co_await until_answered(*h.conns["c1"], 1);
    auto a = answers(*h.conns["c1"]);
    CO_ASSERT(a.size() == 1);
    EXPECT_EQ(a[0].kind, "failed");
    EXPECT_EQ(a[0].id, 1u);
    EXPECT_EQ(a[0].text, "scheduler does not support expression submission (no expander configured)");
    EXPECT_TRUE(a[0].fallback);
    EXPECT_TRUE(has_phase(h));
  }
  // The expander's own error, with its flag; a throwing expander is not recoverable.
  {
    auto h = co_await Harness::create(expander_of([](const PhaseReporter& r) -> ExpansionResult {
      (*r)("unpickle", PhaseAttributes{{"bytes", "4"}});
      return velmor_base::Err(ExpansionError{"Traceback...\nNotImplementedError: x", true});
    }));
    h.connect("c1");
    h.batch("c1", submit(2, fp({})));
    co_await until_answered(*h.conns["c1"], 1);
    auto a = answers(*h.conns["c1"]);
    CO_ASSERT(a.size() == 1);
    // The client receives the text with its real line break; only the log line is escaped.
    EXPECT_EQ(a[0].text, "Traceback...\nNotImplementedError: x");
    EXPECT_TRUE(a[0].fallback);
    // The scheduler-made phase is gone after the answer.
    EXPECT_FALSE(has_phase(h));
    // Peer text is escaped to one line in the log.
    EXPECT_EQ(logs.layer->with_prefix("SubmitExpression from c1 failed (recoverable=true): Traceback"),
              strs({"SubmitExpression from c1 failed (recoverable=true): Traceback...\\nNotImplementedError: x"}));
  }
  {
    // The exception is thrown on the pool thread and still has to become an ordinary answer. Its
    // fallback flag is false, unlike the expander's own error above.
    auto h = co_await Harness::create(
        expander_of([](const PhaseReporter&) -> ExpansionResult { throw std::runtime_error("boom"); }));
    h.connect("c1");
    h.batch("c1", submit(3, fp({})));
    co_await until_answered(*h.conns["c1"], 1);
    auto a = answers(*h.conns["c1"]);
    CO_ASSERT(a.size() == 1);
    EXPECT_EQ(a[0].text, "expression expansion task panicked: boom");
    EXPECT_FALSE(a[0].fallback);
  }
  // Output keys in another order: the fingerprint differs, nothing is ingested.
  {
    auto h = co_await Harness::create(expander_of([](const PhaseReporter&) -> ExpansionResult {
      ExpansionOutput out = two_tasks();
      out.output_keys = keys({"e-1", "e-0"});
      return out;
    }));
    h.connect("c1");
    // Both sides have a count of 2 and the same keys, so only the digest, which depends on their
    // order, tells them apart.
    const auto client_fp = fp(keys({"e-0", "e-1"}));
    h.batch("c1", submit(4, client_fp));
    co_await until_answered(*h.conns["c1"], 1);
    auto a = answers(*h.conns["c1"]);
    CO_ASSERT(a.size() == 1);
    const auto derived = fp(keys({"e-1", "e-0"}));
    EXPECT_EQ(a[0].text, "expression output-key fingerprint mismatch: client requested OutputKeyFingerprint { count: 2, "
                         "digest: " +
                             std::to_string(client_fp.digest) + " }, scheduler derived OutputKeyFingerprint { count: 2, "
                                                                "digest: " +
                             std::to_string(derived.digest) + " }; falling back");
    EXPECT_TRUE(a[0].fallback);
    // The fingerprints are compared before anything is added, so a mismatch leaves no partial
    // graph behind.
    EXPECT_EQ(h.state->borrow()->tasks.size(), 0u);
  }
}

TEST(Submission, FailuresAnswerOnce) { run(failures_each_answer_once()); }

rt::Task<void> success_ingests() {
  auto h = co_await Harness::create(expander_of([](const PhaseReporter& r) -> ExpansionResult {
    (*r)("unpickle", PhaseAttributes{});
    (*r)("order", PhaseAttributes{{"tasks", "2"}});
    return two_tasks();
  }));
  h.connect("w1");
  h.connect("c1");
  // The worker is registered before the submission, so there is somewhere to send the ingested
  // tasks; its recorded batches are checked below.
  h.batch("w1", register_worker("w1"));
  h.batch("c1", submit(7, fp(keys({"e-1"}))));
  co_await until_answered(*h.conns["c1"], 1);
  auto a = answers(*h.conns["c1"]);
  CO_ASSERT(a.size() == 1);
  EXPECT_EQ(a[0].kind, "ingested");
  EXPECT_EQ(a[0].id, 7u);
  {
    auto s = h.state->borrow();
    // Both tasks are ingested, although the fingerprint covers only the one output key.
    EXPECT_EQ(s->tasks.size(), 2u);
    CO_ASSERT(s->task_coords.has_value());
    EXPECT_EQ(s->task_coords->at(TaskKey("e-1")), (std::vector<int64_t>{4, 2}));
    EXPECT_FALSE(s->active_client_phases.contains(TaskKey("c1")));
  }
  EXPECT_FALSE(h.conns["w1"]->batches.empty());
  // The SubmissionIngested comes last among the client's messages.
  EXPECT_EQ(client_kinds(*h.conns["c1"]).back(), "SubmissionIngested");
}

TEST(Submission, SuccessIngestsAndAnswersLast) { run(success_ingests()); }

TEST(Submission, EmptyKeyListFingerprint) {
  const auto f = fingerprint_output_keys(std::vector<TaskKey>{});
  EXPECT_EQ(f.count, 0u);
  // The digest of no keys is not zero. The debug text below shows the same number in decimal.
  EXPECT_EQ(f.digest, 0xcbf29ce484222325ull);
  EXPECT_EQ(fingerprint_debug(f), "OutputKeyFingerprint { count: 0, digest: 14695981039346656037 }");
}

// An expander that waits until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never set back, so a later pass returns at once and a repeated release does
  // no harm.
  bool open = false;
  // Atomic because the loop thread polls it without taking mu.
  std::atomic<bool> entered{false};
  void pass() {
    // Set before blocking, so until_entered can return while the expansion is still held.
    entered = true;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Bounded like the other waits, and it keeps only a reference, so the caller must hold the gate
// until it returns.
rt::Task<void> until_entered(const Gate& g) {
  for (int i = 0; i < 2000 && !g.entered; ++i) co_await rt::sleep_for(std::chrono::milliseconds(1));
}

// Aborts the submission while its expansion is held, so the answer cannot come from the
// expansion's result.
rt::Task<void> cancelled_answers_from_guard(std::shared_ptr<Gate> gate) {
  auto h = co_await Harness::create(expander_of([gate](const PhaseReporter& r) -> ExpansionResult {
    (*r)("unpickle", PhaseAttributes{});
    gate->pass();
    return two_tasks();
  }));
  h.connect("c1");
  h.batch("c1", submit(9, fp(keys({"e-1"}))));
  co_await until_entered(*gate);
  co_await settle();
  // The expander reported a phase before it stopped at the gate, so the scheduler-made phase must
  // be visible by now.
  EXPECT_TRUE(has_phase(h));
  h.tasks->tasks.abort_all();
  co_await settle();
  // Opened only after the abort: the expansion still returns two tasks, and the checks below
  // require that they are not ingested.
  gate->release();
  co_await until_answered(*h.conns["c1"], 1);
  // Waits for the tasks to end as well, so that a late second answer would be caught by the size
  // check.
  co_await until_done(h);
  auto a = answers(*h.conns["c1"]);
  CO_ASSERT(a.size() == 1);
  EXPECT_EQ(a[0].text, "internal scheduler error while ingesting the submitted expression");
  EXPECT_FALSE(a[0].fallback);
  EXPECT_EQ(h.state->borrow()->tasks.size(), 0u);
}

TEST(Submission, CancelledTaskAnswersFromItsGuard) {
  auto gate = std::make_shared<Gate>();
  run(cancelled_answers_from_guard(gate));
  // Normally open already. The shared pointer keeps the gate alive for the expansion's thread
  // however the run ended.
  gate->release();
}

rt::Task<void> departed_client_discarded(std::shared_ptr<Gate> gate) {
  auto h = co_await Harness::create(expander_of([gate](const PhaseReporter&) -> ExpansionResult {
    gate->pass();
    return two_tasks();
  }));
  h.connect("c1");
  // Kept because c1 will name the second connection from here on, and both records are checked at
  // the end.
  auto first = h.conns["c1"];
  h.batch("c1", submit(5, fp(keys({"e-1"}))));
  co_await until_entered(*gate);
  // The client leaves and a new connection registers under its id before the expansion ends.
  h.cm->remove_if_current("c1", first);
  h.batch("c1", sched(ts::PeerDisconnected{"c1", "eof"}));
  auto second = h.connect("c1");
  gate->release();
  co_await until_done(h);
  EXPECT_EQ(h.state->borrow()->tasks.size(), 0u);
  EXPECT_FALSE(h.state->borrow()->clients.contains(TaskKey("c1")));
  EXPECT_TRUE(answers(*first).empty());
  // A reply addressed by client id alone would land here, on a connection that never asked for it.
  EXPECT_TRUE(answers(*second).empty());
}

TEST(Submission, ExpansionOutlivingItsClientIsDiscarded) {
  auto gate = std::make_shared<Gate>();
  run(departed_client_discarded(gate));
  gate->release();
}

}  // namespace
}  // namespace velmor_scheduler

namespace velmor_scheduler {
namespace {

// A submission still expanding when its loop is torn down answers nothing: nothing could send
// it any more.
TEST(Submission, TearingDownTheLoopQueuesNothing) {
  auto gate = std::make_shared<Gate>();
  // Declared outside the block so they outlive the loop and the harness: senders is inspected
  // afterwards, and pool owns the thread still held at the gate.
  std::shared_ptr<PeerSenders> senders;
  std::shared_ptr<rt::BlockingPool> pool;
  {
    auto loop = rt::make_loop();
    auto h = rt::block_on(*loop, Harness::create(expander_of([gate](const PhaseReporter&) -> ExpansionResult {
      gate->pass();
      return two_tasks();
    })));
    h.connect("c1");
    h.batch("c1", submit(5, fp(keys({"e-1"}))));
    rt::block_on(*loop, until_entered(*gate));
    senders = h.senders;
    pool = h.tasks->pool;
    // The harness refers to the tasks twice, directly and through ctx, so both references are
    // dropped. The pool was copied out first because it is reached through h.tasks.
    h.tasks.reset();
    h.ctx.tasks.reset();
  }
  // Released only once the loop is gone, so the expansion finishes with no loop left to take its
  // result.
  gate->release();
  // An answer would have needed a sender for c1, so having none shows that nothing was queued.
  EXPECT_FALSE(senders->has_sender("c1"));
  // Comes after the release, because until then the pool's thread was blocked in the gate.
  pool.reset();
}

}  // namespace
}  // namespace velmor_scheduler
