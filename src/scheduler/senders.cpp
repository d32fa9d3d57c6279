#include "scheduler/senders.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <utility>

#include "base/log.hpp"
#include "base/runtime/loop.hpp"
#include "base/runtime/timeout.hpp"
#include "base/text.hpp"
#include "comm/inproc.hpp"
#include "comm/server.hpp"
#include "core/messages.hpp"
#include "core/spans.hpp"
#include "core/timing_buckets.hpp"

namespace velmor_scheduler {

namespace asio = boost::asio;
namespace tc = velmor_core::to_client;
namespace tw = velmor_core::to_worker;
using velmor_base::settings::Duration;

namespace {

constexpr std::size_t kBatchMax = 100;
constexpr std::size_t kComputeTasksMax = 20;
constexpr std::size_t kShownComputeKeys = 20;

// Peer ids are chosen by peers: one line, bounded, in every log text.

ClientMessage::Variant& as_variant(ClientMessage& m) { return m; }
WorkerMessage::Variant& as_variant(WorkerMessage& m) { return m; }

void log_departed(std::string_view peer) {
  VELMOR_DEBUG("lifecycle", fmt::format("Dropping outbound message for departed peer {}", velmor_base::escape_line_cut(peer)));
}

// Releases for a worker of this process are counted as they are queued, before the reports of
// the same step reach any client: a caller that saw its result can wait for them to be applied.
void count_in_process_releases(Comm& conn, const OutboundChunk& chunk) {
  if (chunk.index() != 0) return;
  uint64_t n = 0;
  for (const WorkerMessage& m : std::get<0>(chunk)) n += std::holds_alternative<tw::FreeKeys>(m) ? 1 : 0;
  if (n == 0) return;
  auto* channel = dynamic_cast<velmor_comm::ChannelComm*>(&conn);
  if (channel && channel->release_ledger()) velmor_comm::note_releases_queued(*channel->release_ledger(), n);
}

// Hands one peer's messages of one call to its sender: onto the sender's queue, replacing a
// sender whose connection is no longer the registered one or whose task has ended; dropped
// (one debug line per message) when the peer has no connection.
void queue_chunk(PeerSenders& senders, PeerSenders::Table& t, const ConnectionManager& cm, const TaskKey& peer,
                 OutboundChunk chunk, std::size_t count) {
  if (count == 0) return;
  std::shared_ptr<Comm> current = cm.connection(peer.view());
  auto it = t.entries.find(peer);
  if (it != t.entries.end()) {
    // The queue closes only when its task ends, on this same loop, so nothing can close it
    // between the test and the push.
    if (current && current.get() == it->second.connection.get() && !it->second.queue.is_closed()) {
      count_in_process_releases(*current, chunk);
      it->second.queue.try_push(std::move(chunk));
      return;
    }
    it->second.task.abort();
    it->second.watchdog.abort();
    t.entries.erase(it);
  }
  if (!current) {
    for (std::size_t i = 0; i < count; ++i) log_departed(peer.view());
    return;
  }
  count_in_process_releases(*current, chunk);
  senders.start_sender(t, peer, std::move(current), std::move(chunk));
}

// The keys shown in a failed write's log line: the first 20 and how many there were.
struct ComputeKeys {
  std::vector<TaskKey> shown;
  std::size_t total = 0;
  void add(const TaskKey& k) {
    if (shown.size() < kShownComputeKeys) shown.push_back(k);
    ++total;
  }
};

std::string compute_task_text(const ComputeKeys& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.shown.size(); ++i) {
    if (i) out += ", ";
    velmor_base::append_debug_str(out, keys.shown[i].view());
  }
  out += ']';
  if (keys.total > keys.shown.size()) out += fmt::format(" (+{} more)", keys.total - keys.shown.size());
  return out;
}

// The write of one record list, the busy clock and the span held around it.
rt::Task<velmor_comm::CommResult<void>> timed_send_one(Comm& conn, Message reply) {
  auto span = velmor_core::spans::span("scheduler.sender.flush_query");
  SenderFlushClock clock = SenderFlushClock::start();
  co_return co_await conn.send(std::move(reply));
}

rt::Task<velmor_comm::CommResult<void>> timed_send_batch(Comm& conn, std::vector<Message> records,
                                                        std::string_view span_name) {
  auto span = velmor_core::spans::span(span_name);
  SenderFlushClock clock = SenderFlushClock::start();
  co_return co_await conn.send_batch(std::move(records));
}

// A batch's client messages as records: every key now in memory in one KeysInMemory, every
// result in one TaskResults, the other messages after them in their order.
std::vector<Message> client_records(const TaskKey& peer, OutboundBatch& batch) {
  std::vector<TaskKey> keys;
  std::vector<velmor_core::KeyValue> results;
  std::vector<ClientMessage> others;
  for (std::span<ClientMessage> part : batch.client) {
    for (ClientMessage& m : part) {
      auto& v = as_variant(m);
      if (auto* k = std::get_if<tc::KeyInMemory>(&v)) {
        keys.push_back(std::move(k->key));
      } else if (auto* ks = std::get_if<tc::KeysInMemory>(&v)) {
        for (TaskKey& key : ks->keys) keys.push_back(std::move(key));
      } else if (auto* r = std::get_if<tc::TaskResult>(&v)) {
        results.emplace_back(std::move(r->key), std::move(r->value));
      } else {
        others.push_back(std::move(m));
      }
    }
  }
  std::vector<Message> records;
  if (keys.empty() && results.empty() && others.empty()) return records;
  records.reserve(2 + others.size());
  if (!keys.empty()) records.push_back(Message::to_client(peer, ClientMessage(tc::KeysInMemory{std::move(keys)})));
  if (!results.empty()) {
    records.push_back(Message::to_client(peer, ClientMessage(tc::TaskResults{std::move(results)})));
  }
  for (ClientMessage& m : others) records.push_back(Message::to_client(peer, std::move(m)));
  return records;
}

// The ComputeTasks that follow `part[i]` in a row, itself included, up to a run's size.
std::size_t compute_run_ahead(std::span<WorkerMessage> part, std::size_t i) {
  std::size_t ahead = 1;
  while (ahead < kComputeTasksMax && i + ahead < part.size() &&
         std::holds_alternative<tw::ComputeTask>(as_variant(part[i + ahead]))) {
    ++ahead;
  }
  return ahead;
}

// A batch's worker messages as records, in their order; consecutive ComputeTasks go out as
// ComputeTasks of at most 20, built in place. Their keys are noted in `compute_keys`.
std::vector<Message> worker_records(const TaskKey& peer, OutboundBatch& batch, ComputeKeys& compute_keys) {
  std::vector<Message> records;
  std::optional<tw::ComputeTasks> run;
  auto close_run = [&] {
    if (run) records.push_back(Message::to_worker(peer, WorkerMessage(std::move(*run))));
    run.reset();
  };
  for (std::span<WorkerMessage> part : batch.worker) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      WorkerMessage& m = part[i];
      auto* ct = std::get_if<tw::ComputeTask>(&as_variant(m));
      if (!ct) {
        close_run();
        records.push_back(Message::to_worker(peer, std::move(m)));
        continue;
      }
      compute_keys.add(ct->key);
      if (!run) {
        run.emplace();
        // Room for the run ahead only: a lone task (a round trip) would otherwise take an
        // allocation big enough to make the allocator consolidate its free lists every time.
        run->tasks.reserve(compute_run_ahead(part, i));
      }
      run->tasks.push_back(velmor_core::ComputeTaskSpec{std::move(ct->key), std::move(ct->priority),
                                                        std::move(ct->run_spec), std::move(ct->dependencies),
                                                        std::move(ct->trace_ctx),
                                                        std::move(ct->release_on_complete), ct->expected_nbytes});
      if (run->tasks.size() == kComputeTasksMax) close_run();
    }
  }
  close_run();
  return records;
}

