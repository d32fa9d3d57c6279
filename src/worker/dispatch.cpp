// Carrying out the state machine's instructions, values for clients, and applying data
// received from peers (into memory, or straight into spill files) with its statistics.
// GCC 12 misreads Asio's coroutine frame allocator when a coroutine is inlined into its
// caller and reports a new/delete mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/pools.hpp"
#include "base/runtime/sync.hpp"
#include "base/text.hpp"
#include "comm/inproc.hpp"
#include "core/keys.hpp"
#include "core/metric_counters.hpp"
#include "core/spans.hpp"
#include "worker/worker.hpp"

namespace velmor_worker {

namespace mc = velmor_core::metric_counters;
namespace ev = velmor_core::worker::event;
namespace instr = velmor_core::worker::instr;
namespace spans = velmor_core::spans;
namespace asio = boost::asio;
using velmor_core::SchedulerMessage;
using velmor_core::worker::Now;
using velmor_core::worker::read_now;
using velmor_core::worker::sat_add;
using velmor_core::worker::steady_ns;

namespace {

// Escapes a key for use inside a log line. Reports sent to the scheduler carry the key's raw text
// instead.
std::string key_text(const TaskKey& k) { return velmor_base::escape_line(k.view()); }

// Header plus every buffer, owned and borrowed.
uint64_t logical_size(const SerializedValue& v) {
  // All sums saturate, so absurd sizes stick at the maximum instead of wrapping round to a small
  // number.
  uint64_t n = v.header.size();
  for (const auto& b : v.buffers) n = sat_add(n, b.size());
  for (const auto& z : v.zero_copy_buffers) n = sat_add(n, z.len);
  return n;
}

// The sender is copied because `out` is const here and the push is made on a sender of our own.
// The outcome of the push is dropped: with the queue closed there is nobody left to tell.
void push_transfer_failed(const OutboundSender& out, std::vector<TaskKey> keys, TaskKey from, TaskKey to,
                          std::string reason) {
  SchedulerMessage::TransferFailed f;
  f.keys = std::move(keys);
  f.from_worker = std::move(from);
  f.to_worker = std::move(to);
  f.reason = std::move(reason);
  OutboundSender sender = out;
  (void)sender.push(SchedulerMessage(std::move(f)));
}

// Runs the unlink on the blocking pool so the loop is not held up by the file system. The token
// travels inside the job, not in this coroutine, so it lives exactly until the unlink has been
// tried, even if nobody waits for the result any more.
rt::Task<void> delete_spill_file(std::shared_ptr<rt::BlockingPool> pool, std::string path,
                                 std::optional<SpillDeletions::Token> token) {
  auto removing = rt::spawn_blocking(*pool, [path, token = std::move(token)]() mutable -> int {
    // errno belongs to the thread and the next library call may overwrite it, so it is read here,
    // in the job, and carried back as the return value.
    const int err = ::unlink(path.c_str()) == 0 ? 0 : errno;
    token.reset();  // the file is gone: the directory's removal may go ahead
    return err;
  });
  const int err = co_await std::move(removing);
  // A failed deletion is logged and nothing more. The token has been released by then, so a file
  // that cannot be removed does not hold up drain().
  if (err != 0) {
    VELMOR_WARN("velmor_worker::dispatch",
                fmt::format("Failed to delete spill file {}: {} (os error {})", velmor_base::debug_str(path), std::strerror(err), err));
  }
}

}  // namespace

// Delegates so that both ends of one queue can be moved into the two members.
SpillDeletions::SpillDeletions() : SpillDeletions(rt::make_queue<std::monostate>(1)) {}

SpillDeletions::SpillDeletions(std::pair<rt::Sender<std::monostate>, rt::Receiver<std::monostate>> queue)
    : tx_(std::move(queue.first)), rx_(std::move(queue.second)) {}

// A token is a copy of the queue's sender, and holding it keeps the queue open. Once drain() has
// started there is no sender to copy and the caller gets nullopt; execute_common_instruction then
// still deletes the file, but drain() does not wait for that deletion.
std::optional<SpillDeletions::Token> SpillDeletions::begin() {
  std::lock_guard<std::mutex> lock(m_);
  if (!tx_) return std::nullopt;
  return Token{*tx_};
}

// Waits until the tokens given out by begin() are gone. Dropping our own sender first is
// essential: while it exists the queue stays open and the receive below would not end. With no
// token outstanding the wait is over at once.
rt::Task<void> SpillDeletions::drain() {
  {
    // The lock covers the reset and is released before the wait. Held across the suspension, it
    // would block a thread that calls begin() in the meantime.
    std::lock_guard<std::mutex> lock(m_);
    tx_.reset();
  }
  // Nothing is ever sent: the queue ends once the last token is released.
  (void)co_await rx_.recv();
}

// ---- common instructions -----------------------------------------------------------------------

void execute_common_instruction(const CommonSinks& sinks, WorkerInstruction instruction) {
  // The case numbers are positions in the WorkerInstruction variant: 0 is Execute, 2 is
  // SendToScheduler, 7 is DeleteSpillFile. Reordering the variant's alternatives means changing
  // them here too, or std::get throws std::bad_variant_access.
  switch (instruction.index()) {
    case 0: {
      auto& e = std::get<instr::Execute>(instruction);
      (void)sinks.execute_tx->push(ExecuteTask{std::move(e.key), std::move(e.run_spec),
                                               std::move(e.dependency_values), e.trace_ctx, e.dispatch_id});
      return;
    }
    case 2: {
      mc::bump(mc::worker.messages_sent);
      OutboundSender tx = sinks.outbound_tx;
      (void)tx.push(OutboundMessage(std::move(std::get<instr::SendToScheduler>(instruction).message)));
      return;
    }
    case 7: {
      std::string path = std::move(std::get<instr::DeleteSpillFile>(instruction).path);
      VELMOR_DEBUG("spill", fmt::format("Deleting spill file: {}", velmor_base::debug_str(path)));
      // The token is taken before the coroutine is started. A drain() beginning right after this
      // call therefore already sees the deletion as pending, though the job may not have reached
      // the pool yet. Without a SpillDeletions object the file is deleted untracked.
      std::optional<SpillDeletions::Token> token;
      if (sinks.spill_deletions) token = sinks.spill_deletions->begin();
      rt::spawn_detached(sinks.executor, delete_spill_file(sinks.pool, std::move(path), std::move(token)));
      return;
    }
    // Kinds that need the worker, such as spills or data sends, end here when they come through
    // the static path: they are logged and dropped, not retried.
    default:
      VELMOR_WARN("velmor_worker::dispatch",
                  fmt::format("Unexpected instruction {} not handled in static instruction context (it needs the "
                              "worker object)",
                              instruction.index()));
      return;
  }
}

// Takes the Execute and SendToScheduler instructions out of the list and hands each kind over in a
// single push, leaving the others in their order. For example, [Execute a, Delete f, Send m,
// Execute b] pushes tasks a and b, then message m followed by the messages of `then`, and leaves
// [Delete f] in the list.
void hand_over_batches(const CommonSinks& sinks, Instructions& list, std::vector<OutboundMessage> then) {
  std::vector<ExecuteTask> tasks;
  std::vector<OutboundMessage> outbound;
  size_t kept = 0;
  for (auto& i : list) {
    if (auto* e = std::get_if<instr::Execute>(&i)) {
      tasks.push_back(ExecuteTask{std::move(e->key), std::move(e->run_spec), std::move(e->dependency_values),
                                  e->trace_ctx, e->dispatch_id});
    } else if (auto* m = std::get_if<instr::SendToScheduler>(&i)) {
      // Messages passed in `then` are not counted here. take_shared_client_values, for one, counts
      // its messages when it collects them, so counting again would double them.
      mc::bump(mc::worker.messages_sent);
      outbound.emplace_back(std::move(m->message));
    } else {
      // Compacts in place: `kept` never runs ahead of the element being read. The address test
      // avoids moving an element onto itself, which could empty it while nothing has been removed
      // yet.
      if (&list[kept] != &i) list[kept] = std::move(i);
      ++kept;
    }
  }
  // What lies beyond `kept` is moved-from or already shifted forward, and must not be executed a
  // second time.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  if (!tasks.empty()) (void)sinks.execute_tx->push(tasks);
  // With no messages from the list, `then` is taken over whole; otherwise it is appended, so the
  // list's own messages go first.
  if (outbound.empty()) {
    outbound = std::move(then);
  } else {
    for (auto& m : then) outbound.push_back(std::move(m));
  }
  if (!outbound.empty()) {
    OutboundSender tx = sinks.outbound_tx;
    (void)tx.push_many(outbound);
  }
}

// After the batches are gone, what remains is spill file deletions and kinds this path cannot
// carry out, which are warned about one by one.
void execute_common_instructions(const CommonSinks& sinks, Instructions instructions) {
  hand_over_batches(sinks, instructions);
  for (auto& i : instructions) execute_common_instruction(sinks, std::move(i));
}

// ---- instruction lists -------------------------------------------------------------------------

rt::Task<void> Worker::execute_instructions(Instructions instructions) {
  // Carries out a list in a fixed order of groups: tasks and scheduler messages in batches, then
  // the remaining general instructions in list order, then read-backs from disk, and spills last.
  // Instructions of different groups can therefore run in another order than they were listed.
  if (instructions.empty()) co_return;
  std::vector<instr::SpillToDisk> spills;
  std::vector<instr::UnspillFromDisk> unspills;
  Instructions main;
  main.reserve(instructions.size());
  // Spills and unspills are set aside so each kind is run as a batch; everything else keeps its
  // relative order in `main`.
  for (auto& i : instructions) {
    if (auto* s = std::get_if<instr::SpillToDisk>(&i)) {
      spills.push_back(std::move(*s));
    } else if (auto* u = std::get_if<instr::UnspillFromDisk>(&i)) {
      unspills.push_back(std::move(*u));
    } else {
      main.push_back(std::move(i));
    }
  }
  instructions.clear();
  const CommonSinks sinks = common_sinks();
  hand_over_batches(sinks, main);
  for (auto& i : main) {
    // A send to a peer is started and left to run by itself, while the two client kinds are
    // awaited. Values for clients are thus queued in list order, and a slow spill file read delays
    // the instructions behind it.
    if (auto* s = std::get_if<instr::SendDataToWorker>(&i)) {
      send_data_to_worker(std::move(*s));
    } else if (auto* c = std::get_if<instr::SendDataForClients>(&i)) {
      auto sending = send_data_for_clients(std::move(*c));
      co_await std::move(sending);
    } else if (auto* f = std::get_if<instr::StreamSpillFileToClient>(&i)) {
      auto streaming = stream_spill_file_to_client(std::move(*f));
      co_await std::move(streaming);
    } else {
      execute_common_instruction(sinks, std::move(i));
    }
  }
  // Most lists hold neither kind: no coroutine frame for an empty batch. A missing unspill
  // pipeline is still reported once per list.
  if (!unspills.empty() || !unspill_pipeline_) {
    auto unspilling = unspill_batch(std::move(unspills));
    co_await std::move(unspilling);
  }
  // Spills come after the unspills have been submitted. Submitting is all that is awaited; the
  // results arrive later through the result queues.
  if (!spills.empty()) {
    auto spilling = spill_batch(std::move(spills));
    co_await std::move(spilling);
  }
}

// The pipeline manager is made on the first send to a peer and kept for later ones, so a worker
// that sends nothing to peers does not create it. The transfer itself runs detached: this returns
// before any data has been sent.
void Worker::send_data_to_worker(instr::SendDataToWorker in) {
  if (!send_pipelines_) {
    PipelineOptions options;
    options.share_in_process = true;
    send_pipelines_ = SendPipelineManager::create(executor_, transport_, metrics_, outbound_tx_, address_,
                                                  std::move(options));
  }
  // The instruction's vectors are moved into the request, which the detached coroutine then owns.
  // `in` is spent after this.
  SendDataRequest req{std::move(in.keys),  std::move(in.consumer_prefixes), std::move(in.consumer_groups),
                      std::move(in.source_groups), std::move(in.to_worker), in.metrics_epoch};
  rt::spawn_detached(executor_,
                     execute_send_data_to_worker_pipelined(state_mutex_, state_, hooks_.serializer, send_pipelines_,
                                                           outbound_tx_, address_, pool_, std::move(req)));
}

rt::Task<void> Worker::unspill_batch(std::vector<instr::UnspillFromDisk> batch) {
  // A request that cannot be submitted comes back as a failed read-back, so the state machine
  // never keeps the key waiting for one that will not come.
  auto fail = [this](TaskKey key, std::string text) {
    // Failures take the same queue as real read-back results, so the receiving side has one place
    // to learn how an unspill ended.
    UnspillResult r{std::move(key), velmor_base::Err(std::move(text))};
    (void)unspill_result_tx_.push(std::move(r));
  };
  if (!unspill_pipeline_) {
    VELMOR_ERROR("spill", "UnspillPipeline not initialized");
    for (auto& u : batch) fail(std::move(u.key), "UnspillPipeline not initialized");
    co_return;
  }
  // Requests are submitted one after another, each awaited, so they enter the pipeline in batch
  // order. A refused one is reported as failed and the loop goes on with the next.
  for (auto& u : batch) {
    // Copied before the submit, because the failure branch needs the key after the request has
    // been given away.
    TaskKey key = u.key;
    auto submitting = unspill_pipeline_->submit(PreparedUnspill{u.key, std::move(u.path)});
    if (!co_await std::move(submitting)) {
      VELMOR_ERROR("spill", fmt::format("UnspillPipeline submit failed for {}: channel closed", key_text(key)));
      fail(std::move(key), "Pipeline submit failed");
    }
  }
}

// Serializes the values one by one and feeds them to the spill pipeline. Each key leaves the loop
// in one of two ways: accepted by the pipeline, or with an error pushed as its SpillOutcome. A
// path that did neither would leave the spill without an answer.
rt::Task<void> Worker::spill_batch(std::vector<instr::SpillToDisk> batch) {
  for (auto& s : batch) {
    const uint64_t t0 = steady_ns();
    std::optional<SerializeResult> serialized;
    {
      // The lock is taken anew for each key, so other work can get at the state between two
      // values. It is held while the serializer runs because the value is passed by reference into
      // the data table, where an unlocked change could remove it.
      auto guard = co_await state_mutex_->lock();
      auto it = state_->data.find(s.key);
      if (it == state_->data.end()) {
        // Released by hand so that logging and reporting happen without the state lock.
        guard.unlock();
        VELMOR_WARN("spill", fmt::format("SpillToDisk: key {} not in data", key_text(s.key)));
        (void)spill_result_tx_.push(SpillOutcome{s.key, std::move(s.path), velmor_base::Err(std::string("Key not found in data"))});
        continue;
      }
      serialized.emplace((*hooks_.serializer)(s.key, it->second));
    }
    const uint64_t t1 = steady_ns();
    if (!*serialized) {
      // A reference into `serialized`, valid in this branch because the value is moved out only on
      // the success path below.
      const std::string& text = serialized->error().traceback;
      VELMOR_ERROR("spill", fmt::format("SpillToDisk: failed to serialize {}: {}", key_text(s.key),
                                        velmor_base::escape_line(text)));
      (void)spill_result_tx_.push(
          SpillOutcome{s.key, std::move(s.path), velmor_base::Err("Serialization failed: " + text)});
      continue;
    }
    SerializedValue value = std::move(*serialized).value();
    // Measured before the value is moved into the prepared spill.
    uint64_t nbytes = value.header.size();
    for (const auto& b : value.buffers) nbytes = sat_add(nbytes, b.size());
    PreparedSpill p;
    // Key and path are copied, not moved: if the pipeline refuses the spill, the failure report
    // below still needs both.
    p.key = s.key;
    p.path = s.path;
    p.value = std::move(value);
    p.gauge = CurrentBytes(metrics_, CurrentBytesKind::SpillSerialized, nbytes);
    // The difference is floored at 0, since an unsigned subtraction would otherwise turn a
    // reversed pair of readings into a huge duration.
    p.serialize_ns = t1 > t0 ? t1 - t0 : 0;
    auto submitting = spill_pipeline_.submit(std::move(p));
    if (!co_await std::move(submitting)) {
      VELMOR_ERROR("spill", fmt::format("SpillPipeline submit failed for {}: channel closed", key_text(s.key)));
      (void)spill_result_tx_.push(
          SpillOutcome{s.key, std::move(s.path), velmor_base::Err(std::string("Pipeline submit failed"))});
    }
  }
}

// ---- values for clients ------------------------------------------------------------------------

namespace {

// Queues one value read back from disk for a client. The trace context is set on the outbound
// message, outside the DataForClient payload.
void queue_client_value(const OutboundSender& out, TaskKey key, SerializedValue value, TaskKey client,
                        TraceContext tc) {
  mc::bump(mc::worker.messages_sent);
  OutboundMessage m(SchedulerMessage(SchedulerMessage::DataForClient{std::move(key), std::move(value), std::move(client)}));
  m.trace_ctx = tc;
  OutboundSender sender = out;
  (void)sender.push(std::move(m));
}

}  // namespace

namespace {

// The DataForClient messages of `in` when its client is of this process and every key is held
// in memory as an object: the values go as they are, shared. None otherwise.
std::optional<std::vector<OutboundMessage>> shared_values_for(const WorkerStateData& s,
                                                              const instr::SendDataForClients& in) {
  // All or nothing: one key that is absent from memory or held as bytes makes the whole
  // instruction ineligible. With keys a (an object) and b (spilled), neither is shared and the
  // instruction stays for send_data_for_clients. Nothing has been counted or moved by then, so
  // giving up halfway leaves no trace.
  if (!velmor_comm::is_in_process_client(in.client.view())) return std::nullopt;
  std::vector<OutboundMessage> out;
  out.reserve(in.keys.size());
  for (const TaskKey& key : in.keys) {
    auto d = s.data.find(key);
    if (d == s.data.end() || std::holds_alternative<DataValue::Bytes>(d->second.v)) return std::nullopt;
    SerializedValue v;
    // The DataValue is copied into a shared holder, so the message stays valid after the caller
    // has released the state and the table entry is gone.
    v.in_process = std::make_shared<const DataValue>(d->second);
    OutboundMessage m(SchedulerMessage(SchedulerMessage::DataForClient{key, std::move(v), in.client}));
    // A key without a task entry keeps the default trace context; that is no reason to refuse it.
    if (auto t = s.tasks.find(key); t != s.tasks.end()) m.trace_ctx = t->second.trace_ctx;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Removes from the list the client instructions whose values can be shared and appends their
// messages to `out`. It reads the data and task tables directly, so the caller must hold the state
// lock. The other instructions stay, in their order.
void take_shared_client_values(const WorkerStateData& s, Instructions& list, std::vector<OutboundMessage>& out) {
  size_t kept = 0;
  bool blocked = false;
  for (auto& i : list) {
    const auto* c = std::get_if<instr::SendDataForClients>(&i);
    std::optional<std::vector<OutboundMessage>> values;
    // Once one client instruction has had to stay, later ones are not tried. For [C1 shareable, C2
    // spilled, C3 shareable], C1 is taken while C2 and C3 remain, so C3's values do not overtake
    // C2's.
    if (c && !blocked) values = shared_values_for(s, *c);
    if (values) {
      mc::bump(mc::worker.messages_sent, values->size());
      for (auto& m : *values) out.push_back(std::move(m));
      continue;
    }
    // A client instruction that could not be shared, or a spill file to be streamed, shuts the
    // fast path for the rest of this list.
    blocked = blocked || c != nullptr || std::holds_alternative<instr::StreamSpillFileToClient>(i);
    if (&list[kept] != &i) list[kept] = std::move(i);
    ++kept;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
}

// Works in three stages: under the state lock the keys are sorted into held, spilled and missing;
// with the lock released the held values are serialized; then failures, missing keys and finished
// values are queued, and last the spilled files are read one at a time. Each requested key ends as
// a value, a TaskErred or a transfer failure.
rt::Task<void> Worker::send_data_for_clients(instr::SendDataForClients in) {
  struct Held {
    TaskKey key;
    DataValue value;
    TraceContext tc;
  };
  struct Failed {
    TaskKey key;
    TaskFailure failure;
  };
  struct Spilled {
    TaskKey key;
    std::string path;
    TraceContext tc;
  };
  std::vector<Held> held;
  std::vector<Failed> failed;
  std::vector<Spilled> spilled;
  std::vector<TaskKey> missing;
  // The values are only referenced under the state lock; pickling them happens after it is
  // released, all under one hold of the interpreter, which the references also need.
  std::optional<HeldInterpreter> interpreter;
  {
    auto guard = co_await state_mutex_->lock();
    for (auto& key : in.keys) {
      TraceContext tc;
      // The trace context is copied while the lock is held, because the task may be gone by the
      // time its value is sent.
      if (auto t = state_->tasks.find(key); t != state_->tasks.end()) tc = t->second.trace_ctx;
      // Memory is asked first: a key that is both in memory and spilled is served without touching
      // the disk.
      if (auto d = state_->data.find(key); d != state_->data.end()) {
        // Taken at the first value found in memory, before that value is copied. A request for
        // spilled or missing keys alone does not take the interpreter at all.
        if (!interpreter) interpreter.emplace(hooks_.interpreter);
        held.push_back(Held{key, d->second, tc});
      } else if (auto s = state_->spilled.find(key); s != state_->spilled.end()) {
        spilled.push_back(Spilled{key, s->second.path, tc});
      } else {
        VELMOR_WARN("velmor_worker::dispatch",
                    fmt::format("SendDataForClients: key {} not in data or spilled", key_text(key)));
        missing.push_back(key);
      }
    }
  }
  std::vector<OutboundMessage> values;
  values.reserve(held.size());
  // A client of this process reached through in-process connections only gets the values
  // themselves, as a worker of the same process does: nothing is pickled.
  const bool pass_values = dynamic_cast<velmor_comm::ChannelComm*>(comm_.get()) != nullptr &&
                           velmor_comm::is_in_process_client(in.client.view());
  for (auto& h : held) {
    // Values held as bytes go through the serializer even for a client of this process.
    if (pass_values && !std::holds_alternative<DataValue::Bytes>(h.value.v)) {
      SerializedValue v;
      v.in_process = std::make_shared<const DataValue>(std::move(h.value));
      // Drops what is left in the moved-from value now, while the interpreter is still held.
      h.value = DataValue{};
      OutboundMessage m(
          SchedulerMessage(SchedulerMessage::DataForClient{std::move(h.key), std::move(v), in.client}));
      m.trace_ctx = h.tc;
      values.push_back(std::move(m));
      continue;
    }
    SerializeResult r = (*hooks_.serializer)(h.key, h.value);
    // The reference is given up as soon as its value is serialized, so it does not stay until the
    // whole batch is finished.
    h.value = DataValue{};
    if (!r) {
      // A value that fails to serialize does not stop the batch; it is set aside and reported once
      // the interpreter has been released.
      failed.push_back(Failed{std::move(h.key), std::move(r).error()});
      continue;
    }
    // Borrowed buffers stay borrowed: the message encoding writes them where they are, and an
    // in-process peer reads them there; their owners keep the memory alive.
    SerializedValue v = std::move(r).value();
    OutboundMessage m(
        SchedulerMessage(SchedulerMessage::DataForClient{std::move(h.key), std::move(v), in.client}));
    m.trace_ctx = h.tc;
    values.push_back(std::move(m));
  }
  // The order matters: the references are destroyed first and the interpreter is released second,
  // since dropping a reference needs it. Both happen before the file reads below, so the
  // interpreter is not held across their waits.
  held.clear();
  interpreter.reset();
  for (auto& f : failed) {
    VELMOR_ERROR("execution", fmt::format("Task {} result serialization failed:\n{}", key_text(f.key),
                                          velmor_base::escape_line(f.failure.traceback)));
    // A serialization failure is reported as an error of the task itself, with the serializer's
    // exception and traceback, not as a lost value: the data is here but cannot be sent.
    SchedulerMessage::TaskErred e;
    e.key = f.key;
    e.worker = address_;
    e.exception = std::move(f.failure.exception);
    e.traceback = std::move(f.failure.traceback);
    (void)outbound_tx_.push(SchedulerMessage(std::move(e)));
  }
  // A value this worker cannot supply is reported like a lost one, so the scheduler looks
  // elsewhere or recomputes it instead of leaving the client waiting.
  if (!missing.empty()) push_transfer_failed(outbound_tx_, std::move(missing), address_, address_, "data not found on source worker");
  mc::bump(mc::worker.messages_sent, values.size());
  (void)outbound_tx_.push_many(values);
  // Files are read after the in-memory values have been queued, so slow disk reads do not delay
  // them. The path was noted under the lock but is read without it, so the file may be gone by
  // now; a failed read is then reported as a transfer failure.
  for (auto& s : spilled) {
    auto reading = read_spill_file(pool_, s.path);
    auto r = co_await std::move(reading);
    if (r) {
      queue_client_value(outbound_tx_, std::move(s.key), std::move(r.value().value), in.client, s.tc);
    } else {
      VELMOR_WARN("velmor_worker::dispatch", fmt::format("Failed to stream spill file {} to client: {}", velmor_base::debug_str(s.path),
                                                         velmor_base::escape_line(r.error().text)));
      push_transfer_failed(outbound_tx_, {s.key}, address_, address_, "data not found on source worker");
    }
  }
}

// The path comes with the instruction, so the state is needed for the trace context alone and the
// lock is released before the file is read.
rt::Task<void> Worker::stream_spill_file_to_client(instr::StreamSpillFileToClient in) {
  TraceContext tc;
  {
    auto guard = co_await state_mutex_->lock();
    if (auto t = state_->tasks.find(in.key); t != state_->tasks.end()) tc = t->second.trace_ctx;
  }
  auto reading = read_spill_file(pool_, in.path);
  auto r = co_await std::move(reading);
  if (r) {
    queue_client_value(outbound_tx_, std::move(in.key), std::move(r.value().value), std::move(in.client), tc);
  } else {
    VELMOR_WARN("velmor_worker::dispatch", fmt::format("Failed to stream spill file {} to client: {}", velmor_base::debug_str(in.path),
                                                       velmor_base::escape_line(r.error().text)));
    push_transfer_failed(outbound_tx_, {std::move(in.key)}, address_, address_, "data not found on source worker");
  }
}

// ---- receive statistics ------------------------------------------------------------------------

// The key's text never reaches the file system: it may be longer than a file name may be or
// hold bytes no name can (NUL); the sequence number alone makes the name unique.
std::string recv_spill_file_name(uint64_t n) { return fmt::format("{}_recv.spill", n); }

// Adds one finished spill to the worker's totals and to those of the key's prefix. The caller
// holds the state lock. Failed writes must not come here, or the counts would include files that
// do not exist.
void count_spill(WorkerStateData& s, const TaskKey& key, const SpillSuccess& w) {
  s.spill_count = sat_add(s.spill_count, 1);
  s.spill_bytes = sat_add(s.spill_bytes, w.logical_bytes);
  s.spill_compressed_bytes = sat_add(s.spill_compressed_bytes, w.compressed_bytes);
  s.serialize_ns = sat_add(s.serialize_ns, w.serialize_ns);
  s.compress_ns = sat_add(s.compress_ns, w.compress_ns);
  s.write_ns = sat_add(s.write_ns, w.write_ns);
  s.fsync_ns = sat_add(s.fsync_ns, w.fsync_ns);
  auto& p = spill_prefix_entry(s.spill_prefixes, velmor_core::key_split(key.view()));
  p.spill_keys = sat_add(p.spill_keys, 1);
  p.spill_logical_bytes = sat_add(p.spill_logical_bytes, w.logical_bytes);
  p.spill_disk_bytes = sat_add(p.spill_disk_bytes, w.compressed_bytes);
  p.spill_serialize_ns = sat_add(p.spill_serialize_ns, w.serialize_ns);
  p.spill_compress_ns = sat_add(p.spill_compress_ns, w.compress_ns);
  p.spill_write_ns = sat_add(p.spill_write_ns, w.write_ns);
  // The three codec arrays are indexed alike, one slot per codec, and must keep the same length:
  // the bound is taken from `logical` alone.
  for (size_t i = 0; i < p.codecs.logical.size(); ++i) {
    p.codecs.logical[i] = sat_add(p.codecs.logical[i], w.codecs.logical[i]);
    p.codecs.wire[i] = sat_add(p.codecs.wire[i], w.codecs.wire[i]);
    p.codecs.count[i] = sat_add(p.codecs.count[i], w.codecs.count[i]);
  }
}

// Spreads the cost of one transfer over its keys in proportion to their size. For two keys of 300
// and 100 bytes in a transfer of 400 bytes and 1000 ns, the weights are 0.75 and 0.25, giving 750
// ns and 250 ns of wire time and message shares that add up to 1.
void record_recv_prefixes(MetricsCounters& metrics, const std::vector<std::pair<TaskKey, uint64_t>>& key_sizes,
                          const std::vector<TaskKey>& consumer_prefixes, const std::vector<TaskKey>& consumer_groups,
                          const std::vector<TaskKey>& source_groups, uint64_t logical_bytes, uint64_t elapsed_ns,
                          uint64_t queue_ns, uint64_t decompress_ns, uint64_t deserialize_ns) {
  // The four tables are locked together for the whole loop, so a reader holding all four locks
  // sees a transfer either entirely or not at all. Other code taking more than one of them must
  // use the same order, or the two can deadlock.
  std::lock_guard<std::mutex> l1(metrics.transfer_prefixes.mutex);
  std::lock_guard<std::mutex> l2(metrics.transfer_source_prefixes.mutex);
  std::lock_guard<std::mutex> l3(metrics.transfer_groups.mutex);
  std::lock_guard<std::mutex> l4(metrics.transfer_source_groups.mutex);
  const double n = static_cast<double>(std::max<size_t>(key_sizes.size(), 1));
  for (size_t i = 0; i < key_sizes.size(); ++i) {
    // Named apart, not as a structured binding: the lambda below refers to size.
    const TaskKey& key = key_sizes[i].first;
    const uint64_t size = key_sizes[i].second;
    const std::string source(velmor_core::key_split(key.view()));
    // The parallel vectors may be shorter than the key list. A key without a consumer prefix is
    // booked under its own prefix, and one without a group under the unassigned group of the
    // prefix in question.
    std::string consumer = i < consumer_prefixes.size() ? std::string(consumer_prefixes[i].view()) : source;
    // Worked out before the label cap below may replace `consumer`, so the unassigned group is
    // still named after the real prefix.
    const std::string cgroup = i < consumer_groups.size() ? std::string(consumer_groups[i].view())
                                                          : std::string(velmor_core::unassigned_group_name(consumer).view());
    const std::string sgroup = i < source_groups.size() ? std::string(source_groups[i].view())
                                                        : std::string(velmor_core::unassigned_group_name(source).view());
    // When the transfer has no logical bytes there is nothing to weigh by, and the keys share
    // equally: four empty keys get 0.25 each.
    const double w = logical_bytes != 0 ? static_cast<double>(size) / static_cast<double>(logical_bytes) : 1.0 / n;
    auto& prefixes = metrics.transfer_prefixes.map;
    // The cap concerns new names alone: with kMaxLabels entries in the table, a known prefix goes
    // on under its own name and an unknown one is booked under kOtherLabel. The replaced name is
    // used for the source table too, so both agree.
    if (prefixes.size() >= kMaxLabels && prefixes.find(consumer) == prefixes.end()) consumer = std::string(kOtherLabel);
    // Key count and bytes are exact per key, while messages and times are weighted shares. The
    // same amounts go into four tables, which are four views of one transfer and must not be added
    // together.
    auto add = [&](TransferPrefixMetrics& m) {
      m.recv_msgs += w;
      m.recv_keys = sat_add(m.recv_keys, 1);
      m.recv_logical_bytes = sat_add(m.recv_logical_bytes, size);
      m.recv_wire_ns = sat_add(m.recv_wire_ns, saturating_u64(w * static_cast<double>(elapsed_ns)));
      m.recv_queue_ns = sat_add(m.recv_queue_ns, saturating_u64(w * static_cast<double>(queue_ns)));
      m.recv_decompress_ns = sat_add(m.recv_decompress_ns, saturating_u64(w * static_cast<double>(decompress_ns)));
      m.recv_deserialize_ns = sat_add(m.recv_deserialize_ns, saturating_u64(w * static_cast<double>(deserialize_ns)));
    };
    add(transfer_prefix_entry(prefixes, consumer));
    add(transfer_source_prefix_entry(metrics.transfer_source_prefixes.map, consumer, source));
    add(transfer_prefix_entry(metrics.transfer_groups.map, cgroup));
    add(transfer_source_prefix_entry(metrics.transfer_source_groups.map, cgroup, sgroup));
  }
}

// Gives one prefix per key in key order, joined by commas and with repeats kept, so positions
// match the span's keys. Keys with one given prefix p and a second key whose own prefix is y yield
// "p,y". Without keys there is no metadata entry at all.
spans::SpanMetadata consumer_prefix_metadata(const std::vector<std::pair<TaskKey, uint64_t>>& key_sizes,
                                             const std::vector<TaskKey>& consumer_prefixes) {
  if (key_sizes.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < key_sizes.size(); ++i) {
    if (i) joined += ',';
    if (i < consumer_prefixes.size()) {
      joined += consumer_prefixes[i].view();
    } else {
      joined += velmor_core::key_split(key_sizes[i].first.view());
    }
  }
  return {{"consumer_prefixes", std::move(joined)}};
}

// ---- received transfers ------------------------------------------------------------------------

namespace {

// The outcome starts as an error, so a result nobody filled in cannot pass for a finished write.
// Default construction matters too: that is what the completion carries when the coroutine ended
// with an exception.
struct WriteResult {
  std::string path;
  TaskKey key;
  int64_t nbytes = 0;
  velmor_base::Result<SpillSuccess, std::string> outcome = velmor_base::Err(std::string());
};

// The keys' raw text, copied for use as span labels.
std::vector<std::string> key_texts(const std::vector<std::pair<TaskKey, uint64_t>>& key_sizes) {
  std::vector<std::string> out;
  out.reserve(key_sizes.size());
  for (const auto& [k, s] : key_sizes) out.emplace_back(k.view());
  return out;
}

// Compresses one received value and then writes it, both on the blocking pool. A failed write
// comes back in the outcome; an exception leaves the coroutine and is picked up by receive_to_disk
// as a failed join.
rt::Task<WriteResult> receive_to_disk_write_task(SerializedValue value, std::string path, TaskKey key, int64_t nbytes,
                                                 std::shared_ptr<MetricsCounters> metrics,
                                                 std::shared_ptr<rt::BlockingPool> pool) {
  WriteResult out{path, key, nbytes};
  // Taken before the value is moved into the prepared spill, and used for both the gauge and the
  // write span.
  const uint64_t logical = logical_size(value);
  // An override wins over the measured disk speed. The figure is read once here and passed to the
  // compression job by value.
  const double bandwidth = disk_bandwidth_override().value_or(metrics->measured_disk_bandwidth.load());
  PreparedSpill p;
  p.key = key;
  p.path = path;
  p.value = std::move(value);
  p.gauge = CurrentBytes(metrics, CurrentBytesKind::SpillSerialized, logical);
  auto compressing = rt::spawn_blocking(
      *pool, [p = std::move(p), bandwidth]() mutable { return compress_spill(std::move(p), bandwidth); });
  // Shared with the write job: an abandoned wait must not free what the job still reads.
  auto c = std::make_shared<CompressedSpill>(co_await std::move(compressing));
  auto writing = rt::spawn_blocking(*pool, [c, path] { return write_received_to_disk(path, c->header, c->buffers); });
  auto written = co_await std::move(writing);
  if (!written) {
    out.outcome = velmor_base::Err(std::move(written.error().text));
    co_return out;
  }
  const SpillWriteTimes& t = written.value();
  // The job reports durations, so the spans are laid out backwards from now. With now at 10000, a
  // write of 3000 and a lock wait of 500, the write spans 7000 to 10000 and the wait 6500 to 7000.
  // Subtractions that would go below zero yield 0.
  const uint64_t now = spans::now_ns();
  const uint64_t write_start = now > t.write_ns ? now - t.write_ns : 0;
  if (t.lock_wait_ns > 0) {
    spans::record_closed_span("worker.spill.mutex_wait", write_start > t.lock_wait_ns ? write_start - t.lock_wait_ns : 0,
                      write_start, std::nullopt, {std::string(key.view())}, {});
  }
  // The header is added separately because compressed_bytes is kept apart from it.
  const uint64_t disk_bytes = sat_add(c->compressed_bytes, c->header.size());
  spans::record_closed_span("worker.spill.write", write_start, now, logical, {std::string(key.view())},
                    spans::byte_metadata(logical, disk_bytes));
  SpillSuccess s;
  s.logical_bytes = c->logical_bytes;
  s.compressed_bytes = c->compressed_bytes;
  s.compress_ns = c->compress_ns;
  s.write_ns = t.write_ns;
  s.fsync_ns = t.fsync_ns;
  s.codecs = c->codecs;
  out.outcome = std::move(s);
  co_return out;
}

// A file set aside for one received key. Reservations are made in the order of the transfer's
// keys, and receive_to_disk pairs the two by index.
struct Reservation {
  std::string path;
  TaskKey key;
};

// The receipt's totals in the state; `deserialize_ns` is 0 for values that went to disk.
void count_receipt(WorkerStateData& s, const ReceivedTransfer& t, uint64_t elapsed_ns, uint64_t deserialize_ns) {
  s.recv_count = sat_add(s.recv_count, 1);
  s.recv_bytes = sat_add(s.recv_bytes, t.logical_bytes);
  s.recv_deserialize_ns = sat_add(s.recv_deserialize_ns, deserialize_ns);
  // The length of the key list, not of what was stored. It holds after the values have been moved
  // out, since the entries themselves stay, and it includes keys whose write or decoding failed.
  s.recv_keys = sat_add(s.recv_keys, t.data.keys.size());
  s.recv_wire_ns = sat_add(s.recv_wire_ns, elapsed_ns);
  s.recv_queue_ns = sat_add(s.recv_queue_ns, t.queue_ns);
  s.recv_decompress_ns = sat_add(s.recv_decompress_ns, t.decompress_ns);
}

// Each key's transfer interval for its task stream, and the receipt's span.
void record_transfer_startstops(WorkerStateData& s, const ReceivedTransfer& t, uint64_t start_ns) {
  // A key received again replaces its earlier interval.
  for (const auto& [key, size] : t.key_sizes) {
    s.transfer_startstops.insert_or_assign(
        key, velmor_core::Startstop{velmor_core::StartstopAction::Transfer, start_ns, t.received_ns});
  }
  spans::record_closed_span("worker.transfer.recv", start_ns, t.received_ns, t.logical_bytes, key_texts(t.key_sizes),
                            consumer_prefix_metadata(t.key_sizes, t.data.consumer_prefixes));
}

// Writes all values of a transfer at the same time, waits for every write, then applies the
// outcome to the state under one hold of the lock and reports afterwards. `t` and `h` are
// references, so the caller must keep them alive until this has finished. `reservations` needs one
// entry per key, in key order.
rt::Task<void> receive_to_disk(ReceivedTransfer& t, std::vector<Reservation> reservations, TaskKey address,
                               uint64_t start_ns, uint64_t elapsed_ns, Worker::ReceiveHandles& h) {
  auto& d = t.data;
  const rt::Executor ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<rt::Task<WriteResult>>(), asio::deferred));
  // Deferred operations do not run when they are created; the parallel group below starts them.
  std::vector<Op> ops;
  ops.reserve(d.keys.size());
  for (size_t i = 0; i < d.keys.size(); ++i) {
    auto& [key, value, nbytes] = d.keys[i];
    // The value is moved out of the transfer, while key and size are copied. `d.keys` keeps its
    // entries for the statistics, but its values are spent.
    ops.push_back(asio::co_spawn(
        ex, receive_to_disk_write_task(std::move(value), reservations[i].path, key, nbytes, h.metrics, h.sinks.pool),
        asio::deferred));
  }
  std::vector<ev::ReceivedToDiskItem> landed;
  std::vector<SpillSuccess> landed_stats;
  std::vector<ev::DiscardItem> discards;
  std::vector<std::pair<TaskKey, std::string>> failures;
  // A transfer without keys skips the group and still goes through the accounting and events
  // below.
  if (!ops.empty()) {
    // Waiting for all means one failed write does not cancel the others. Errors and results are
    // indexed like `ops`, and so like the reservations; the completion order is not needed.
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (size_t i = 0; i < results.size(); ++i) {
      const Reservation& r = reservations[i];
      // Checked before the outcome, because after an exception the result is a default one that
      // says nothing about the cause.
      if (errors[i]) {
        std::string e;
        try {
          std::rethrow_exception(errors[i]);
        } catch (const std::exception& x) {
          e = x.what();
        } catch (...) {
          e = "unknown failure";
        }
        VELMOR_ERROR("velmor_worker::dispatch",
                     fmt::format("receive-to-disk join failed for {}: {}", key_text(r.key), velmor_base::escape_line(e)));
        failures.emplace_back(r.key, "join failed: " + e);
        discards.push_back(ev::DiscardItem{r.key, r.path});
      } else if (!results[i].outcome) {
        // A failed key goes into both lists: `failures` is for the scheduler and the log,
        // `discards` tells the state machine which key and file to give up.
        failures.emplace_back(r.key, results[i].outcome.error());
        discards.push_back(ev::DiscardItem{r.key, r.path});
      } else {
        // Kept in step with `landed_stats`: the loop under the lock pairs them by index.
        landed.push_back(ev::ReceivedToDiskItem{r.key, r.path, results[i].nbytes});
        landed_stats.push_back(results[i].outcome.value());
      }
    }
  }
  // The deserialize time is 0 because these values stay serialized on disk.
  record_recv_prefixes(*h.metrics, t.key_sizes, d.consumer_prefixes, d.consumer_groups, d.source_groups,
                       t.logical_bytes, elapsed_ns, t.queue_ns, t.decompress_ns, 0);
  Instructions discard_instr, landed_instr;
  std::optional<uint64_t> retry_in_ns;
  {
    auto guard = co_await h.state_mutex->lock();
    WorkerStateData& s = *h.state;
    count_receipt(s, t, elapsed_ns, 0);
    // Must come before the events below, which move `landed` away.
    for (size_t i = 0; i < landed.size(); ++i) count_spill(s, landed[i].key, landed_stats[i]);
    // However many keys failed, the batch notes a single write failure with the first error's
    // text. The state's clock is refreshed first, and the wake-up time is worked out from that
    // same reading.
    if (!failures.empty()) {
      s.now_ = read_now();
      s.note_spill_write_failure(failures.front().second);
      retry_in_ns = spill_retry_wake(s, s.now_.steady_ns);
    }
    record_transfer_startstops(s, t, start_ns);
    // Failed files are given up before the landed ones are announced. Both events are raised even
    // with empty lists, and their instructions are carried out after the lock is released, in the
    // same order.
    discard_instr = s.handle_event(ev::DiscardReceivedToDisk{std::move(discards)}, read_now());
    landed_instr = s.handle_event(ev::ReceivedToDisk{std::move(landed), d.from_worker}, read_now());
  }
  if (!failures.empty()) {
    // Joined as "key: error" with semicolons between. The log gets the escaped form and the
    // scheduler the text as it is.
    std::string joined;
    std::vector<TaskKey> keys;
    for (const auto& [k, e] : failures) {
      if (!joined.empty()) joined += "; ";
      joined += std::string(k.view()) + ": " + e;
      keys.push_back(k);
    }
    VELMOR_ERROR("spill", fmt::format("receive-to-disk failed for {} keys: {}", failures.size(),
                                      velmor_base::escape_line(joined)));
    push_transfer_failed(h.sinks.outbound_tx, std::move(keys), d.from_worker, address,
                         "receive-to-disk write failed: " + joined);
  }
  // The delay was computed under the lock, but the timer is started out here as a detached task,
  // so this coroutine does not wait for it.
  if (retry_in_ns) rt::spawn_detached(h.sinks.executor, wake_io_check_after(h.io_check_tx, *retry_in_ns));
  execute_common_instructions(h.sinks, std::move(discard_instr));
  execute_common_instructions(h.sinks, std::move(landed_instr));
  (void)h.io_check_tx.push(IoCheck{});
}

// A transfer sent before the last restart belongs to tasks that are gone: it is dropped unapplied.
bool stale_transfer(const ReceivedTransfer& t, const MetricsCounters& m) {
  const auto& d = t.data;
  // Transfers of the current generation or a newer one are accepted. With the epoch at 3, one
  // marked 2 is dropped and one marked 3 is applied.
  if (d.metrics_epoch >= m.metrics_epoch.load()) return false;
  VELMOR_DEBUG("transfer", "discarding stale peer transfer from an old restart generation",
               ("from_worker", velmor_base::escape_line(d.from_worker.view())),
               ("metrics_epoch", std::to_string(d.metrics_epoch)), ("keys", std::to_string(d.keys.size())));
  return true;
}

// The link's speed sample and the process's received-bytes counter.
void count_received_bytes(MetricsCounters& m, const ReceivedTransfer& t, uint64_t start_ns, uint64_t elapsed_ns) {
  // Without a positive interval there is no speed to compute, so the estimate stays as it was. The
  // speed is based on the bytes on the wire, whereas the counter below takes logical bytes.
  if (t.received_ns > start_ns) {
    m.measured_net_bandwidth.store(updated_bandwidth(m.measured_net_bandwidth.load(), t.wire_bytes, elapsed_ns));
  }
  // A plain atomic add would wrap, so the saturating sum is stored by compare-and-exchange. On
  // failure `cur` is reloaded with the current value and the sum is computed again.
  uint64_t cur = m.counter_bytes_received.load();
  while (!m.counter_bytes_received.compare_exchange_weak(cur, sat_add(cur, t.logical_bytes))) {
  }
}

// Whether the values go straight to spill files; when they do, each key gets its file and is
// marked receiving. The caller holds the state lock.
bool reserve_receive_to_disk(WorkerStateData& s, const velmor_core::to_worker::ReceiveData& d,
                             std::vector<Reservation>& reservations) {
  // Values shared within the process take no new memory: a transfer with any of them
  // stays in memory (it cannot be written as it is, and disk would save nothing).
  const bool shares =
      std::any_of(d.keys.begin(), d.keys.end(), [](const auto& kv) { return std::get<1>(kv).in_process != nullptr; });
  // While writes to the spill disk fail, received values stay in memory: a write that fails
  // would only send the copy round again.
  bool to_disk = false;
  // Going to disk needs a non-zero memory limit and a spill directory. Checking the limit for zero
  // here also protects the division below.
  if (!shares && s.memory_limit && *s.memory_limit != 0 && s.spill_dir && s.spill_failures == 0) {
    // The counter can be read below zero, which counts as nothing in flight. To it is added the
    // larger of managed and process memory. With 1 GB in flight, 7 GB of process memory, less
    // managed, and a 10 GB limit the ratio is 0.8: a fraction of 0.75 sends it to disk, and a
    // ratio of exactly 0.75 would not.
    const int64_t inflight = velmor_comm::INBOUND_IN_FLIGHT_BYTES.load(std::memory_order_relaxed);
    const uint64_t used =
        sat_add(inflight > 0 ? static_cast<uint64_t>(inflight) : 0, std::max(s.managed_bytes, s.process_memory));
    to_disk = static_cast<double>(used) / static_cast<double>(*s.memory_limit) > s.receive_to_disk_fraction;
  }
  if (!to_disk) return false;
  reservations.reserve(d.keys.size());
  for (const auto& kv : d.keys) {
    const TaskKey& key = std::get<0>(kv);
    // The sequence number is advanced before use and under the state lock, so two transfers
    // bringing the same key get different files. The mark is a count for the same reason: both can
    // be under way at once, and each reservation adds one.
    ++s.recv_spill_seq;
    ++s.receiving_to_disk[key];
    reservations.push_back(
        Reservation{(std::filesystem::path(*s.spill_dir) / recv_spill_file_name(s.recv_spill_seq)).string(), key});
  }
  return true;
}

// The received values turned back into values; one that does not decode is listed with its
// error instead.
struct Deserialized {
  // `items` and `undecodable` together cover each key of the transfer once. `nbytes_sum` covers
  // the decoded items alone.
  std::vector<ev::ReceivedInMemoryItem> items;
  std::vector<TaskKey> undecodable;
  std::string undecodable_text;
  uint64_t nbytes_sum = 0;
};

Deserialized deserialize_received(velmor_core::to_worker::ReceiveData& d, const DeserializerHook& deserializer) {
  Deserialized out;
  out.items.reserve(d.keys.size());
  for (auto& [key, value, nbytes] : d.keys) {
    // A value shared within the process is copied from its holder and does not pass through the
    // deserializer.
    DeserializeResult r = value.in_process ? DeserializeResult(*value.in_process) : (*deserializer)(value);
    if (!r) {
      // One bad value does not cost the others: its key and error are noted and the loop goes on.
      out.undecodable.push_back(key);
      if (!out.undecodable_text.empty()) out.undecodable_text += "; ";
      out.undecodable_text += std::string(key.view()) + ": " + r.error();
      continue;
    }
    // A size of zero or less is left out of the sum, as the cast would turn a negative one into a
    // huge number. The item still carries the size as received.
    out.nbytes_sum = nbytes > 0 ? sat_add(out.nbytes_sum, static_cast<uint64_t>(nbytes)) : out.nbytes_sum;
    out.items.push_back(ev::ReceivedInMemoryItem{key, std::move(r).value(), nbytes});
  }
  return out;
}

}  // namespace

// Applies one transfer from a peer: checks that it is current, counts its bytes, decides between
// disk and memory, and feeds the result to the state machine. Transfer and handles are taken by
// value, so the coroutine owns them across its waits.
rt::Task<void> process_received_keys(ReceivedTransfer t, Worker::ReceiveHandles h) {
  auto& d = t.data;
  // A write start of 0 means the sender gave none, and the start of the send is used instead.
  const uint64_t start_ns = d.write_start_ns != 0 ? d.write_start_ns : d.send_start_ns;
  // The start was stamped by the sender and the end here, and two clocks can disagree. A start
  // later than the arrival gives 0 instead of wrapping.
  const uint64_t elapsed_ns = t.received_ns > start_ns ? t.received_ns - start_ns : 0;
  MetricsCounters& m = *h.metrics;
  // Has to come before any counting, so that a dropped transfer leaves no mark on the statistics
  // or the state.
  if (stale_transfer(t, m)) co_return;
  count_received_bytes(m, t, start_ns, elapsed_ns);

  bool to_disk = false;
  std::vector<Reservation> reservations;
  TaskKey address;
  {
    // Choosing the disk and marking the keys as receiving happen under one hold of the lock, so
    // nobody sees the decision without its marks. The address is copied for use after the release.
    auto guard = co_await h.state_mutex->lock();
    to_disk = reserve_receive_to_disk(*h.state, d, reservations);
    address = h.state->address;
  }

  if (to_disk) {
    // The coroutine keeps references to `t` and `h`, which is sound because it is awaited right
    // here while this frame still owns them.
    auto writing = receive_to_disk(t, std::move(reservations), std::move(address), start_ns, elapsed_ns, h);
    co_await std::move(writing);
    co_return;
  }

  // Decoding runs without the state lock, so large values do not stop other work on the state.
  const uint64_t deserialize_start = spans::now_ns();
  Deserialized received = deserialize_received(d, h.deserializer);
  const uint64_t deserialize_end = spans::now_ns();
  const uint64_t deserialize_ns = deserialize_end > deserialize_start ? deserialize_end - deserialize_start : 0;
  // No span is recorded when nothing could be decoded.
  if (!received.items.empty()) {
    spans::record_closed_span("worker.deserialize", deserialize_start, deserialize_end, received.nbytes_sum,
                              key_texts(t.key_sizes), consumer_prefix_metadata(t.key_sizes, d.consumer_prefixes));
  }
  record_recv_prefixes(m, t.key_sizes, d.consumer_prefixes, d.consumer_groups, d.source_groups, t.logical_bytes,
                       elapsed_ns, t.queue_ns, t.decompress_ns, deserialize_ns);
  Instructions instructions;
  {
    // The lock is taken a second time, and the state may have changed since the decision above.
    // The receipt is counted in full, with the undecodable keys, while the state machine is given
    // just the decoded items.
    auto guard = co_await h.state_mutex->lock();
    WorkerStateData& s = *h.state;
    count_receipt(s, t, elapsed_ns, deserialize_ns);
    record_transfer_startstops(s, t, start_ns);
    instructions = s.handle_event(ev::ReceivedInMemory{std::move(received.items), d.from_worker}, read_now());
    address = s.address;
  }
  // Keys that did not decode are reported as failed transfers from the peer to this worker, so the
  // scheduler learns that no usable copy arrived. This happens after the lock is released.
  if (!received.undecodable.empty()) {
    VELMOR_ERROR("transfers", fmt::format("peer receive deserialize failed for {} keys: {}",
                                          received.undecodable.size(),
                                          velmor_base::escape_line(received.undecodable_text)));
    push_transfer_failed(h.sinks.outbound_tx, std::move(received.undecodable), d.from_worker, address,
                         "peer receive deserialize failed: " + received.undecodable_text);
  }
  // Carried out without the state lock, as in the disk path, so the queues are not filled while
  // others wait for the state.
  execute_common_instructions(h.sinks, std::move(instructions));
  (void)h.io_check_tx.push(IoCheck{});
}

}  // namespace velmor_worker
