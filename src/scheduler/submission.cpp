// Expression submission: one task per SubmitExpression, answered exactly once.
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/ingest.hpp"
#include "core/scheduler/memory.hpp"
#include "core/spans.hpp"
#include "scheduler/expansion_phases.hpp"
#include "scheduler/submission.hpp"

namespace velmor_scheduler {

namespace tc = velmor_core::to_client;
namespace sch = velmor_core::scheduler;
using velmor_core::ClientMessage;

namespace {


velmor_core::Bytes text_bytes(std::string_view s) { return velmor_core::Bytes(s.begin(), s.end()); }

// Whether the awaiting code runs inside its loop's run: false while the loop is being torn
// down (its pending tasks are destroyed without running).
bool loop_running_here(const rt::Executor& ex) {
  // Yields null when the executor wraps something other than a plain io_context executor; the
  // function then answers true and the guard acts as if its loop were running.
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return io->running_in_this_thread();
  return true;
}

// Builds a message map with one entry, the client's, holding one SubmissionFailed. The fallback
// flag goes to the client unchanged: true for a missing expander or a fingerprint mismatch, false
// for the internal error, and the expander's own verdict when the expansion failed.
ClientMessages failure_message(const TaskKey& client, uint64_t submission_id, std::string_view text,
                               bool fallback) {
  ClientMessages out;
  out[client].push_back(ClientMessage(tc::SubmissionFailed{submission_id, text_bytes(text), fallback}));
  return out;
}

// The answer guard of one submission: clears the client's scheduler-made phase when it goes,
// and answers the internal-error failure if the task never answered.
class AckOnDrop {
 public:
  AckOnDrop(TaskKey client, SharedState state, std::shared_ptr<PeerSenders> senders,
            std::shared_ptr<ConnectionManager> cm, uint64_t submission_id, rt::Executor ex)
      : client_(std::move(client)),
        state_(std::move(state)),
        senders_(std::move(senders)),
        cm_(std::move(cm)),
        submission_id_(submission_id),
        ex_(std::move(ex)) {}
  // Each copy would carry its own armed flag, so a copied guard could queue a second failure for
  // the same submission.
  AckOnDrop(const AckOnDrop&) = delete;
  AckOnDrop& operator=(const AckOnDrop&) = delete;

  // Runs on every way out of the task: normal return, exception, or destruction while suspended.
  // The phase is cleared whether or not an answer was queued; only the failure message depends on
  // the armed flag.
  ~AckOnDrop() {
    // A loop being destroyed runs nothing any more: whatever would be queued now could never
    // be sent, and the senders it would start could not run.
    if (!loop_running_here(ex_)) return;
    {
      // The inner scope ends this borrow before queue_messages is called below.
      auto s = state_->borrow();
      auto it = s->active_client_phases.find(client_);
      if (it != s->active_client_phases.end()) {
        // Only a phase tagged source=scheduler is removed. An entry without that pair was not made
        // for the expansion and stays in the map.
        bool ours = false;
        for (const auto& [k, v] : it->second.metadata) {
          if (k == "source" && v == "scheduler") {
            ours = true;
            break;
          }
        }
        if (ours) s->active_client_phases.erase(it);
      }
    }
    if (armed) {
      queue_messages(*senders_, *cm_, failure_message(client_, submission_id_, kSubmissionInternalError, false), {});
    }
  }

  // Set to false once an answer is queued, or when the submission is dropped on purpose. Left
  // true, it makes the destructor send the internal-error failure.
  bool armed = true;

 private:
  TaskKey client_;
  SharedState state_;
  std::shared_ptr<PeerSenders> senders_;
  std::shared_ptr<ConnectionManager> cm_;
  uint64_t submission_id_;
  rt::Executor ex_;
};

// Keeps one phase per client: a new report replaces the previous one and restarts its start time,
// so the entry shows when the latest phase was recorded, not when the expansion began.
void record_phase(StateCell& cell, const TaskKey& client, std::string name, PhaseAttributes attributes) {
  auto s = cell.borrow();
  sch::ActiveClientPhase phase;
  phase.name = std::move(name);
  phase.metadata = std::move(attributes);
  phase.trace_id = 0;
  phase.start_ns = velmor_core::spans::now_ns();
  s->active_client_phases.insert_or_assign(client, std::move(phase));
}

// Coordinates, ingestion and the memory report; the client's messages end with
// SubmissionIngested.
StepMessages ingest_expansion(StateCell& cell, const TaskKey& client, uint64_t submission_id, ExpansionOutput out) {
  StepMessages msgs;
  {
    auto s = cell.borrow();
    if (!out.task_coords.empty()) {
      // The coordinate map is created by the first expansion that brings coordinates and stays
      // unset until then. Later expansions add to it, and a key that is already there takes the
      // newer coordinates.
      if (!s->task_coords) {
        s->task_coords.emplace();
        s->task_coords->reserve(out.task_coords.size());
      }
      for (auto& [key, coords] : out.task_coords) s->task_coords->insert_or_assign(key, std::move(coords));
    }
    sch::GroupAssignment assignment;
    // The assignment holds pointers into `out`, not copies, so `out` must outlive ingest_graph and
    // these four members must not be moved from. Only the tasks and the output keys are moved into
    // the call.
    assignment.form = sch::GroupAssignment::PerTask{&out.task_groups, &out.group_metadata, &out.group_links,
                                                    &out.group_generations};
    msgs = s->ingest_graph(std::move(out.tasks), std::move(out.output_keys), client, assignment);
  }
  {
    // A fresh borrow, taken after the first has ended, so the report sees the state with the new
    // tasks already ingested.
    auto s = cell.borrow();
    sch::maybe_log_memory_report(*s);
  }
  // Appended after whatever ingest_graph produced for this client, which keeps the confirmation
  // last in the client's list.
  msgs.first[client].push_back(ClientMessage(tc::SubmissionIngested{submission_id}));
  return msgs;
}

}  // namespace

velmor_core::OutputKeyFingerprint fingerprint_output_keys(std::span<const velmor_core::SharedString> keys) {
  return velmor_core::output_key_fingerprint(keys);
}

std::string fingerprint_debug(const velmor_core::OutputKeyFingerprint& f) {
  // Doubled braces print as single ones: a count of 2 and a digest of 7 give "OutputKeyFingerprint
  // { count: 2, digest: 7 }".
  return fmt::format("OutputKeyFingerprint {{ count: {}, digest: {} }}", f.count, f.digest);
}

rt::Task<void> expression_submission_task(Submission sub, SubmissionContext ctx) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Built before the first wait that depends on the expansion, so a task cancelled while the
  // expander runs still answers through the guard.
  AckOnDrop guard(sub.client, ctx.state, ctx.peer_senders, ctx.connection_manager, sub.submission_id, ex);
  // The connection the submission came on: an expansion that outlives it is not ingested.
  const std::shared_ptr<velmor_comm::Comm> origin = ctx.connection_manager->connection(sub.client.view());

