// "/story/{key}" and "/events" over a fixture event log.
#include <gtest/gtest.h>

#include "core/scheduler_state/sched_builder.hpp"
#include "obs_test_util.hpp"

using namespace velmor_core::scheduler::testing;
namespace vs = velmor_core::scheduler;
using S = velmor_core::SchedulerTaskState;

namespace {

// Eight events with fixed times 10 to 80, so that a row can be named by its time alone. The log
// holds 1000, so none is evicted. The state lives behind the returned pointer, which must outlive
// the requests made on it.
std::unique_ptr<Builder> fixture() {
  auto b = std::make_unique<Builder>(quiet_settings(0, 1000));
  auto& ev = b->s->events;
  ev.push_at(vs::event::Transition{K("a-0"), S::Released, S::Waiting}, 10);
  ev.push_at(vs::event::Placed{vs::DataLocality{2, 3, 100}, K("a-0"), W("tcp://w:1")}, 20);
  // a-0 is only the task this transfer is for, the moved key being d-0; that is enough to put the
  // event into a-0's story.
  ev.push_at(vs::event::TransferStart{K("d-0"), W("tcp://v:1"), W("tcp://w:1"), 64, K("a-0")}, 30);
  ev.push_at(vs::event::WorkerAdded{W("tcp://w:1")}, 40);
  // Two keys share this event: e-0, which is affected, and a-0, the cause. It appears in the
  // stories of both.
  ev.push_at(vs::event::DepsErred{K("e-0"), K("a-0")}, 50);
  ev.push_at(vs::event::ClientEvent{"phase", {{"n", "v"}}, W("client-1"), std::nullopt}, 60);
  ev.push_at(vs::event::TaskCompleted{K("a-0"), W("tcp://w:1"), 7, 8}, 70);
  ev.push_at(vs::event::Placed{vs::NoDeps{}, K("b-0"), W("tcp://w:1")}, 80);
  return b;
}

// The "timestamp_us" values of the rows, in reply order.
std::string times(const std::string& body) {
  std::string out;
  // The search includes the quotes and the colon, so the reply's own "timestamp_ms" is never
  // picked up.
  for (size_t p = body.find("\"timestamp_us\":"); p != std::string::npos; p = body.find("\"timestamp_us\":", p + 1)) {
    // 15 is the length of the searched text, which puts `b` on the first digit; the number then
    // runs up to the next comma or brace.
    const size_t b = p + 15;
    if (!out.empty()) out += ',';
    out += body.substr(b, body.find_first_of(",}", b) - b);
  }
  return out;
}

}  // namespace

