#include <gtest/gtest.h>

#include <string>

#include "observability_fixture.hpp"
#include "scheduler/observability/erred.hpp"

namespace velmor_scheduler::obs_testing {
namespace {

using observability::erred_report_json;
using observability::erred_signature;

TEST(ObservabilityErred, Signature) {
  struct Case {
    std::string tb, sig;
  };
  const Case cases[] = {
      {"Traceback\n  File x\nValueError: bad\n", "ValueError: bad"},
      {"Traceback\r\nKeyError: 'k'  \r\n\r\n   \n", "KeyError: 'k'"},
      {"", "<no message>"},
      {" \n\t\r\n", "<no message>"},
      {"only", "only"},
  };
  for (const Case& c : cases) EXPECT_EQ(erred_signature(c.tb), c.sig) << c.tb;
}

// One bug raised with a message that names its input is one kind of failure: the type and the
// line that raised it group the tasks, however their messages differ.
TEST(ObservabilityErred, KindIsTypeAndWhereItWasRaised) {
  const std::string at_17 = "Traceback (most recent call last):\n  File \"/x/run.py\", line 3, in call\n    f()\n"
                            "  File \"/app/parse.py\", line 9, in parse\n    raise ValueError(x)\nValueError: bad input 17\n";
  std::string at_4 = at_17;
  at_4.replace(at_4.find("17"), 2, "4");
  EXPECT_EQ(observability::erred_kind(at_17), observability::erred_kind(at_4));
  EXPECT_EQ(observability::erred_kind(at_17), R"(ValueError at File "/app/parse.py", line 9, in parse)");
  std::string elsewhere = at_17;
  elsewhere.replace(elsewhere.find("line 9"), 6, "line 12");
  EXPECT_NE(observability::erred_kind(at_17), observability::erred_kind(elsewhere));
  // No "Type: message" form and no frame: the whole last line.
  EXPECT_EQ(observability::erred_kind("killed: worker died\n"), "killed");
  EXPECT_EQ(observability::erred_kind("Task x was processing on 3 workers that died"),
            "Task x was processing on 3 workers that died");

  Builder b;
  for (int i = 0; i < 3; ++i) {
    const std::string key = "parse-" + std::to_string(i);
    b.task(key);
    std::string tb = at_17;
    tb.replace(tb.find("17"), 2, std::to_string(i));
    erred(b, key, tb);
  }
  const std::string json = erred_report_json(*b.s, 0, 1);
  // The sample's message is whichever task came first; the three messages are counted.
  EXPECT_NE(json.find(R"("n_groups":1,"groups":[{"signature":"ValueError: bad input )"), std::string::npos) << json;
  EXPECT_NE(json.find(R"(","count":3,"n_root":0,"n_messages":3,)"), std::string::npos) << json;
}

// The group's headline is its sample's own message: when a task that failed on a worker becomes
// the sample, the headline follows it rather than keep the first-seen task's input.
TEST(ObservabilityErred, HeadlineIsTheSamplesMessage) {
  Builder b;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "record-" + std::to_string(i);
    b.task(key);
    erred(b, key, "Traceback\n  File \"/app/load.py\", line 4, in load\nKeyError: record " + std::to_string(1000 + i) + "\n");
  }
  b.s->events.push_at(event::TaskErred{K("record-13"), W("tcp://w1")}, 5);
  const std::string json = erred_report_json(*b.s, 0, 1);
  EXPECT_NE(json.find(R"("groups":[{"signature":"KeyError: record 1013","count":20,"n_root":1,"n_messages":20,)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("sample_key":"record-13","sample_worker":"tcp://w1",)"), std::string::npos) << json;
}

// A released failure leaves no erred task, and still counts; a task that errs again counts again.
TEST(ObservabilityErred, FailuresStayCountedAfterRelease) {
  Builder b;
  b.task("x-1");
  erred(b, "x-1", std::string("E: x"));
  set_state(b, "x-1", SchedulerTaskState::Released);
  EXPECT_NE(erred_report_json(*b.s, 0, 1).find(R"("total":0,"since_start":1,)"), std::string::npos);
  erred(b, "x-1", std::string("E: x"));
  set_state(b, "x-1", SchedulerTaskState::Forgotten);
  EXPECT_NE(erred_report_json(*b.s, 0, 1).find(R"("total":0,"since_start":2,)"), std::string::npos);
  uint64_t in_prefixes = 0;
  for (const auto& p : b.s->prefixes) in_prefixes += p.erred_transitions;
  EXPECT_EQ(in_prefixes, 2u);
}

TEST(ObservabilityErred, EmptyState) {
  Builder b;
  EXPECT_EQ(erred_report_json(*b.s, 50, 7),
            R"({"timestamp_ms":7,"total":0,"since_start":0,"returned":0,"tasks":[],"n_groups":0,"groups":[],"n_secondary":0})");
}

// A root failure on a worker takes three dependents down with it: one group counting all four,
// one of them a root, with the failed task as sample.
TEST(ObservabilityErred, RootFailureGroupsItsDependents) {
  Builder b;
  b.worker("tcp://w1");
  b.task("boom-1");
  for (const char* d : {"dep-1", "dep-2", "dep-3"}) b.task(d, {"boom-1"});
  const std::string tb = "Traceback (most recent call last):\n  x\nZeroDivisionError: division by zero\n";
  for (const char* d : {"dep-1", "dep-2", "dep-3"}) erred(b, d, tb);
  erred(b, "boom-1", tb);
  b.s->events.push_at(event::TaskErred{K("boom-1"), W("tcp://w1")}, 5);

  const std::string json = erred_report_json(*b.s, 0, 1);
  EXPECT_NE(json.find(R"("returned":0,"tasks":[],"n_groups":1,)"), std::string::npos) << json;
  const std::string group =
      R"({"signature":"ZeroDivisionError: division by zero","count":4,"n_root":1,"n_messages":1,)"
      R"("prefixes":[{"name":"dep","count":3},{"name":"boom","count":1}],"sample_key":"boom-1",)"
      R"("sample_worker":"tcp://w1","traceback":)" +
      std::string(R"("Traceback (most recent call last):\n  x\nZeroDivisionError: division by zero\n"})");
  EXPECT_NE(json.find(group), std::string::npos) << json;

  // With room for every row, the root (three blocked dependents) leads; dependents have no worker.
  const std::string full = erred_report_json(*b.s, 50, 1);
  const std::string root_row =
      R"("tasks":[{"key":"boom-1","worker":"tcp://w1","n_dependents":3,"n_dependents_blocked":3,"exception_text":)";
  EXPECT_NE(full.find(root_row), std::string::npos) << full;
  EXPECT_NE(full.find(R"({"key":"dep-1","n_dependents":0,"n_dependents_blocked":0,"exception_text")"),
            std::string::npos);
}

TEST(ObservabilityErred, SecondaryEvictedAndCaps) {
  // Capacity 2: the first task_erred event is evicted by the two that follow.
  Builder b(velmor_core::scheduler::testing::quiet_settings(0, 2));
  b.task("a-1");
  b.task("b-1");
  b.task("c-1");
  b.task("m-1", {"a-1"});
  set_state(b, "m-1", SchedulerTaskState::Memory);
  erred(b, "a-1", std::string("E: one"));
  erred(b, "b-1", std::string("other\nE: one\n"));
  erred(b, "c-1", std::nullopt);
  b.s->events.push_at(event::TaskErred{K("a-1"), W("tcp://gone")}, 1);
  b.s->events.push_at(event::TaskErred{K("b-1"), W("tcp://w2")}, 2);
  b.s->events.push_at(event::WorkerAdded{W("tcp://w3")}, 3);

  const std::string json = erred_report_json(*b.s, 50, 1);
  // a-1's event is gone: it counts in the group but not as a root; b-1 (known worker) is the sample.
  EXPECT_NE(json.find(R"("n_groups":1,"groups":[{"signature":"E: one","count":2,"n_root":1,"n_messages":1,)"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("sample_key":"b-1","sample_worker":"tcp://w2","traceback":"other\nE: one\n"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"({"key":"c-1","n_dependents":0,"n_dependents_blocked":0})"), std::string::npos);
  EXPECT_NE(json.find(R"({"key":"a-1","n_dependents":1,"n_dependents_blocked":0,"exception_text":"E: one"})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("n_secondary":1})"), std::string::npos);
}

TEST(ObservabilityErred, LimitAndTopTwentyGroups) {
  Builder b;
  for (int i = 0; i < 25; ++i) {
    for (int j = 0; j <= i % 3; ++j) {
      std::string key = "t" + std::to_string(i) + "-" + std::to_string(j);
      b.task(key);
      erred(b, key, "Error " + std::to_string(i));
    }
  }
  const std::string json = erred_report_json(*b.s, 5, 1);
  EXPECT_NE(json.find(R"("total":49,"since_start":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("n_groups":25,)"), std::string::npos);
  size_t groups = 0;
  for (size_t p = json.find("\"signature\""); p != std::string::npos; p = json.find("\"signature\"", p + 1)) ++groups;
  EXPECT_EQ(groups, 20u);
  // Largest first: the eight groups of three come before any smaller one.
  EXPECT_LT(json.find(R"("count":3)"), json.find(R"("count":2)"));
  size_t ones = 0;
  for (size_t p = json.find(R"("count":1,"n_root")"); p != std::string::npos;
       p = json.find(R"("count":1,"n_root")", p + 1))
    ++ones;
  EXPECT_EQ(ones, 4u) << "eight groups of three, eight of two, then four of the nine of one";
}

}  // namespace
}  // namespace velmor_scheduler::obs_testing
