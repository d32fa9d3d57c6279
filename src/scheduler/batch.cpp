// Intake of the scheduler: coalescing of a chunk, dispatch into the state machine under one
// borrow with per-kind timing, and everything a batch leaves behind (submission tasks, query
// replies, one hand-over to the senders).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/ingest.hpp"
#include "core/scheduler/memory.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduler/submission.hpp"
#include "scheduler/summary.hpp"

namespace velmor_scheduler {

namespace ts = velmor_core::to_scheduler;
namespace qr = velmor_core::query_response;
namespace tb = velmor_core::timing_buckets;
namespace sch = velmor_core::scheduler;
using velmor_core::DataForClientSpec;
using velmor_core::SchedulerMessage;
using velmor_core::TaskFinishedSpec;

namespace {


Message to_sched(SchedulerMessage m) { return Message::to_scheduler(std::move(m)); }

// At most one pending group at a time; every step flushes the groups it does not extend.
class Coalescer {
 public:
  // Coalescing never lengthens a chunk, since each emitted group stems from at least one input
  // message, so this one reservation is enough.
  explicit Coalescer(size_t n) { out_.reserve(n); }

  // Sorts one message into the pending group of its kind, or passes it through as a barrier after
  // flushing everything. Finished tasks from A, B, A followed by a Heartbeat come out as
  // TasksFinished(A, both), TasksFinished(B), Heartbeat. Order between kinds and within one worker
  // is kept; order between different workers inside the table is not.
  void add(Message m) {
    auto* to = std::get_if<Message::ToScheduler>(&m);
    if (!to) {
      flush_all();
      out_.push_back(std::move(m));
      return;
    }
    SchedulerMessage& sm = to->msg;
    if (auto* f = std::get_if<ts::TaskFinished>(&sm)) {
      // The groups of other kinds go out first, so what arrived before this task also leaves
      // before it. The finished table itself stays open, because this message extends it.
      flush_for_client();
      flush_received();
      TaskFinishedSpec spec;
      spec.key = std::move(f->key);
      spec.nbytes = f->nbytes;
      spec.trace_ctx = f->trace_ctx;
      spec.thread_id = f->thread_id;
      spec.startstops = std::move(f->startstops);
      spec.released_keys = std::move(f->released_keys);
      entry(f->worker).push_back(std::move(spec));
    } else if (auto* fs = std::get_if<ts::TasksFinished>(&sm)) {
      flush_for_client();
      flush_received();
      auto& list = entry(fs->worker);
      // With nothing pending for the worker the whole vector is taken over; otherwise the items
      // are appended in arrival order. An empty list still leaves a table entry, so its
      // TasksFinished is emitted all the same.
      if (list.empty()) {
        list = std::move(fs->tasks);
      } else {
        for (auto& t : fs->tasks) list.push_back(std::move(t));
      }
    } else if (auto* d = std::get_if<ts::DataForClient>(&sm)) {
      flush_finished_table();
      flush_received();
      DataForClientSpec spec;
      spec.key = std::move(d->key);
      spec.value = std::move(d->value);
      spec.client = std::move(d->client);
      // A single item gets freshly generated trace and span ids here, while items that arrive
      // already grouped keep the context they carry.
      spec.trace_ctx.trace_id = velmor_core::spans::new_trace_id();
      spec.trace_ctx.span_id = velmor_core::spans::new_span_id();
      for_client_.push_back(std::move(spec));
    } else if (auto* ds = std::get_if<ts::DataForClients>(&sm)) {
      flush_finished_table();
      flush_received();
      // An empty list adds nothing, so a DataForClients without items disappears from the output.
      for (auto& item : ds->data) for_client_.push_back(std::move(item));
    } else if (auto* r = std::get_if<ts::DataReceived>(&sm)) {
      flush_finished_table();
      flush_for_client();
      // Only a direct run with the same from_worker and worker is joined. For pairs P, Q, P three
      // messages result, because the first P was flushed when Q arrived. Keys are appended without
      // removing duplicates.
      if (received_ && received_->from_worker == r->from_worker && received_->worker == r->worker) {
        for (auto& k : r->keys) received_->keys.push_back(std::move(k));
      } else {
        flush_received();
        received_ = std::move(*r);
      }
    } else {
      flush_all();
      out_.push_back(std::move(m));
    }
  }