  // A missing expander and a failed expansion both fill `failure` and share the logging and answer
  // near the end. The fingerprint mismatch writes `answer` directly, because it has its own log
  // line.
  std::optional<ExpansionError> failure;
  StepMessages answer;
  if (!ctx.expander) {
    failure = ExpansionError{std::string(kNoExpanderMessage), true};
  } else {
    auto [phase_tx, phase_rx] = rt::make_queue<PhaseReport>();
    // The sink captures the shared state and the client key by value, so it stays usable without
    // reference to this coroutine's frame.
    PhaseSink sink = [state = ctx.state, client = sub.client](std::string name, PhaseAttributes attributes) {
      record_phase(*state, client, std::move(name), std::move(attributes));
    };
    // Spawned before the expander is started, so phases can be recorded while the expansion is
    // still running.
    rt::OneshotReceiver<bool> forwarded = spawn_phase_forwarder(ex, std::move(phase_rx), std::move(sink));
    PhaseReporter reporter = make_phase_reporter(std::move(phase_tx));
    auto expand = run_expander(*ctx.pool, ctx.expander, sub.expr, std::move(reporter));
    ExpansionResult result = co_await std::move(expand);
    // The last phase is recorded before the guard clears the client's phase.
    auto drained = forwarded.recv();
    co_await std::move(drained);

    if (!result.ok()) {
      failure = std::move(result).error();
    } else {
      ExpansionOutput out = std::move(result).value();
      VELMOR_DEBUG("scheduling", fmt::format("SubmitExpression: expanded to {} tasks, {} keys from {}",
                                             out.tasks.size(), out.output_keys.size(), velmor_base::escape_line(sub.client.view())));
      // The check compares the connection object saved at the start, not just the client key, and
      // a submission that had no connection at the start is dropped too. Nothing is awaited
      // between here and the ingest, so the task does not suspend after the check.
      if (!origin || !ctx.connection_manager->is_current(sub.client.view(), origin.get())) {
        VELMOR_DEBUG("scheduling", fmt::format("SubmitExpression from {} discarded: the client disconnected "
                                               "while it was expanding",
                                               velmor_base::escape_line(sub.client.view())));
        // This path sends no answer, as the connection that asked is gone. The guard still clears
        // the client's phase.
        guard.armed = false;
        co_return;
      }
      // Computed from the keys the expansion really produced, and before `out` is moved into the
      // ingest below. On a mismatch nothing is ingested, so the state holds no tasks the client
      // did not ask for.
      const auto derived = fingerprint_output_keys(out.output_keys);
      if (derived != sub.output_key_fingerprint) {
        const std::string text = fmt::format(
            "expression output-key fingerprint mismatch: client requested {}, scheduler derived {}; falling back",
            fingerprint_debug(sub.output_key_fingerprint), fingerprint_debug(derived));
        VELMOR_WARN("scheduling", fmt::format("SubmitExpression from {} failed: {}", velmor_base::escape_line(sub.client.view()), text));
        answer.first = failure_message(sub.client, sub.submission_id, text, true);
      } else {
        answer = ingest_expansion(*ctx.state, sub.client, sub.submission_id, std::move(out));
      }
    }
  }
  if (failure) {
    VELMOR_WARN("scheduling", fmt::format("SubmitExpression from {} failed (recoverable={}): {}",
                                          velmor_base::escape_line(sub.client.view()), failure->recoverable, velmor_base::escape_line(failure->message)));
    answer.first = failure_message(sub.client, sub.submission_id, failure->message, failure->recoverable);
  }
  queue_messages(*ctx.peer_senders, *ctx.connection_manager, std::move(answer));
  // Disarmed only after the answer is queued. If ingesting or queueing throws, the guard is still
  // armed and sends the internal-error failure instead.
  guard.armed = false;
}

}  // namespace velmor_scheduler