// The warning for a worker write that failed (`written` holds the error) or timed out (none).
void warn_worker_write_lost(const TaskKey& peer, std::size_t n, const ComputeKeys& compute_keys,
                            const std::optional<velmor_comm::CommResult<void>>& written,
                            std::chrono::nanoseconds worker_timeout) {
  if (!written) {
    VELMOR_WARN("lifecycle", fmt::format("send_batch to worker {} timed out after {} (lost {} messages, compute_tasks={})",
                                         velmor_base::escape_line_cut(peer.view()), duration_debug(worker_timeout), n,
                                         compute_task_text(compute_keys)));
  } else {
    VELMOR_WARN("lifecycle", fmt::format("send_batch to worker {} failed (lost {} messages, compute_tasks={}): {}",
                                         velmor_base::escape_line_cut(peer.view()), n, compute_task_text(compute_keys),
                                         written->error().debug()));
  }
}

}  // namespace

Duration worker_send_timeout() {
  static constinit velmor_base::settings::Once<Duration> kTimeout{[] {
    return velmor_base::settings::read_duration("VELMOR_WORKER_SEND_TIMEOUT", Duration::from_secs(10));
  }};
  return kTimeout.get();
}

PeerSenders::PeerSenders(rt::Executor ex, std::chrono::nanoseconds worker_timeout)
    : ex_(ex), worker_timeout_(worker_timeout), tasks_(std::move(ex)) {}