TEST(ObservabilityEvents, Story) {
  auto b = fixture();
  struct Case {
    std::string route;
    std::string expected;
  };
  // The end of each story reply, closing brace included. The figures describe the whole log, so
  // they are the same for a key with five events and for one with none.
  const std::string figures = R"("total_events_in_log":8,"event_log_retained":8,"event_log_capacity":1000,"event_log_dropped":0})";
  const std::vector<Case> cases = {
      {"/story/a-0",
       R"({"timestamp_ms":0,"key":"a-0","events":[)"
       R"({"timestamp_us":10,"event_type":"transition","details":{"from_state":"Released","to_state":"Waiting"}},)"
       R"({"timestamp_us":20,"event_type":"placed","details":{"worker":"tcp://w:1","reason":"data_locality","deps_local":2,"deps_total":3,"local_bytes":100}},)"
       R"({"timestamp_us":30,"event_type":"transfer_start","details":{"key":"d-0","from_worker":"tcp://v:1","to_worker":"tcp://w:1","nbytes":64,"for_task":"a-0"}},)"
       R"({"timestamp_us":50,"event_type":"deps_erred","details":{"cause_key":"a-0"}},)"
       R"({"timestamp_us":70,"event_type":"task_completed","details":{"worker":"tcp://w:1","duration_us":7,"nbytes":8}}],)" +
           figures},
      {"/story/e-0", R"({"timestamp_ms":0,"key":"e-0","events":[{"timestamp_us":50,"event_type":"deps_erred","details":{"cause_key":"a-0"}}],)" + figures},
      {"/story/b-0", R"({"timestamp_ms":0,"key":"b-0","events":[{"timestamp_us":80,"event_type":"placed","details":{"worker":"tcp://w:1","reason":"no_deps"}}],)" + figures},
      {"/story/tcp%3A%2F%2Fw%3A1", R"({"timestamp_ms":0,"key":"tcp://w:1","events":[],)" + figures},
      {"/story/none-0", R"({"timestamp_ms":0,"key":"none-0","events":[],)" + figures},
  };
  // A key without events is answered with 200 and an empty list, not 404. A worker address finds
  // nothing either, though several events name it: stories match task keys only.
  for (const auto& c : cases) {
    auto r = obs_test::get(*b->s, c.route);
    EXPECT_EQ(r.status, 200u) << c.route;
    EXPECT_EQ(r.body, c.expected) << c.route;
  }
  Builder empty;
  EXPECT_EQ(obs_test::get(*empty.s, "/story/x").body,
            R"({"timestamp_ms":0,"key":"x","events":[],"total_events_in_log":0,"event_log_retained":0,"event_log_capacity":1000,"event_log_dropped":0})");
}

TEST(ObservabilityEvents, FiltersNewestFirstAndLimits) {
  auto b = fixture();
  struct Case {
    std::string query;
    std::string times;
    uint64_t total;
  };
  // `total` counts the matches before the limit is applied, so limit=2 shows two rows and still
  // reports 8. Kinds are a comma-separated list, trimmed and matched without regard to case, where
  // "transfer" is enough for transfer_start; an empty list filters nothing. A worker matches as
  // either end of a transfer: v finds 30 as its source, w as its destination. since_us includes
  // its own value, so 50 keeps the event at 50.
  const std::vector<Case> cases = {
      {"", "80,70,60,50,40,30,20,10", 8},
      {"kind=Transfer_Start", "30", 1},
      {"kind=%20task%20,%20worker%20", "70,40", 2},
      {"kind=", "80,70,60,50,40,30,20,10", 8},
      {"kind=transfer", "30", 1},
      {"worker=tcp%3A%2F%2Fw%3A1", "80,70,40,30,20", 5},
      {"worker=tcp%3A%2F%2Fv%3A1", "30", 1},
      {"worker=tcp%3A%2F%2Fw%3A1&kind=transition", "", 0},
      {"key=a-0", "70,50,30,20,10", 5},
      {"since_us=50", "80,70,60,50", 4},
      {"limit=2", "80,70", 8},
      {"limit=0", "", 8},
      {"limit=5000&since_us=0", "80,70,60,50,40,30,20,10", 8},
  };
  for (const auto& c : cases) {
    auto r = obs_test::get(*b->s, "/events?" + c.query);
    ASSERT_EQ(r.status, 200u) << c.query;
    EXPECT_EQ(times(r.body), c.times) << c.query;
    // The comma after the number keeps an expected 8 from matching a longer number such as 80.
    EXPECT_NE(r.body.find("\"total_matching\":" + std::to_string(c.total) + ","), std::string::npos) << r.body;
  }
  // Rows here are flat and carry their key, unlike the story's rows, which put the fields under
  // "details".
  EXPECT_EQ(obs_test::get(*b->s, "/events?key=e-0").body,
            R"({"timestamp_ms":0,"events":[{"timestamp_us":50,"kind":"deps_erred","key":"e-0","cause_key":"a-0"}],)"
            R"("total_matching":1,"event_log_total":8,"event_log_retained":8,"event_log_capacity":1000,"event_log_dropped":0})");
  EXPECT_NE(obs_test::get(*b->s, "/events?kind=client").body.find(
                R"({"timestamp_us":60,"kind":"client_event","client":"client-1","client_event_kind":"phase","metadata":[["n","v"]]})"),
            std::string::npos);
  // Two events are of this kind, at 20 and 80. The brackets on both sides show that the limit
  // keeps just the newer one.
  EXPECT_NE(obs_test::get(*b->s, "/events?kind=placed&limit=1").body.find(
                R"([{"timestamp_us":80,"kind":"placed","key":"b-0","worker":"tcp://w:1","reason":"no_deps"}])"),
            std::string::npos);
  // Values that don't parse are refused rather than replaced by a default; a negative time counts
  // as such.
  EXPECT_EQ(obs_test::get(*b->s, "/events?limit=x").status, 400u);
  EXPECT_EQ(obs_test::get(*b->s, "/events?since_us=-1").status, 400u);

  // A full log: the newest M retained, the rest counted as dropped; a restart clears both.
  Builder small(quiet_settings(0, 3));
  // Five events into a log of three: the total stays 5, three are retained and 5 - 3 = 2 are
  // dropped. "total_matching" can only count the retained ones.
  for (int i = 0; i < 5; ++i) small.s->events.push(vs::event::WorkerAdded{W("tcp://x:1")});
  EXPECT_NE(obs_test::get(*small.s, "/events").body.find(
                R"("total_matching":3,"event_log_total":5,"event_log_retained":3,"event_log_capacity":3,"event_log_dropped":2})"),
            std::string::npos);
  small.s->reset_for_restart();
  EXPECT_NE(obs_test::get(*small.s, "/events").body.find(R"("event_log_total":0,"event_log_retained":0,)"), std::string::npos);
}
