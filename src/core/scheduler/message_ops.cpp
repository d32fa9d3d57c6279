// State operations behind the messages that only the scheduler's dispatcher applies: a
// client asking for values, a task that raised, the cluster restart and the workers'
// answers to it, heartbeats, client telemetry, and the end of a peer's connection.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "core/messages.hpp"
#include "core/scheduler/handlers/common.hpp"
#include "core/scheduler/transitions.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"

namespace velmor_core::scheduler {

using S = SchedulerTaskState;

namespace {

// What a lost worker sends back to be computed again: the tasks it was processing and the
// results only it held (scattered data cannot be recomputed and errs instead).
std::string recompute_text(const SchedulerState& s, const SchedWorkerState& w) {
  // A key counts only if it can be recomputed and this worker is its single holder. Such tasks are
  // in Memory, so they do not overlap with those being processed. Call this before the worker's
  // removal, as it reads the worker's record.
  uint64_t held_only_there = 0;
  for (const TaskKey& key : w.has_what) {
    const TaskState* t = s.task(key.view());
    if (t && t->run_spec && t->state == S::Memory && t->who_has.size() == 1) ++held_only_there;
  }
  const uint64_t processing = w.processing.size();
  return fmt::format("{} tasks go back to be computed again (processing there: {}; results held only there: {})",
                     processing + held_only_there, processing, held_only_there);
}

}  // namespace


namespace {

// Text a peer chose (a key, an id, a reason), escaped to one bounded line.
std::string shown(std::string_view text) { return velmor_base::escape_line_cut(text); }

// A name as a quoted literal with escapes, bounded.
std::string quoted(std::string_view text) { return velmor_base::cut_text(velmor_base::debug_str(text)); }

// The value of the first pair named `name`; empty when there is none.
std::string_view first_value(const std::vector<TextPair>& pairs, std::string_view name) {
  // The view points into pairs, so use it before the metadata is moved away.
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

// Cut from a span name to get the phase it closes: "client.x" closes phase "x".
constexpr std::string_view kClientPrefix = "client.";

}  // namespace

// ---- ClientDesires ---------------------------------------------------------------------------

StepMessages SchedulerState::handle_client_desires(const std::vector<TaskKey>& keys, const SharedString& client) {
  // Replies gather in two maps: first by client, second by worker. Each key is either answered
  // with its error, asked of a worker, or left registered until a worker has it.
  StepMessages out;
  // Workers in first-asked order, each with its keys in request order.
  std::vector<std::pair<SharedString, std::vector<TaskKey>>> asks;
  // Maps a worker to its position in asks. Keys a and c on w1 and b on w2, asked as a, b, c, give
  // w1 [a, c] and then w2 [b], so each worker gets a single GetData.
  KeyMap<size_t> ask_index;
  for (const TaskKey& key : keys) {
    TaskState* t = task(key);
    if (!t) {
      VELMOR_WARN("client", fmt::format("ClientDesires for unknown key {} from client {} — silently dropped",
                                        shown(key.view()), shown(client.view())));
      continue;
    }
    // A failed task has no value to wait for: the client gets the error now and is not registered.
    // Without a stored exception the bytes are empty.
    if (t->state == S::Erred) {
      Bytes exception;
      if (t->exception) exception.assign(t->exception->span().begin(), t->exception->span().end());
      out.first[client].push_back(ClientMessage(to_client::TaskErred{t->key, std::move(exception)}));
      continue;
    }
    // Registered before a worker is looked for, so that the branches below that find none still
    // leave the client's interest on the task.
    t->desires_result.insert(client);
    const SharedString* target = nullptr;
    if (t->state == S::Memory) {
      if (t->who_has.empty()) {
        VELMOR_WARN("client", fmt::format("ClientDesires for key {} (client {}): task in Memory but who_has is empty — "
                                          "result will never be delivered until who_has populates",
                                          shown(key.view()), shown(client.view())));
        continue;
      }
      // One holder is enough, so the first is taken.
      target = &*t->who_has.begin();
    } else if (t->processing_on) {
      target = &*t->processing_on;
    } else {
      VELMOR_INFO("client", velmor_base::log::later([key = t->key, client, state = t->state] {
                    return fmt::format(
                        "ClientDesires for key {} (client {}): state={}, no worker yet — GetData will fire when "
                        "the task is assigned",
                        shown(key.view()), shown(client.view()), to_text(state));
                  }));
      continue;
    }
    // The pointer leads into the task's record; the copy of the address is what the log text and
    // the request keep.
    const SharedString worker = *target;
    VELMOR_INFO("client", velmor_base::log::later([key = t->key, client, state = t->state, worker] {
                  return fmt::format("ClientDesires for key {} (client {}): state={}, sending GetData to {}",
                                     shown(key.view()), shown(client.view()), to_text(state), shown(worker.view()));
                }));
    // Notes which worker was asked on behalf of this client; handle_peer_disconnected removes the
    // note when the client goes.
    t->pending_data_requests.insert(client, worker);
    // asks.size() is the position the new entry will get, so this must run before the entry is
    // appended.
    auto [it, fresh] = ask_index.try_emplace(worker, asks.size());
    if (fresh) asks.emplace_back(worker, std::vector<TaskKey>{});
    asks[it->second].second.push_back(t->key);
  }
  for (auto& [worker, list] : asks) {
    out.second[worker].push_back(WorkerMessage(to_worker::GetData{std::move(list), client}));
  }
  return out;
}

// ---- TaskErred -------------------------------------------------------------------------------

StepMessages SchedulerState::handle_task_erred(const TaskKey& key, const SharedString& worker, Bytes exception,
                                               std::string traceback) {
  TaskState* t = task(key);
  // A report counts only from the worker that processes the task now, or from one that holds its
  // result. After a reassignment the former worker's failure would otherwise hit the new attempt.
  const bool current = t && ((t->state == S::Processing && t->processing_on && *t->processing_on == worker) ||
                             (t->state == S::Memory && t->who_has.contains(worker)));
  if (!current) {
    VELMOR_DEBUG("execution",
                 fmt::format("Ignoring stale TaskErred for {} from {}", shown(key.view()), shown(worker.view())));
    return {};
  }
  // Only a failed computation can be retried, and only with a run spec to send again; a failure
  // reported for a result in Memory goes straight to Erred. With retries at 2 the task fails for
  // good at its third failure.
  const bool retry = t->state == S::Processing && t->retries > 0 && t->run_spec.has_value();
  if (retry) {
    t->retries -= 1;
    VELMOR_WARN("execution", fmt::format("Task {} failed on worker {}; retrying ({} retries remaining)",
                                         shown(key.view()), shown(worker.view()), t->retries));
  } else {
    VELMOR_ERROR("execution", fmt::format("Task {} failed on worker {}", shown(key.view()), shown(worker.view())));
  }
  // An own copy of the key, so the steps after the transition depend neither on the task's record
  // nor on the caller's reference.
  const TaskKey task_key = t->key;
  events.push(event::TaskErred{task_key, worker});
  const uint64_t now = spans::now_ns();
  TaskStreamEvent record;
  record.key = task_key;
  record.worker = worker;
  // Start and stop are the same instant, as the report brings no times with it. Failures that will
  // be retried are recorded too.
  record.startstops.push_back(Startstop{StartstopAction::Erred, now, now});
  record.erred = true;
  record.exception_text = last_traceback_line(traceback);
  task_stream.record(std::move(record));

  StepMessages out;
  Recommendations recs;
  if (retry) {
    // A retry keeps neither exception nor traceback: the task goes back to Released and the
    // recommendations start it again.
    transition_into(*this, task_key.view(), S::Released, recs, out.first, out.second);
  } else {
    // Stored before the transition, so the error is in place once the task is Erred;
    // handle_client_desires later answers from it.
    t->exception = SharedBytes(std::move(exception));
    t->traceback = SharedString(traceback);
    transition_into(*this, task_key.view(), S::Erred, recs, out.first, out.second);
    // A failure settles a task as much as a result does: it counts as progress.
    placed_since_publish = true;
  }
  publish_progress();
  // The transition above wrote into out directly and only recommended the next steps; they run
  // here, and their messages join the same reply.
  append_messages(out, transitions(std::move(recs)));
  return out;
}

// ---- Restart and StateCleared ----------------------------------------------------------------

void SchedulerState::reset_for_restart() {
  // Drops the graph and what was derived from it, while clients, workers and prefixes stay
  // registered. The counter beside the table is set by hand and must agree with it.
  tasks.clear();
  n_tasks->store(0, std::memory_order_relaxed);

  // Queues, cohorts, homes and every other index that refers to tasks.
  queued.clear();
  parked.clear();
  parked_index.clear();
  queued_tops = HeapMap<uint32_t, Priority>();
  queued_estimate = 0.0;
  queued_push_count = 0;
  cohorts.clear();
  preclaimed_nodes.clear();
  release_targets.clear();
  homes.clear();
  seed_homes.clear();
  graph_homes.clear();
  task_coords.reset();
  dangling_dependents.clear();
  dangling_edges = 0;
  dangling_sweep_at = 1024;
  // Renewed only where one exists, so a restart does not switch auditing on.
  if (audit) audit = std::make_unique<AuditLog>();
  transfer_rescan = false;

  pending_transfers.clear();
  total_pending_bytes = 0;
  total_occupancy = 0.0;
  n_processing = 0;

  // Clients stay connected and lose only their list of wanted keys.
  for (auto& [id, rec] : clients) rec.wants_what.clear();

  // Rebuilt from nothing: each worker is entered as idle below, and handle_restart then corrects
  // those whose threads are still taken.
  idle.clear();
  for (size_t i = 0; i < workers.size(); ++i) {
    SchedWorkerState& w = workers.at(i);
    w.processing.clear();
    w.has_what.clear();
    w.processing_unrunnable = 0;
    w.occupancy = 0.0;
    w.processing_bytes = 0;
    w.nbytes_in_memory = 0;
    w.bytes_produced = 0;
    w.bytes_produced_no_run_spec = 0;
    w.bytes_sent = 0;
    w.outbound_queue.clear();
    w.pending_incoming_bytes = 0;
    w.pending_incoming_count = 0;
    w.outbound_bytes = 0;
    // The stored metrics are cleared field by field. error_log_count is left alone, because
    // handle_heartbeat subtracts it from the next count to find new errors.
    WorkerMetrics& m = w.metrics;
    m.memory_bytes = 0;
    m.managed_memory_bytes = 0;
    m.spilled_count = 0;
    m.spilled_bytes = 0;
    m.data_count = 0;
    m.ready_count = 0;
    m.executing_count = 0;
    m.waiting_on_disk_count = 0;
    m.waiting_count = 0;
    m.cumulative_net_send_bytes = 0;
    m.cumulative_net_recv_bytes = 0;
    m.cumulative_external_send_bytes = 0;
    m.cumulative_external_recv_bytes = 0;
    m.transfer_prefixes.clear();
    m.transfer_source_prefixes.clear();
    m.transfer_groups.clear();
    m.transfer_source_groups.clear();
    m.spill_prefixes.clear();
    idle.insert(w.address);
  }

  // The records stay in place and avg_duration is not touched, so durations learnt before the
  // restart still serve adaptive_target.
  for (PrefixState& p : prefixes) {
    p.dependents.clear();
    p.state_counts = {};
    p.finished = 0;
    p.finished_forgotten = 0;
    p.memory_bytes = 0;
    p.total_duration = 0.0;
    p.total_nbytes = 0;
    p.sized_results = 0;
  }
  groups.clear();
  group_ids.clear();

  (void)task_stream.take();
  client_metrics.clear();
  active_client_phases.clear();
  events.clear();
  departed_transfer_prefixes.clear();
  departed_transfer_source_prefixes.clear();
  departed_transfer_groups.clear();
  departed_transfer_source_groups.clear();
  departed_spill_prefixes.clear();
  departed_net_bytes = {};

  clear_generation += 1;
  // Must rise before handle_restart builds its messages, since ClearState carries the new value.
  // When it goes from 4 to 5, a heartbeat still showing generation 4 is known to come from the old
  // run.
  metrics_epoch += 1;
  (void)spans::take_spans();
}

StepMessages SchedulerState::handle_restart(const SharedString& client, uint64_t request_id) {
  VELMOR_INFO("lifecycle", fmt::format("Client {} requested restart", shown(client.view())));
  // Running tasks cannot be stopped: their threads stay busy after the restart, and work
  // placed there would wait behind them while other workers idle.
  std::vector<uint64_t> busy(workers.size());
  // Taken before the reset, which empties the processing lists. A worker cannot have more busy
  // threads than it owns: 8 runnable tasks on 4 threads count as 4.
  for (size_t i = 0; i < workers.size(); ++i) {
    const SchedWorkerState& w = workers.at(i);
    busy[i] = std::min(w.nthreads, runnable_count(w));
  }
  reset_for_restart();
  // The reset neither adds nor removes workers, so index i still means the same one. The idle
  // state is worked out again after the count is set, as the reset marked everyone idle.
  for (size_t i = 0; i < workers.size(); ++i) {
    SchedWorkerState& w = workers.at(i);
    w.busy_with_cancelled = busy[i];
    update_idle(w);
  }
  StepMessages out;
  for (const auto& [id, rec] : clients) {
    // The other clients learn of the restart at once; the one who asked gets RestartComplete
    // instead, when the workers have answered.
    if (id != client) out.first[id].push_back(ClientMessage(to_client::ClusterRestarted{}));
  }
  PendingRestart pending;
  pending.client = client;
  pending.request_id = request_id;
  for (size_t i = 0; i < workers.size(); ++i) {
    const SharedString& address = workers.key_at(i);
    out.second[address].push_back(WorkerMessage(to_worker::ClearState{metrics_epoch}));
    // Each address stays here until the worker answers or is lost.
    pending.waiting_on.insert(address);
  }
  // With no worker there is no answer to wait for, and a pending entry would stay open, so the
  // request completes right away.
  if (workers.empty()) {
    out.first[client].push_back(ClientMessage(to_client::RestartComplete{request_id}));
  } else {
    // A list, so a second restart may be asked for while the first is still waiting; each has its
    // own set of workers.
    pending_restarts.push_back(std::move(pending));
  }
  return out;
}

ClientMessages SchedulerState::handle_state_cleared(std::string_view worker_address, uint64_t data_count,
                                                    uint64_t spilled_count) {
  // A heartbeat sent before the clear may have refilled these figures since the reset, so they are
  // cleared again. The two counts come from the worker itself, as what it still has.
  if (SchedWorkerState* w = worker(worker_address)) {
    WorkerMetrics& m = w->metrics;
    m.data_count = data_count;
    m.spilled_count = spilled_count;
    m.spilled_bytes = 0;
    m.memory_bytes = 0;
    m.managed_memory_bytes = 0;
    m.transfer_prefixes.clear();
    m.transfer_source_prefixes.clear();
    m.transfer_groups.clear();
    m.transfer_source_groups.clear();
    m.spill_prefixes.clear();
    w->nbytes_in_memory = 0;
  }
  // Runs for an unknown address as well, so a pending restart does not hang on a worker whose
  // record is gone.
  return complete_restarts_no_longer_waiting_on(worker_address);
}

// ---- Heartbeat -------------------------------------------------------------------------------

namespace {

// The worker logs each failed spill write at error level under the target "spill", whatever its
// log filter: when its count of error lines grows, its newest such line says why.
void ask_for_spill_error(const SchedWorkerState& w, uint64_t n, WorkerMessages& out) {
  to_worker::QueryLogs q;
  // The id is the running counter with the bit set, whatever n holds there.
  q.query_id = kSpillLogQueryBit | (n & ~kSpillLogQueryBit);
  q.min_level = static_cast<uint8_t>(logs::LogLevel::Error);
  q.target_contains = "spill";
  // After a first answer only later lines are of interest; handle_spill_log_reply still drops one
  // that is not newer.
  if (w.spill_log_seen_ns != 0) q.since_ns = w.spill_log_seen_ns;
  q.limit = 1;
  out[w.address].push_back(WorkerMessage(std::move(q)));
}

// "Spill failed: {error}" gives the error; other spill errors (a receive-to-disk write) are
// shown whole. Cut on a character boundary: the text goes into JSON reports.
std::string spill_error_of(std::string_view message) {
  constexpr std::string_view kPrefix = "Spill failed: ";
  if (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
  constexpr size_t kMaxBytes = 1024;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte left out is one, the
  // cut splits a character and moves back: for a three-byte character at bytes 1023 to 1025, keep
  // goes from 1024 to 1023 and the whole character is left out.
  size_t keep = std::min(message.size(), kMaxBytes);
  while (keep < message.size() && keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
  return std::string(message.substr(0, keep));
}

}  // namespace

StepMessages SchedulerState::handle_heartbeat(const SharedString& worker_address, WorkerMetrics metrics) {
  StepMessages out;
  // Sent before the worker applied the latest ClearState: its counters belong to the old run.
  const bool old_run = metrics.clear_generation < metrics_epoch;
  // Done before the metrics are stored, so totals from before the restart do not enter the new
  // run's figures.
  if (old_run) metrics.reset_cumulative();
  SchedWorkerState* w = worker(worker_address.view());
  if (w) {
    VELMOR_TRACE("memory", fmt::format("Heartbeat from {}: cpu={}% mem={} bytes", shown(worker_address.view()),
                                       velmor_base::f64_plain(metrics.cpu_percent), metrics.memory_bytes));
    // Read before update_heartbeat overwrites it. A count that went down gives 0 instead of
    // wrapping round: 5 then 8 is an increase of 3, 5 then 2 is none.
    const uint64_t before = w->metrics.error_log_count;
    const uint64_t increase = metrics.error_log_count > before ? metrics.error_log_count - before : 0;
    w->update_heartbeat(std::move(metrics));
    error_log_count = sat_add_u(error_log_count, increase);
    // A spill that succeeded since the error was learnt (or a restart's cleared counters) ends it.
    if (!w->spill_error.empty() && w->metrics.spill_count != w->spill_error_spill_count) w->spill_error.clear();
    // One query per heartbeat, however many error lines were added, because only the newest is
    // wanted.
    if (increase > 0) ask_for_spill_error(*w, ++spill_log_queries, out.second);
    // The worker counts the cancelled tasks still running among those executing.
    if (w->busy_with_cancelled > 0 && !old_run) {
      // The figure can only fall here: 4 busy with 2 executing becomes 2, and later work does not
      // raise it again. Heartbeats of the old run are left out, as their executing count may
      // predate the clear.
      w->busy_with_cancelled = std::min(w->busy_with_cancelled, w->metrics.executing_count);
      update_idle(*w);
    }
  }
  // Runs for an unknown sender too, and after the record is updated so that the sums see the new
  // figures.
  timing_buckets::update_aggregate_metrics(*this);
  if (!w || (queued.empty() && parked.empty())) return out;
  Recommendations recs;
  // Comes after the update, so the choice of work sees the worker's current paused flag and idle
  // state.
  refill_worker(*this, worker_address.view(), recs);
  if (recs.empty()) return out;
  StepMessages step = transitions(std::move(recs));
  // The log query goes behind the messages of the transitions. Only the worker half is carried
  // over, as nothing was written to the client half of out.
  for (auto& [addr, msgs] : out.second) {
    auto& into = step.second[addr];
    into.insert(into.end(), std::make_move_iterator(msgs.begin()), std::make_move_iterator(msgs.end()));
  }
  return step;
}

void SchedulerState::handle_spill_log_reply(std::string_view worker_address, const std::vector<logs::LogEntry>& entries) {
  SchedWorkerState* w = worker(worker_address);
  if (!w || entries.empty()) return;
  const logs::LogEntry& newest = entries.back();
  // The last entry is taken as the newest. A repeated or late reply is ignored, or it could bring
  // back an error that a later spill has ended.
  if (newest.timestamp_ns <= w->spill_log_seen_ns) return;
  w->spill_log_seen_ns = newest.timestamp_ns;
  w->spill_error = spill_error_of(newest.message);
  // Ties the error to the present count: learnt at 12, it is dropped by the first heartbeat that
  // shows another number, such as 13.
  w->spill_error_spill_count = w->metrics.spill_count;
}

std::vector<SharedString> SchedulerState::silent_workers(Clock::time_point now) const {
  std::vector<SharedString> out;
  // A timeout of zero or less switches the check off.
  if (worker_heartbeat_timeout <= Clock::duration::zero()) return out;
  for (size_t i = 0; i < workers.size(); ++i) {
    const SchedWorkerState& w = workers.at(i);
    // Silence of exactly the limit is still accepted. The result holds addresses rather than
    // pointers to records, so the caller may remove workers while going through it.
    if (now - w.last_seen > worker_heartbeat_timeout) out.push_back(w.address);
  }
  return out;
}

StepMessages SchedulerState::remove_silent_worker(std::string_view address, Clock::time_point now) {
  const SchedWorkerState* w = worker(address);
  if (!w) return {};
  // The time is measured for the message only; whether the worker has been silent too long is the
  // caller's decision and is not checked again.
  const double silent_for = std::chrono::duration<double>(now - w->last_seen).count();
  const double limit = std::chrono::duration<double>(worker_heartbeat_timeout).count();
  VELMOR_WARN("lifecycle", fmt::format("Worker {} sent no heartbeat for {:.3f}s (limit {:.3f}s); removing it",
                                       shown(address), silent_for, limit));
  // Written whatever the log filter: the operator must see why a worker went.
  velmor_base::settings::write_stderr_line(
      fmt::format("VELMOR_WORKER_REMOVED Worker {} sent no heartbeat for {:.3f}s (limit {:.3f}s); removing it: {}",
                  address, silent_for, limit, recompute_text(*this, *w)));
  // Last, because the texts above read the record that goes away here.
  return remove_lost_worker(address);
}

// ---- ClientTelemetry -------------------------------------------------------------------------

void SchedulerState::handle_client_telemetry(const SharedString& client, std::vector<spans::SpanEventWire> client_spans,
                                             std::vector<ClientEventWire> client_events,
                                             std::vector<ClientMetricsPoint> samples) {
  // Phases the accepted spans close: the name after "client." and the span's trace id.
  std::vector<std::pair<std::string_view, uint64_t>> closing;
  for (spans::SpanEventWire& wire : client_spans) {
    const std::optional<std::string_view> known = spans::find_known_span_name(wire.name);
    if (!known) {
      VELMOR_WARN("lifecycle", fmt::format("Dropped client span with unknown name: {}", quoted(wire.name)));
      continue;
    }
    if (!known->starts_with(kClientPrefix)) {
      VELMOR_WARN("lifecycle", fmt::format("Dropped client-pushed span with non-client name: {}", quoted(wire.name)));
      continue;
    }
    // Noted before the tracing check, so phases close even when no spans are recorded.
    closing.emplace_back(known->substr(kClientPrefix.size()), wire.trace_id);
    if (!spans::tracing_enabled()) continue;
    // Renumbered: an id a client chose could collide with the scheduler's own spans.
    spans::SpanEvent event;
    // Trace and parent ids stay as the client sent them; only the span's own id is new.
    event.trace_id = wire.trace_id;
    event.span_id = spans::new_span_id();
    event.parent_span_id = wire.parent_span_id;
    event.name = *known;
    event.start_ns = wire.start_ns;
    event.end_ns = wire.end_ns;
    event.count = wire.count;
    event.keys = std::move(wire.keys);
    event.metadata = std::move(wire.metadata);
    spans::record_span(std::move(event));
  }

  for (ClientEventWire& ev : client_events) {
    if (ev.kind == "dask_expression_fallback") {
      VELMOR_WARN("scheduling",
                  fmt::format("Expression fallback for {}: stage={} fallback_to={} collections={} reason={}",
                              shown(client.view()), shown(first_value(ev.metadata, "stage")),
                              shown(first_value(ev.metadata, "fallback_to")),
                              shown(first_value(ev.metadata, "collections")),
                              shown(first_value(ev.metadata, "reason"))));
    }
    // Must come before the push, which moves kind, metadata and key out of the event.
    update_active_client_phase(client, ev.kind, ev.key, ev.metadata);
    events.push(event::ClientEvent{std::move(ev.kind), std::move(ev.metadata), client, std::move(ev.key)});
  }

  // Closing waits until the events are applied, because one message may bring both a phase's start
  // and the span that ends it. The match is the same as for an end event.
  for (const auto& [name, trace_id] : closing) {
    auto it = active_client_phases.find(client.view());
    // A client has at most one open phase, so once it is gone the remaining names have nothing to
    // close.
    if (it == active_client_phases.end()) break;
    if (it->second.name == name && (trace_id == 0 || trace_id == it->second.trace_id)) {
      active_client_phases.erase(it);
    }
  }

  // Returns before the lookup below, which would create an empty queue for the client.
  if (samples.empty()) return;
  std::deque<ClientMetricsPoint>& queue = client_metrics[client];
  for (const ClientMetricsPoint& p : samples) {
    // The oldest point makes room first, so the queue stays within its capacity: with room for 3,
    // adding 4 to 1, 2, 3 leaves 2, 3, 4.
    if (queue.size() >= kClientMetricsCapacity) queue.pop_front();
    queue.push_back(p);
  }
}

// ---- PeerDisconnected ------------------------------------------------------------------------

StepMessages SchedulerState::remove_lost_worker(std::string_view address_in) {
  // The caller's text may live in the record the removal drops.
  const SharedString address(address_in);
  // The removal comes first; then restarts that still waited for this worker's answer are settled,
  // or their clients would wait for a reply that cannot come.
  StepMessages out = remove_worker(address.view());
  ClientMessages done = complete_restarts_no_longer_waiting_on(address.view());
  append_messages(out, StepMessages{std::move(done), {}});
  return out;
}

StepMessages SchedulerState::handle_peer_disconnected(std::string_view peer_id, std::string_view reason) {
  // The id is looked up among the workers first; what is not a worker is treated as a client.
  if (const SchedWorkerState* w = worker(peer_id)) {
    VELMOR_WARN("lifecycle", fmt::format("Worker {} disconnected unexpectedly: {}", shown(peer_id), shown(reason)));
    // Written whatever the log filter, as a killed worker process leaves no word of its own here;
    // a close the cluster asked for is no loss.
    if (!closing_workers.contains(peer_id)) {
      velmor_base::settings::write_stderr_line(fmt::format("VELMOR_WORKER_LOST Worker {} lost its connection ({}): {}",
                                                           peer_id, reason, recompute_text(*this, *w)));
    }
    return remove_lost_worker(peer_id);
  }
  // Dropped before the client lookup, since telemetry creates these entries without checking that
  // the client is registered.
  client_metrics.erase(peer_id);
  active_client_phases.erase(peer_id);
  auto it = clients.find(peer_id);
  if (it == clients.end()) {
    VELMOR_DEBUG("lifecycle", fmt::format("Client {} disconnected ({})", shown(peer_id), shown(reason)));
    return {};
  }
  // Copies of the id and the wanted keys, because the release below works on this client's state
  // and the record is erased at the end.
  const SharedString client = it->second.id;
  std::vector<TaskKey> keys(it->second.wants_what.begin(), it->second.wants_what.end());
  VELMOR_WARN("lifecycle", fmt::format("Client {} disconnected ({}); releasing {} keys", shown(peer_id),
                                       shown(reason), keys.size()));
  StepMessages out = handle_client_releases_keys(std::move(keys), client);
  // handle_client_desires registers a client on a task without adding to wants_what, so releasing
  // those keys does not cover it; each task has to be visited.
  for (auto& [key, tp] : tasks) {
    tp->desires_result.remove(client);
    tp->pending_data_requests.remove(client);
  }
  // Erased only after the release, which is still made in this client's name.
  clients.erase(client.view());
  return out;
}

}  // namespace velmor_core::scheduler