void PeerSenders::remove(std::string_view peer) {
  auto t = table_.borrow();
  auto it = t->entries.find(peer);
  if (it == t->entries.end()) return;
  it->second.task.abort();
  it->second.watchdog.abort();
  t->entries.erase(it);
}

void PeerSenders::remove_if_bound_to(std::string_view peer, const Comm* conn) {
  auto t = table_.borrow();
  auto it = t->entries.find(peer);
  if (it == t->entries.end() || it->second.connection.get() != conn) return;
  it->second.task.abort();
  it->second.watchdog.abort();
  t->entries.erase(it);
}

bool PeerSenders::has_sender(std::string_view peer) {
  auto t = table_.borrow();
  return t->entries.contains(peer);
}

std::shared_ptr<Comm> PeerSenders::sender_connection(std::string_view peer) {
  auto t = table_.borrow();
  auto it = t->entries.find(peer);
  return it == t->entries.end() ? nullptr : it->second.connection;
}

void PeerSenders::start_sender(Table& t, const TaskKey& peer, std::shared_ptr<Comm> conn, OutboundChunk first) {
  auto [tx, rx] = rt::make_queue<OutboundChunk>(rt::kUnbounded);
  // Worker writes are timed by a watchdog, unless the limit is too short or too long for one.
  std::shared_ptr<WriteWatch> watch;
  if (first.index() == 0 && worker_timeout_ >= kWatchedWriteLimitMin &&
      worker_timeout_ < rt::Clock::time_point::max() - rt::Clock::now()) {
    watch = std::make_shared<WriteWatch>();
  }
  tx.try_push(std::move(first));
  rt::TaskHandle h =
      tasks_.spawn(peer_sender_loop(peer, std::move(rx), conn, t.send_failures, worker_timeout_, watch));
  rt::TaskHandle dog;
  if (watch) dog = tasks_.spawn(watch_worker_writes(watch, h, worker_timeout_));
  t.entries.insert_or_assign(peer, PeerSender{std::move(tx), std::move(h), std::move(conn), std::move(dog)});
}

void queue_messages(PeerSenders& senders, const ConnectionManager& cm, ClientMessages client_msgs,
                    WorkerMessages worker_msgs) {
  auto t = senders.table().borrow();
  for (auto& [client, list] : client_msgs) {
    std::vector<ClientMessage> out;
    out.reserve(list.size());
    std::vector<TaskKey> keys;
    for (ClientMessage& m : list) {
      if (auto* k = std::get_if<tc::KeyInMemory>(&as_variant(m))) {
        keys.push_back(std::move(k->key));
      } else {
        out.push_back(std::move(m));
      }
    }
    if (!keys.empty()) out.push_back(ClientMessage(tc::KeysInMemory{std::move(keys)}));
    const std::size_t n = out.size();
    queue_chunk(senders, *t, cm, client, OutboundChunk(std::in_place_index<1>, std::move(out)), n);
  }
  for (auto& [worker, list] : worker_msgs) {
    const std::size_t n = list.size();
    queue_chunk(senders, *t, cm, worker, OutboundChunk(std::in_place_index<0>, std::move(list)), n);
  }
}

void batch_worker_messages(const TaskKey& worker, std::vector<Message>& out,
                           std::vector<velmor_core::ComputeTaskSpec>& pending) {
  for (std::size_t i = 0; i < pending.size(); i += kComputeTasksMax) {
    const std::size_t end = std::min(pending.size(), i + kComputeTasksMax);
    tw::ComputeTasks run;
    run.tasks.reserve(end - i);
    for (std::size_t j = i; j < end; ++j) run.tasks.push_back(std::move(pending[j]));
    out.push_back(Message::to_worker(worker, WorkerMessage(std::move(run))));
  }
  pending.clear();
}