  // Must be the last call: it flushes the group still pending, which would otherwise be lost, and
  // moves the output away.
  std::vector<Message> finish() {
    flush_all();
    return std::move(out_);
  }

 private:
  // Finds the worker's list or appends an empty one, so workers keep the order of their first
  // appearance. The reference points into finished_ and may dangle after the next call that adds a
  // worker; use it at once.
  std::vector<TaskFinishedSpec>& entry(const TaskKey& worker) {
    // A chunk names few workers: a linear search beats hashing here.
    for (auto& [w, list] : finished_) {
      if (w == worker) return list;
    }
    finished_.emplace_back(worker, std::vector<TaskFinishedSpec>{});
    return finished_.back().second;
  }

  // Emits one TasksFinished per worker of the table and empties it.
  void flush_finished_table() {
    for (auto& [w, list] : finished_) {
      ts::TasksFinished m;
      m.worker = std::move(w);
      m.tasks = std::move(list);
      out_.push_back(to_sched(SchedulerMessage(std::move(m))));
    }
    finished_.clear();
  }
  void flush_for_client() {
    // Without this check each flush would emit a DataForClients with no items.
    if (for_client_.empty()) return;
    ts::DataForClients m;
    m.data = std::move(for_client_);
    // A moved-from vector has no specified content; clearing it makes the next group start empty.
    for_client_.clear();
    out_.push_back(to_sched(SchedulerMessage(std::move(m))));
  }
  void flush_received() {
    if (!received_) return;
    out_.push_back(to_sched(SchedulerMessage(std::move(*received_))));
    // Moving the value out leaves the optional engaged, so without the reset the next flush would
    // emit a hollow message.
    received_.reset();
  }
  // At most one of the three holds anything at this point, so the order of these calls does not
  // affect the output.
  void flush_all() {
    flush_finished_table();
    flush_for_client();
    flush_received();
  }

