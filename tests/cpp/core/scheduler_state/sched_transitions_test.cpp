/*
 * Puts small hand-built task graphs through scheduler transitions, one at a time, and compares
 * what each one yields. A Builder holds the state; setup helpers bring a task to its starting
 * state and throw away what those moves produced. The measured transition_into call then writes
 * into a fresh Out, which is flattened to sorted text so that a mismatch reads as one short
 * string. Recommendations are compared, not carried out, so a neighbour named in them has not
 * moved yet. Further tests look directly at the state after forgetting, inherited errors and data
 * transfers, or expect the process to die.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "core/scheduler/transitions.hpp"
#include "core/scheduler_state/sched_builder.hpp"

namespace sched_transitions_test {

using namespace velmor_core;
using namespace velmor_core::scheduler;
using namespace velmor_core::scheduler::testing;
using S = SchedulerTaskState;
namespace vlog = velmor_base::log;

namespace {

// Holds the three containers a transition writes to. Measured calls get a new one each, since
// reusing it would mix in the results of the call before.
struct Out {
  Recommendations recs;
  ClientMessages cm;
  WorkerMessages wm;
};

// "peer:Kind(key)" per message, peers sorted by name, lists in push order.
std::string messages(const Out& r) {
  std::vector<std::string> v;
  // Message kinds without a branch below add no label, so these comparisons say nothing about
  // them.
  for (const auto& [w, list] : r.wm) {
    for (const auto& m : list) {
      if (auto* c = std::get_if<to_worker::CancelCompute>(&m)) v.push_back(w.str() + ":Cancel(" + c->key.str() + ")");
      // Prints just the first key, so the key list must not be empty and the label is complete
      // only for a message with one key. The same holds for SendData below.
      if (auto* f = std::get_if<to_worker::FreeKeys>(&m)) v.push_back(w.str() + ":Free(" + f->keys[0].str() + ")");
      if (auto* c = std::get_if<to_worker::ComputeTask>(&m)) v.push_back(w.str() + ":Compute(" + c->key.str() + ")");
      if (auto* sd = std::get_if<to_worker::SendData>(&m)) {
        v.push_back(w.str() + ":Send(" + sd->keys[0].str() + "->" + sd->to_worker.str() + ")");
      }
    }
  }
  for (const auto& [c, list] : r.cm) {
    for (const auto& m : list) {
      if (auto* k = std::get_if<to_client::KeyInMemory>(&m)) v.push_back(c.str() + ":InMemory(" + k->key.str() + ")");
      if (auto* e = std::get_if<to_client::TaskErred>(&m)) {
        v.push_back(c.str() + ":Erred(" + e->key.str() + "," + std::string(e->exception.begin(), e->exception.end()) +
                    ")");
      }
    }
  }
  // Sorts the labels across all peers and both message maps, so neither map order nor push order
  // shows in the text: "c:Erred(x,)" comes before "w2:Cancel(x)" whichever was sent first.
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Flattens recommendations to sorted "key=State" pairs, such as "a=Waiting p=Released q=Waiting",
// so the iteration order of the container cannot affect a comparison.
std::string recs_of(const Out& r) {
  std::vector<std::string> v;
  for (const auto& [k, st] : r.recs) v.push_back(k.str() + "=" + std::string(to_text(st)));
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Labels of events pushed after `from`, skipping Transition events.
std::string events_since(const SchedulerState& s, size_t from) {
  // Labels are joined without a separator; the table rows expect at most one each. `from` is the
  // log length taken before the measured call, which keeps setup events out.
  std::string out;
  for (size_t i = from; i < s.events.len(); ++i) {
    const auto& k = s.events.at(i).kind;
    if (auto* d = std::get_if<event::DataFreed>(&k)) out += "DataFreed(" + d->key.str() + "," + d->worker.str() + ")";
    if (auto* d = std::get_if<event::DepsErred>(&k)) out += "DepsErred(" + d->key.str() + "," + d->erred_dependency.str() + ")";
  }
  return out;
}

// Records the interest on both sides, in the task's who_wants and the client's wants_what. The
// task must already exist, and the client is added first so that the lookup in clients finds it.
void wants(Builder& b, std::string_view key, std::string_view client = "c") {
  b.s->add_client(W(client));
  b.s->task(key)->who_wants.insert(W(client));
  b.s->clients.at(W(client)).wants_what.insert(K(key));
}

// Moves a task during setup and drops the recommendations and messages. Whatever the move
// recommends for other tasks, or for this one, does not happen unless the test does it itself.
void enter(Builder& b, std::string_view key, S to) {
  Out r;
  transition_into(*b.s, key, to, r.recs, r.cm, r.wm);
}

SharedBytes text(std::string_view t) { return SharedBytes::copy_of(t); }

// The last three texts are compared whole with the flattened output, so an extra message or
// recommendation fails a row just as a lacking one does.
struct Row {
  const char* name;
  std::function<void(Builder&)> setup;  // leaves "x" in the row's starting state
  S to;
  const char* end;  // end state of x, or "gone"
  const char* msgs;
  const char* recs;
  const char* events;
};

}  // namespace

TEST(SchedTransitions, PairTable) {
  // "a" is x's input, in Memory on w1 unless the row says otherwise.
  auto inputs = [](Builder& b) {
    b.worker("w1");
    b.worker("w2");
    b.task("a");
    b.in_memory("a", 8, {"w1"});
    b.task("b");  // an input still to compute
  };
  auto base = [&](Builder& b) {
    inputs(b);
    b.task("x", {"a"});
  };
  // x has one input in memory and one still Released. Entering Waiting recommends that b go to
  // Waiting too, but enter drops this, so b stays Released and x keeps waiting on it.
  auto waiting = [&](Builder& b) {
    inputs(b);
    b.task("x", {"a", "b"});
    wants(b, "x");
    enter(b, "x", S::Waiting);
  };
  // x has only the input a here, which is ready, so entering Waiting recommends Processing. That
  // is dropped by enter, and the Builder places x on w2 instead; this is why the rows expect
  // messages to w2.
  auto processing = [&](Builder& b) {
    base(b);
    wants(b, "x");
    enter(b, "x", S::Waiting);
    b.processing("x", "w2", 1.0);
  };
  // The result ends up on w2, where x was processing. The move also recommends releasing a, which
  // enter drops, so a is still in memory on w1 when the row starts.
  auto in_memory = [&](Builder& b) {
    processing(b);
    b.s->task("x")->nbytes = 5;
    enter(b, "x", S::Memory);
  };
  // A move may pass through a state in between. Memory to Waiting first gives up w2's copy and
  // logs DataFreed; a wanted x then enters Waiting and, with a still in memory, is recommended for
  // Processing. An unwanted x is forgotten at the Released stop and never reaches Waiting, hence
  // "gone". Waiting to Queued likewise gets as far as Released and stays there.
  const std::vector<Row> rows = {
      {"released to waiting, inputs ready", [&](Builder& b) { base(b); }, S::Waiting, "Waiting", "", "x=Processing", ""},
      {"released to waiting, input released",
       [&](Builder& b) {
         inputs(b);
         b.task("x", {"a", "b"});
       },
       S::Waiting, "Waiting", "", "b=Waiting", ""},
      {"released to memory has no path", [&](Builder& b) { base(b); }, S::Memory, "Released", "", "", ""},
      {"released to erred tells wanting clients",
       [&](Builder& b) {
         // The text must be on the task before the move, because the client message carries what
         // is stored there. Rows that store none expect "Erred(x,)".
         base(b);
         wants(b, "x");
         b.s->task("x")->exception = text("boom");
       },
       S::Erred, "Erred", "c:Erred(x,boom)", "", ""},
      {"waiting to released, wanted", waiting, S::Released, "Released", "", "x=Waiting", ""},
      {"waiting to released, unwanted: forgotten, input released",
       [&](Builder& b) {
         // Empties the task's own who_wants only; with no client there, x is forgotten. Its input
         // a holds data and so is recommended for release, while b, which is still Released, gets
         // no recommendation.
         waiting(b);
         b.s->task("x")->who_wants = {};
       },
       S::Released, "gone", "", "a=Released", ""},
      {"waiting to memory notifies clients", waiting, S::Memory, "Memory", "c:InMemory(x)", "", ""},
      {"waiting to erred releases unwanted inputs", waiting, S::Erred, "Erred", "c:Erred(x,)", "a=Released", ""},
      {"waiting to queued: released, then no path", waiting, S::Queued, "Released", "", "x=Waiting", ""},
      {"processing to released cancels and recomputes", processing, S::Released, "Released", "w2:Cancel(x)",
       "x=Waiting", ""},
      {"processing to memory", processing, S::Memory, "Memory", "c:InMemory(x)", "a=Released", ""},
      {"processing to erred", processing, S::Erred, "Erred", "c:Erred(x,) w2:Cancel(x)", "a=Released", ""},
      {"memory to released frees every holder", in_memory, S::Released, "Released", "w2:Free(x)", "x=Waiting",
       "DataFreed(x,w2)"},
      {"memory to waiting recomputes a wanted task", in_memory, S::Waiting, "Waiting", "w2:Free(x)",
       "x=Processing", "DataFreed(x,w2)"},
      {"memory to waiting forgets an unwanted task",
       [&](Builder& b) {
         in_memory(b);
         b.s->task("x")->who_wants = {};
       },
       S::Waiting, "gone", "w2:Free(x)", "a=Released", "DataFreed(x,w2)"},
      {"memory to erred", in_memory, S::Erred, "Erred", "c:Erred(x,) w2:Free(x)", "", "DataFreed(x,w2)"},
      {"erred to released forgets what nothing needs",
       [&](Builder& b) {
         // No client wants x, so leaving Erred forgets it. That takes the last dependent from a,
         // whose data can then be released.
         base(b);
         b.s->task("x")->exception = text("e");
         enter(b, "x", S::Erred);
       },
       S::Released, "gone", "", "a=Released", ""},
      {"noworker to released",
       [&](Builder& b) {
         // Sets the state directly, without a transition. Although c wants x, no Waiting
         // recommendation follows here, unlike the wanted row from Waiting to Released.
         base(b);
         wants(b, "x");
         b.s->set_task_state("x", S::NoWorker);
       },
       S::Released, "Released", "", "", ""},
      {"erred input on entering waiting",
       [&](Builder& b) {
         // e errs before x is added. x still enters Waiting, but the move recommends Erred for it
         // and logs which input was the cause.
         inputs(b);
         b.task("e");
         b.s->task("e")->exception = text("bad");
         enter(b, "e", S::Erred);
         b.task("x", {"a", "e"});
       },
       S::Waiting, "Waiting", "", "x=Erred", "DepsErred(x,e)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Builder b;
    row.setup(b);
    // Taken after setup, so that only events of the measured transition are compared.
    const size_t ev = b.s->events.len();
    Out r;
    transition_into(*b.s, "x", row.to, r.recs, r.cm, r.wm);
    // The lookup gives null once the task is forgotten, which the next check turns into "gone".
    const TaskState* x = b.s->task("x");
    EXPECT_EQ(x ? std::string(to_text(x->state)) : std::string("gone"), row.end);
    EXPECT_EQ(messages(r), row.msgs);
    EXPECT_EQ(recs_of(r), row.recs);
    EXPECT_EQ(events_since(*b.s, ev), row.events);
  }
}

TEST(SchedTransitions, NoPathLogsAnErrorAndChangesNothing) {
  Builder b;
  b.task("x");
  auto sink = std::make_shared<LinesSink>();
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("error"), false, sink)});
  // Measured after the task is created, so an unchanged length means the refused move logged no
  // event.
  const size_t ev = b.s->events.len();
  enter(b, "x", S::Memory);
  EXPECT_EQ(b.s->task("x")->state, S::Released);
  EXPECT_EQ(b.s->events.len(), ev);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], "ERROR velmor_core::scheduler::transitions: no transition path Released \u2192 Memory for x\n");
}

// x takes over the exception and traceback already on the move to Waiting, before it errs itself.
// The later move to Erred therefore has the inherited text to send.
TEST(SchedTransitions, ErredInputPassesItsErrorOn) {
  Builder b;
  b.task("e");
  b.s->task("e")->exception = text("bad");
  b.s->task("e")->traceback = SharedString("tb");
  enter(b, "e", S::Erred);
  b.task("x", {"e"});
  Out r;
  transition_into(*b.s, "x", S::Waiting, r.recs, r.cm, r.wm);
  EXPECT_EQ(b.s->task("x")->exception, text("bad"));
  EXPECT_EQ(b.s->task("x")->traceback->view(), "tb");
  // Erring it then tells its wanting client with the inherited text.
  wants(b, "x");
  // A second Out keeps the x=Erred recommendation and any messages of the first move out of this
  // comparison.
  Out r2;
  transition_into(*b.s, "x", S::Erred, r2.recs, r2.cm, r2.wm);
  EXPECT_EQ(messages(r2), "c:Erred(x,bad)");
}

// Releasing a, which c still wants, affects three tasks. a itself is recommended for Waiting to be
// computed again, p is running and must go back to Released, and q is only queued and can return
// to Waiting. The 4 bytes on w1 are freed, which brings its memory count back to 0.
TEST(SchedTransitions, ReleasingAnInputRoutesItsDependents) {
  Builder b;
  b.worker("w1");
  b.worker("w2");
  b.task("a");
  b.in_memory("a", 4, {"w1"});
  wants(b, "a");
  b.task("p", {"a"});
  b.task("q", {"a"});
  wants(b, "p");
  wants(b, "q");
  enter(b, "p", S::Waiting);
  enter(b, "q", S::Waiting);
  b.processing("p", "w2");
  // Only the state is set; q is not pushed into a queue, as the routing under test goes by the
  // state.
  b.s->set_task_state("q", S::Queued);
  Out r;
  transition_into(*b.s, "a", S::Released, r.recs, r.cm, r.wm);
  EXPECT_EQ(recs_of(r), "a=Waiting p=Released q=Waiting");
  EXPECT_EQ(messages(r), "w1:Free(a)");
  EXPECT_TRUE(b.s->worker("w1")->has_what.empty());
  EXPECT_EQ(b.s->worker("w1")->nbytes_in_memory, 0u);
}

// With no client and no dependents, reaching Memory at once recommends Released. The second
// transition carries that out: it frees w's copy and then removes the task.
TEST(SchedTransitions, MemoryWithNobodyWaitingIsReleasedThenForgotten) {
  Builder b;
  b.worker("w");
  b.task("x");
  enter(b, "x", S::Waiting);
  b.processing("x", "w");
  Out r;
  transition_into(*b.s, "x", S::Memory, r.recs, r.cm, r.wm);
  EXPECT_EQ(recs_of(r), "x=Released");
  EXPECT_TRUE(b.s->worker("w")->processing.empty());
  Out r2;
  transition_into(*b.s, "x", S::Released, r2.recs, r2.cm, r2.wm);
  EXPECT_EQ(b.s->task("x"), nullptr);
  EXPECT_EQ(messages(r2), "w:Free(x)");
  // The prefix entry outlives its last task, so its counters can still be read after x is gone.
  const auto& p = b.s->prefixes[b.s->prefix_ids.at(W(key_split("x")))];
  EXPECT_EQ(p.state_counts[static_cast<size_t>(S::Forgotten)], 1u);
  EXPECT_EQ(p.state_counts[static_cast<size_t>(S::Memory)], 0u);
  // It finished before it was forgotten: no longer held, still counted among the finished.
  EXPECT_EQ(p.finished, 0u);
  EXPECT_EQ(p.finished_forgotten, 1u);
  EXPECT_EQ(b.s->n_tasks->load(), 0u);
}

// Forgetting top leaves r without dependents. r holds no data, so it is forgotten in the same
// call, and then r2 for the same reason. m has a copy on w and cannot simply be dropped, so it is
// kept and recommended for Released.
TEST(SchedTransitions, ForgettingWalksDownTheGraph) {
  // r (Released) <- m (Memory) ; r2 (Released) <- r ; top depends on r and m.
  Builder b;
  b.worker("w");
  b.task("r2");
  b.task("r", {"r2"});
  b.task("m");
  b.in_memory("m", 1, {"w"});
  b.task("top", {"r", "m"});
  Out r;
  forget_task(*b.s, "top", r.recs, r.wm);
  EXPECT_EQ(b.s->task("top"), nullptr);
  EXPECT_EQ(b.s->task("r"), nullptr);
  EXPECT_EQ(b.s->task("r2"), nullptr);
  ASSERT_NE(b.s->task("m"), nullptr);
  EXPECT_TRUE(b.s->task("m")->dependents.empty());
  EXPECT_EQ(recs_of(r), "m=Released");
}

namespace {
// Thread entry point. The key must be the last one the chain loop creates, since forgetting starts
// at the end without dependents and works back to c-0.
void* forget_chain_tip(void* arg) {
  auto* b = static_cast<Builder*>(arg);
  Out r;
  forget_task(*b->s, "c-19999", r.recs, r.wm);
  return nullptr;
}
}  // namespace

// A 256 KiB stack shared by 20000 tasks leaves about 13 bytes for each, too little for a nested
// call per task. The walk down the chain must therefore not recurse.
TEST(SchedTransitions, LongReleasedChainIsForgottenOnASmallStack) {
  Builder b;
  b.task("c-0");
  for (int i = 1; i < 20000; ++i) {
    b.task("c-" + std::to_string(i), {std::string_view("c-" + std::to_string(i - 1))});
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, &attr, forget_chain_tip, &b), 0);
  // The thread changes b, so it has to end before the checks below read the state.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(b.s->tasks.empty());
  EXPECT_EQ(b.s->n_tasks->load(), 0u);
}

TEST(SchedTransitions, InputReadyForAssignedDependentIsSentAndUnblocks) {
  Builder b;
  b.worker("w1");
  b.worker("w2");
  b.task("a");
  b.task("x", {"a"});
  wants(b, "x");
  enter(b, "x", S::Waiting);
  b.processing("x", "w2");
  // Set by hand to match the state: w2 has one processing task, x, with something left in
  // waiting_on. When a arrives the transition must bring the count back to 0.
  b.s->worker("w2")->processing_unrunnable = 1;
  enter(b, "a", S::Waiting);
  b.processing("a", "w1");
  b.s->task("a")->nbytes = 3;
  Out r;
  // a finishes on w1 while x is already assigned to w2, so w1 is told to send its copy there and
  // the transfer is recorded. c wants x, not a, and gets no message.
  transition_into(*b.s, "a", S::Memory, r.recs, r.cm, r.wm);
  EXPECT_EQ(messages(r), "w1:Send(a->w2)");
  EXPECT_TRUE(b.s->task("x")->waiting_on.empty());
  EXPECT_EQ(b.s->worker("w2")->processing_unrunnable, 0u);
  EXPECT_TRUE(b.s->pending_transfers.contains(KeyPair{K("a"), W("w2")}));
  EXPECT_EQ(b.s->worker("w1")->nbytes_in_memory, 3u);
}

TEST(SchedTransitionsDeathTest, PropagatingAnAbsentTaskIsFatal) {
  Builder b;
  Recommendations recs;
  ClientMessages cm;
  EXPECT_DEATH(propagate_error(*b.s, "nope", recs, cm), "nope");
}

TEST(SchedTransitions, ReleasingARunningTaskKeepsCopiesOthersOnItsWorkerNeed) {
  // x and y both run on w2 and read a from w1; cancelling x keeps a's copy for y, while
  // cancelling y afterwards retires it.
  Builder b;
  b.worker("w1");
  b.worker("w2");
  b.task("a");
  b.in_memory("a", 4, {"w1"});
  b.task("x", {"a"});
  b.task("y", {"a"});
  for (auto k : {"x", "y"}) {
    wants(b, k);
    enter(b, k, S::Waiting);
    b.processing(k, "w2");
  }
  WorkerMessages sends;
  // One transfer of a to w2 serves both tasks, though it is issued on behalf of x. It must survive
  // the release of x and go away with y, the last task on w2 that reads a.
  issue_or_defer_send(*b.s, W("w1"), K("a"), 4, W("w2"), K("x"), W("x"), W("g"), sends);
  ASSERT_TRUE(b.s->pending_transfers.contains(KeyPair{K("a"), W("w2")}));
  enter(b, "x", S::Released);
  EXPECT_TRUE(b.s->pending_transfers.contains(KeyPair{K("a"), W("w2")}));
  enter(b, "y", S::Released);
  EXPECT_FALSE(b.s->pending_transfers.contains(KeyPair{K("a"), W("w2")}));
  EXPECT_EQ(b.s->worker("w2")->pending_incoming_count, 0u);
  EXPECT_EQ(b.s->n_processing, 0u);
}

TEST(SchedTransitionsDeathTest, DetailedMetricsTimeProcessingToMemory) {
  // The switch is read once per process: run in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Must be set before EXPECT_EXIT: in the threadsafe style the child runs the test binary anew
  // and inherits the environment.
  setenv("VELMOR_DETAILED_METRICS", "1", 1);
  EXPECT_EXIT(
      {
        Builder b;
        b.worker("w");
        b.task("x");
        enter(b, "x", S::Waiting);
        b.processing("x", "w");
        const uint64_t before = transition_metrics().processing_memory.count.load();
        enter(b, "x", S::Memory);
        std::exit(transition_metrics().processing_memory.count.load() == before + 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Keeps the setting from reaching tests that run later in this process.
  unsetenv("VELMOR_DETAILED_METRICS");
}

}  // namespace sched_transitions_test