namespace {

std::size_t chunk_size(const OutboundChunk& c) {
  return c.index() == 0 ? std::get<0>(c).size() : std::get<1>(c).size();
}

// The runs of the held messages that make the next batch: at most 100, from the first not yet
// written; their count.
std::size_t next_batch(std::deque<OutboundChunk>& held, std::size_t front_pos, OutboundBatch& batch) {
  std::size_t room = kBatchMax;
  std::size_t pos = front_pos;
  for (OutboundChunk& c : held) {
    if (room == 0) break;
    const std::size_t n = std::min(room, chunk_size(c) - pos);
    if (c.index() == 0) {
      batch.worker.push_back(std::span<WorkerMessage>(std::get<0>(c)).subspan(pos, n));
    } else {
      batch.client.push_back(std::span<ClientMessage>(std::get<1>(c)).subspan(pos, n));
    }
    room -= n;
    pos = 0;
  }
  return kBatchMax - room;
}

}  // namespace

rt::Task<void> watch_worker_writes(std::shared_ptr<WriteWatch> watch, rt::TaskHandle sender,
                                   std::chrono::nanoseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (sender.is_finished()) co_return;
    timer.expires_at(watch->writing ? watch->started + limit : rt::Clock::now() + limit);
    co_await timer.async_wait(asio::use_awaitable);
    if (sender.is_finished()) co_return;
    // A write begun while the timer ran is looked at again at its own deadline.
    if (watch->writing && rt::Clock::now() - watch->started >= limit) {
      watch->timed_out = true;
      sender.abort();
      co_return;
    }
  }
}

rt::Task<void> peer_sender_loop(TaskKey peer, rt::Receiver<OutboundChunk> queue, std::shared_ptr<Comm> conn,
                                std::optional<rt::Sender<SendFailure>> failures,
                                std::chrono::nanoseconds worker_timeout, std::shared_ptr<WriteWatch> watch) {
  // Spawning may start a task inline: step aside first, so the producer that started this
  // sender finishes queueing its messages and the first batch takes them all.
  co_await rt::yield_now();
  std::deque<OutboundChunk> held;  // taken off the queue, not yet written
  std::size_t front_pos = 0;       // messages of held.front() already written
  std::size_t available = 0;       // messages held and not yet written
  for (;;) {
    if (held.empty()) {
      std::optional<OutboundChunk> next = co_await queue.recv();
      if (!next) co_return;
      available = chunk_size(*next);
      held.push_back(std::move(*next));
      front_pos = 0;
    }
    while (available < kBatchMax) {
      auto more = queue.try_recv();
      if (!more.ok()) break;
      available += chunk_size(more.value());
      held.push_back(std::move(more).value());
    }
    // A deque keeps its elements in place when it grows, so the runs stay valid.
    OutboundBatch batch;
    std::size_t taken = next_batch(held, front_pos, batch);
    if (!co_await flush_peer(conn, peer, failures, batch, worker_timeout, watch.get())) co_return;
    available -= taken;
    while (taken > 0) {
      const std::size_t k = std::min(taken, chunk_size(held.front()) - front_pos);
      front_pos += k;
      taken -= k;
      if (front_pos == chunk_size(held.front())) {
        held.pop_front();
        front_pos = 0;
      }
    }
  }
}