  std::vector<Message> out_;
  std::vector<std::pair<TaskKey, std::vector<TaskFinishedSpec>>> finished_;
  std::vector<DataForClientSpec> for_client_;
  std::optional<ts::DataReceived> received_;
};

// Appends the lists of `map` to those of `acc` peer by peer, older messages first. Merging {a:
// [2], b: [3]} into {a: [1]} gives {a: [1, 2], b: [3]}. An empty accumulator takes the whole map
// over, and a peer without messages takes the whole list.
template <typename Map>
void merge_into(Map& acc, Map map) {
  if (acc.empty()) {
    acc = std::move(map);
    return;
  }
  for (auto& [peer, list] : map) {
    auto& dst = acc[peer];
    if (dst.empty()) {
      dst = std::move(list);
    } else {
      dst.insert(dst.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
  }
}

// Collects the outgoing messages of all steps of a batch, so that they are handed over once, after
// the state is released.
struct Accumulators {
  WorkerMessages worker;
  ClientMessages client;

  void merge(MessageEffects fx) {
    merge_msgs(client, std::move(fx.client_messages));
    merge_msgs(worker, std::move(fx.worker_messages));
  }
  // In a StepMessages pair the client messages come first and the worker messages second.
  void merge(StepMessages step) {
    merge_msgs(client, std::move(step.first));
    merge_msgs(worker, std::move(step.second));
  }
};

// The four state counts, summed over the per-prefix records.
struct StateCounts {
  uint64_t waiting = 0;
  uint64_t processing = 0;
};

// Walks the prefixes, not the tasks, so the cost grows with the number of prefixes.
StateCounts waiting_and_processing(const SchedulerState& s) {
  StateCounts c;
  for (const auto& p : s.prefixes) {
    c.waiting += p.state_counts[static_cast<size_t>(velmor_core::SchedulerTaskState::Waiting)];
    c.processing += p.state_counts[static_cast<size_t>(velmor_core::SchedulerTaskState::Processing)];
  }
  return c;
}

// Fills the fields that log and span replies have in common; the caller moves the payload over
// afterwards. The worker name is moved out of `r`, so anything that still needs it, such as a log
// line, must come before this call.
template <typename Reply, typename Response>
Reply fanout_reply(Response& r) {
  Reply out;
  out.query_id = r.query_id;
  out.worker = std::move(r.worker);
  out.total_in_buffer = r.total_in_buffer;
  return out;
}

// Parameters are taken by value because a coroutine keeps them in its frame, where references
// could outlive their targets. The body never suspends, so a batch runs through in one go.
rt::Task<void> run_batch(std::shared_ptr<const BatchContext> ctx, TaskKey peer, std::vector<Message> chunk,
                         std::shared_ptr<ConnectionManager> cm) {
  handle_message_batch(*ctx, peer, std::move(chunk), cm);
  co_return;
}

}  // namespace

std::vector<Message> batch_inbound_scheduler_messages(std::vector<Message> messages) {
  Coalescer c(messages.size());
  for (auto& m : messages) c.add(std::move(m));
  return c.finish();
}

void merge_msgs(WorkerMessages& acc, WorkerMessages map) { merge_into(acc, std::move(map)); }
void merge_msgs(ClientMessages& acc, ClientMessages map) { merge_into(acc, std::move(map)); }

// Answers the four queries by appending to `replies` and returns no effects for them; every other
// scheduler message goes on to the state machine. The caller must hold the borrow of `state` and
// send the replies itself.
MessageEffects handle_message_inner(SchedulerState& state, std::string_view peer_id, Message message,
                                    std::vector<Message>& replies) {
  auto* to = std::get_if<Message::ToScheduler>(&message);
  if (!to) {
    VELMOR_WARN("lifecycle", fmt::format("Scheduler received non-scheduler message from {}", velmor_base::escape_line(peer_id)));
    return {};
  }
  SchedulerMessage& sm = to->msg;
  if (auto* q = std::get_if<ts::QueryTaskState>(&sm)) {
    qr::TaskState r;
    r.query_id = q->query_id;
    // For an unknown key the state field keeps its default. The lookup has to precede the move of
    // the key below.
    if (const auto* t = state.task(q->key)) r.state = std::string(task_state_name(t->state));
    r.key = std::move(q->key);
    replies.push_back(Message::query_response(velmor_core::SchedulerQueryResponse(std::move(r))));
    return {};
  }
  if (auto* q = std::get_if<ts::QueryAllTaskStates>(&sm)) {
    qr::AllTaskStates r;
    r.query_id = q->query_id;
    r.states.reserve(state.tasks.size());
    for (const auto& [key, t] : state.tasks) r.states.emplace_back(key, std::string(task_state_name(t->state)));
    replies.push_back(Message::query_response(velmor_core::SchedulerQueryResponse(std::move(r))));
    return {};
  }
  if (auto* q = std::get_if<ts::QueryDumpState>(&sm)) {
    qr::DumpState r;
    r.query_id = q->query_id;
    r.dump = dump_state_text(state);
    replies.push_back(Message::query_response(velmor_core::SchedulerQueryResponse(std::move(r))));
    return {};
  }
  if (auto* q = std::get_if<ts::QuerySchedulerState>(&sm)) {
    qr::SchedulerState r;
    r.query_id = q->query_id;
    r.state = scheduler_state_info(state, q->keys, q->include_tasks, q->include_workers, sch::Clock::now());
    replies.push_back(Message::query_response(velmor_core::SchedulerQueryResponse(std::move(r))));
    return {};
  }
  // Registrations are only logged here and then fall through to the state machine. Logging comes
  // first because the message is moved into that call.
  if (auto* w = std::get_if<ts::RegisterWorker>(&sm)) {
    VELMOR_INFO("lifecycle",
                fmt::format("Worker {} registered (conn: {})", velmor_base::escape_line(w->address.view()), velmor_base::escape_line(peer_id)));
  } else if (auto* c = std::get_if<ts::RegisterClient>(&sm)) {
    VELMOR_INFO("lifecycle", fmt::format("Client {} registered (conn: {})", velmor_base::escape_line(c->client.view()), velmor_base::escape_line(peer_id)));
  }
  return handle_scheduler_message(state, std::move(sm), peer_id);
}

// Refreshes the counters and returns true only when no task is waiting, processing or queued; a
// state without tasks passes as well. The aggregate metrics are updated only in that case.
bool refresh_counts_and_check_completion(const SchedulerState& state) {
  {
    tb::BucketTimer timer(tb::BucketId::Metrics);
    tb::refresh_state_counts(state);
  }
  const StateCounts c = waiting_and_processing(state);
  if (c.waiting != 0 || c.processing != 0 || !state.queued.empty()) return false;
  tb::update_aggregate_metrics(state);
  return true;
}

void handle_message_batch(const BatchContext& ctx, const TaskKey& peer_id, std::vector<Message> messages,
                          const std::shared_ptr<ConnectionManager>& cm) {
  std::vector<Message> coalesced = batch_inbound_scheduler_messages(std::move(messages));
  Accumulators acc;
  bool worked_off = false;
  std::vector<Submission> submissions;
  std::vector<Message> replies;
  // Taken after coalescing, so the Busy time covers the borrow, the dispatch and the expiry, but
  // neither the coalescing nor the sending.
  const auto busy_start = std::chrono::steady_clock::now();
  {
    // The borrow lasts to the end of this block. Spawning tasks, sending replies and queueing
    // messages all wait until it is released.
    auto state = ctx.state->borrow();
    SchedulerState& s = *state;
    for (auto& m : coalesced) {
      // Each message gets a fresh pinned time; the pin is lifted after the loop, before expiry
      // runs.
      s.events.pin_now(std::chrono::steady_clock::now());
      auto* to = std::get_if<Message::ToScheduler>(&m);
      if (!to) {
        tb::BucketTimer timer(tb::BucketId::Other);
        acc.merge(handle_message_inner(s, peer_id.view(), std::move(m), replies));
        continue;
      }
      SchedulerMessage& sm = to->msg;
      // This stands outside the branch chain below: the sender is dropped first, and the message
      // still reaches the state machine through the last branch.
      if (auto* pd = std::get_if<ts::PeerDisconnected>(&sm)) ctx.peer_senders->remove(pd->peer_id);

      if (auto* g = std::get_if<ts::UpdateGraph>(&sm)) {
        VELMOR_DEBUG("scheduling", fmt::format("UpdateGraph: {} tasks, {} keys from {}", g->tasks.size(),
                                               g->keys.size(), velmor_base::escape_line(g->client.view())));
        // Worked out before the call below, which moves the tasks and keys out of the message.
        const auto assignment = sch::GroupAssignment::for_update_graph(g->group, g->group_metadata, g->graph_generation);
        acc.merge(s.ingest_graph(std::move(g->tasks), std::move(g->keys), g->client, assignment));
        sch::maybe_log_memory_report(s);
      } else if (auto* e = std::get_if<ts::SubmitExpression>(&sm)) {
        // Only collected here; the task is spawned once the borrow has ended.
        submissions.push_back(Submission{std::move(e->expr), e->output_key_fingerprint, e->submission_id,
                                         std::move(e->client)});
      } else if (auto* f = std::get_if<ts::TasksFinished>(&sm)) {
        VELMOR_DEBUG("scheduling",
                     fmt::format("TasksFinished: {} tasks from {}", f->tasks.size(), velmor_base::escape_line(f->worker.view())));
        acc.merge(handle_scheduler_message(s, std::move(sm), peer_id.view()));
        // `|=` does not short-circuit, so the counts are refreshed after each TasksFinished even
        // when the flag is already set. The flag also sticks: if a later UpdateGraph in the same
        // chunk brings new work, the report is still requested.
        worked_off |= refresh_counts_and_check_completion(s);
      } else if (auto* d = std::get_if<ts::DataForClients>(&sm)) {
        tb::BucketTimer timer(tb::BucketId::Other);
        VELMOR_DEBUG("scheduling", fmt::format("DataForClients: {} items", d->data.size()));
        acc.merge(handle_scheduler_message(s, std::move(sm), peer_id.view()));
      } else if (auto* r = std::get_if<ts::ClientReleasesKeys>(&sm)) {
        tb::BucketTimer timer(tb::BucketId::Release);
        acc.merge(s.handle_client_releases_keys(std::move(r->keys), r->client));
      } else if (std::holds_alternative<ts::QueryTaskState>(sm) || std::holds_alternative<ts::QueryAllTaskStates>(sm) ||
                 std::holds_alternative<ts::QueryDumpState>(sm) ||
                 std::holds_alternative<ts::QuerySchedulerState>(sm)) {
        tb::BucketTimer timer(tb::BucketId::Query);
        acc.merge(handle_message_inner(s, peer_id.view(), std::move(m), replies));
      } else if (auto* lr = std::get_if<ts::LogsResponse>(&sm)) {
        tb::BucketTimer timer(tb::BucketId::Observability);
        VELMOR_DEBUG("velmor_scheduler", fmt::format("Received LogsResponse from {} with {} logs",
                                                     velmor_base::escape_line(lr->worker.view()), lr->logs.size()));
        // Replies to spill log queries are consumed by the scheduler state; the others are
        // delivered to the fan-out query they belong to.
        if (sch::is_spill_log_query(lr->query_id)) {
          s.handle_spill_log_reply(peer_id.view(), lr->logs);
        } else {
          auto reply = fanout_reply<LogsFanoutReply>(*lr);
          reply.logs = std::move(lr->logs);
          deliver_fanout_reply(*ctx.log_queries, std::move(reply));
        }
      } else if (auto* sr = std::get_if<ts::SpansResponse>(&sm)) {
        tb::BucketTimer timer(tb::BucketId::Observability);
        VELMOR_DEBUG("velmor_scheduler", fmt::format("Received SpansResponse from {} with {} spans",
                                                     velmor_base::escape_line(sr->worker.view()), sr->spans.size()));
        auto reply = fanout_reply<SpansFanoutReply>(*sr);
        reply.spans = std::move(sr->spans);
        deliver_fanout_reply(*ctx.span_queries, std::move(reply));
      } else if (std::holds_alternative<ts::Heartbeat>(sm)) {
        tb::BucketTimer timer(tb::BucketId::Heartbeat);
        acc.merge(handle_message_inner(s, peer_id.view(), std::move(m), replies));
      } else if (std::holds_alternative<ts::ClientTelemetry>(sm)) {
        tb::BucketTimer timer(tb::BucketId::ClientTelemetry);
        acc.merge(handle_message_inner(s, peer_id.view(), std::move(m), replies));
      } else {
        tb::BucketTimer timer(tb::BucketId::Other);
        acc.merge(handle_message_inner(s, peer_id.view(), std::move(m), replies));
      }
    }
    s.events.pin_now(std::nullopt);
    // Expiry needs the borrowed state, so it runs inside the block, and its messages join the same
    // hand-over as those of the batch.
    acc.merge(ctx.state->expire_on(s));
  }
  // Recorded once per batch, even when the chunk was empty.
  tb::bucket(tb::BucketId::Busy).add_between(busy_start, std::chrono::steady_clock::now());

  for (auto& sub : submissions) {
    SubmissionContext sctx{ctx.state, ctx.peer_senders, cm, ctx.expander, ctx.tasks->pool};
    ctx.tasks->tasks.spawn(expression_submission_task(std::move(sub), std::move(sctx)));
  }
  if (!replies.empty()) {
    // Replies go to the connection the batch came from. If it is gone they are dropped, while the
    // effects of the batch are still sent below.
    if (auto conn = cm->connection(peer_id.view())) {
      for (auto& reply : replies) ctx.tasks->tasks.spawn(send_query_reply(std::move(reply), conn, peer_id));
    }
  }
  // With nothing to send, no QueueOutbound time is recorded.
  if (!acc.worker.empty() || !acc.client.empty()) {
    tb::BucketTimer timer(tb::BucketId::QueueOutbound);
    queue_messages(*ctx.peer_senders, *cm, std::move(acc.client), std::move(acc.worker));
  }
  // Printed once the results are on their way and the state is free: a waiting client need not
  // wait for standard error as well.
  if (worked_off) summary::maybe_print_completion_report();
}

// The context is built once and shared by all calls of the handler, which captures it instead of
// `this`.
velmor_comm::BatchHandler Scheduler::create_batch_handler() const {
  auto ctx = std::make_shared<const BatchContext>(batch_context());
  return [ctx](TaskKey peer, std::vector<Message> chunk, std::shared_ptr<ConnectionManager> cm) {
    return run_batch(ctx, std::move(peer), std::move(chunk), std::move(cm));
  };
}

// The values are matched by position, so their order must follow that of BatchContext.
BatchContext Scheduler::batch_context() const {
  return BatchContext{state, peer_senders, log_queries, span_queries, expander, tasks};
}

}  // namespace velmor_scheduler