rt::Task<bool> flush_peer(std::shared_ptr<Comm> conn, TaskKey peer,
                          std::optional<rt::Sender<SendFailure>>& failures, OutboundBatch& batch,
                          std::chrono::nanoseconds worker_timeout, WriteWatch* watch) {
  if (std::vector<Message> records = client_records(peer, batch); !records.empty()) {
    const std::size_t n = records.size();
    auto written = co_await timed_send_batch(*conn, std::move(records), "scheduler.sender.flush_client");
    if (!written.ok()) {
      VELMOR_WARN("client", fmt::format("send_batch to client {} failed (lost {} messages): {}", velmor_base::escape_line_cut(peer.view()), n,
                                        written.error().debug()));
      // The stream may hold half a frame: nothing more can be written on it. The registration
      // stays, so the disconnect that follows releases the client.
      conn->close();
    }
  }

  if (batch.worker.empty()) co_return true;
  ComputeKeys compute_keys;
  std::vector<Message> records = worker_records(peer, batch, compute_keys);
  const std::size_t n = records.size();
  std::optional<velmor_comm::CommResult<void>> written;
  if (watch) {
    watch->started = rt::Clock::now();
    ++watch->started_count;
    watch->writing = true;
    try {
      written.emplace(co_await timed_send_batch(*conn, std::move(records), "scheduler.sender.flush_worker"));
    } catch (const boost::system::system_error& e) {
      watch->writing = false;
      // The watchdog's cancellation is this write's time-out; any other goes on up.
      if (!watch->timed_out || e.code() != asio::error::operation_aborted) throw;
    }
    watch->writing = false;
  } else {
    auto op = timed_send_batch(*conn, std::move(records), "scheduler.sender.flush_worker");
    auto limited = co_await rt::with_timeout_try_first(worker_timeout, std::move(op));
    if (limited) written.emplace(std::move(*limited));
  }
  if (written && written->ok()) co_return true;
  warn_worker_write_lost(peer, n, compute_keys, written, worker_timeout);
  if (failures) failures->try_push(SendFailure{peer, conn});
  co_return false;
}

SenderFlushClock SenderFlushClock::start() {
  velmor_core::timing_buckets::g_sender_busy.open(velmor_core::spans::now_ns());
  return SenderFlushClock();
}

SenderFlushClock::~SenderFlushClock() {
  if (live_) velmor_core::timing_buckets::g_sender_busy.close(velmor_core::spans::now_ns());
}

rt::Task<void> send_query_reply(Message reply, std::shared_ptr<Comm> conn, TaskKey requester,
                                std::chrono::nanoseconds limit) {
  auto op = timed_send_one(*conn, std::move(reply));
  auto written = co_await rt::with_timeout_try_first(limit, std::move(op));
  if (written && written->ok()) co_return;
  if (!written) {
    VELMOR_DEBUG("client", fmt::format("query response send to {} timed out", velmor_base::escape_line_cut(requester.view())));
  } else {
    VELMOR_DEBUG("client", fmt::format("query response send to {} failed: {}", velmor_base::escape_line_cut(requester.view()),
                                       written->error().debug()));
  }
  conn->close();
}

rt::Task<void> handle_send_failures(rt::Receiver<SendFailure> failures, std::weak_ptr<PeerSenders> weak_senders,
                                    std::weak_ptr<WorkerRemoval> weak_state, std::weak_ptr<ConnectionManager> weak_cm) {
  for (;;) {
    std::optional<SendFailure> f = co_await failures.recv();
    if (!f) co_return;
    auto senders = weak_senders.lock();
    auto state = weak_state.lock();
    auto cm = weak_cm.lock();
    if (!senders || !state || !cm) co_return;
    const std::string_view w = f->worker.view();
    if (!cm->is_current(w, f->connection.get())) {
      senders->remove_if_bound_to(w, f->connection.get());
      VELMOR_DEBUG("lifecycle", fmt::format("Ignoring stale outbound send failure for {}", velmor_base::escape_line_cut(w)));
      continue;
    }
    cm->remove_if_current(w, f->connection);
    senders->remove(w);
    if (!state->has_worker(w)) continue;
    VELMOR_WARN("lifecycle", fmt::format("Removing worker {} after scheduler outbound send failure", velmor_base::escape_line_cut(w)));
    StepMessages out = state->remove_worker(f->worker);
    if (!no_messages(out)) queue_messages(*senders, *cm, std::move(out));
  }
}

void start_worker_send_failure_handler(const std::shared_ptr<PeerSenders>& senders,
                                       std::weak_ptr<WorkerRemoval> state, std::weak_ptr<ConnectionManager> cm) {
  auto [tx, rx] = rt::make_queue<SendFailure>(rt::kUnbounded);
  {
    auto t = senders->table().borrow();
    t->send_failures = std::move(tx);
  }
  rt::spawn_detached(senders->executor(), handle_send_failures(std::move(rx), senders, std::move(state), std::move(cm)));
}

std::string duration_debug(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace velmor_scheduler
