/*
 * Plays the cluster's side of the conversation with a scheduler, entirely in memory. Scheduler
 * calls run inside timed() and their messages go to route(), which tallies what clients hear and
 * passes worker messages to to_worker(). Whatever would take time on a real cluster becomes a
 * DriverEvent in pending_; step() draws one at random and apply() turns it into worker changes or
 * the next scheduler call, whose messages are routed in turn. On a worker, a task moves from
 * waiting through ready to running, and its result sits in done until a report carries it off.
 */
#include "core/scheduler_state/sched_driver.hpp"

#include <algorithm>
#include <utility>

#include "core/messages/to_client.hpp"

namespace velmor_core::scheduler::testing {

Driver::Driver(SchedulerState& s, DriverConfig cfg) : s_(s), cfg_(std::move(cfg)), rng_(cfg_.seed) {
  // finish() and the Deliver case call this without a check, and calling an empty std::function
  // throws.
  if (!cfg_.nbytes) cfg_.nbytes = [](const TaskKey&) { return int64_t{1000}; };
  // With a batch of 0, report() would take nothing from done and queue itself again, so run()
  // would not end.
  if (cfg_.batch == 0) cfg_.batch = 1;
}

void Driver::add_worker(std::string_view address, uint64_t nthreads, std::optional<uint64_t> memory_limit) {
  auto w = std::make_unique<FakeWorker>();
  w->address = SharedString(address);
  // With no thread, start_ready() would never start a task. The scheduler is still told the count
  // as passed.
  w->nthreads = std::max<uint64_t>(nthreads, 1);
  // Registered before the scheduler hears of it: route() discards messages for an address that
  // worker() cannot find, and those from this very call may already be for the new worker.
  workers_.push_back(std::move(w));
  route(timed([&] { return s_.add_worker_with_transitions(NewWorker{SharedString(address), nthreads, memory_limit, 0}); }));
}

void Driver::drop_worker(std::string_view address) {
  std::erase_if(workers_, [&](const auto& w) { return w->address.view() == address; });
  // Only events that happen on this worker go. A copy it has already sent, where it is merely
  // `from`, still arrives.
  std::erase_if(pending_, [&](const DriverEvent& e) { return e.worker.view() == address; });
}

FakeWorker* Driver::worker(std::string_view address) {
  for (auto& w : workers_) {
    if (w->address.view() == address) return w.get();
  }
  return nullptr;
}

void Driver::submit(std::string_view client, std::vector<TaskSpec> tasks, std::vector<TaskKey> wanted,
                    const GroupAssignment& assignment) {
  clients_[SharedString(client)];
  route(timed([&] { return s_.ingest_graph(std::move(tasks), std::move(wanted), SharedString(client), assignment); }));
}

// Calls no scheduler operation itself, directly or through to_worker(), so it does not recurse:
// follow-up work waits in pending_. Client messages are counted per key, which lets a test spot a
// duplicate; kinds not listed are ignored.
void Driver::route(StepMessages&& out) {
  for (auto& [id, list] : out.first) {
    FakeClient& c = clients_[id];
    for (ClientMessage& m : list) {
      if (auto* k = std::get_if<to_client::KeyInMemory>(&m)) {
        c.in_memory[k->key] += 1;
      } else if (auto* ks = std::get_if<to_client::KeysInMemory>(&m)) {
        for (const TaskKey& key : ks->keys) c.in_memory[key] += 1;
      } else if (auto* e = std::get_if<to_client::TaskErred>(&m)) {
        c.erred[e->key] += 1;
        c.erred_text.insert_or_assign(e->key, std::string(e->exception.begin(), e->exception.end()));
      } else if (auto* r = std::get_if<to_client::TaskResult>(&m)) {
        c.results[r->key] += 1;
      } else if (auto* rs = std::get_if<to_client::TaskResults>(&m)) {
        for (const auto& kv : rs->results) c.results[kv.first] += 1;
      }
    }
  }
  for (auto& [address, list] : out.second) {
    FakeWorker* w = worker(address.view());
    if (!w) continue;
    for (WorkerMessage& m : list) to_worker(*w, std::move(m));
  }
}

void Driver::to_worker(FakeWorker& w, WorkerMessage&& m) {
  if (auto* c = std::get_if<to_worker::ComputeTask>(&m)) {
    assign(w, std::move(*c));
  } else if (auto* cs = std::get_if<to_worker::ComputeTasks>(&m)) {
    for (ComputeTaskSpec& t : cs->tasks) {
      assign(w, to_worker::ComputeTask{t.key, t.priority, std::move(t.run_spec), t.dependencies, t.trace_ctx,
                                       std::move(t.release_on_complete), t.expected_nbytes});
    }
  } else if (auto* cc = std::get_if<to_worker::CancelCompute>(&m)) {
    cancel(w, cc->key);
  } else if (auto* f = std::get_if<to_worker::FreeKeys>(&m)) {
    for (const TaskKey& k : f->keys) {
      if (!needed_locally(w, k)) w.data.erase(k);
    }
  } else if (auto* g = std::get_if<to_worker::GetData>(&m)) {
    // Unlike SendData below, the keys are looked up only when the event is applied, so a value
    // erased in between is not answered.
    pending_.push_back(DriverEvent{DriverEvent::Kind::ClientData, w.address, {}, g->for_client, {}, g->keys});
  } else if (auto* sd = std::get_if<to_worker::SendData>(&m)) {
    // The source reads its values when the order arrives; they travel as one copy.
    std::vector<TaskKey> held;
    for (const TaskKey& k : sd->keys) {
      if (w.data.contains(k)) held.push_back(k);
    }
    // When none of the keys is held, no event is queued and the scheduler hears nothing of the
    // order.
    if (!held.empty()) {
      pending_.push_back(DriverEvent{DriverEvent::Kind::Deliver, sd->to_worker, w.address, {}, {}, std::move(held)});
    }
  }
}

bool Driver::inputs_local(const FakeWorker& w, const to_worker::ComputeTask& t) const {
  for (const TaskKey& d : t.dependencies) {
    if (!w.data.contains(d)) return false;
  }
  return true;
}

// A value a task assigned here still reads stays, whatever the scheduler says.
bool Driver::needed_locally(const FakeWorker& w, const TaskKey& key) const {
  auto reads = [&](const to_worker::ComputeTask& t) {
    return std::find(t.dependencies.begin(), t.dependencies.end(), key) != t.dependencies.end();
  };
  // Running tasks are not consulted: a task's inputs are not looked at again once it has started.
  return std::any_of(w.waiting.begin(), w.waiting.end(), reads) || std::any_of(w.ready.begin(), w.ready.end(), reads);
}

void Driver::assign(FakeWorker& w, to_worker::ComputeTask&& t) {
  // A repeat of a running task is dropped, otherwise it could queue a second Finish for the same
  // key.
  if (w.running.contains(t.key)) return;
  if (inputs_local(w, t)) {
    w.ready.push_back(std::move(t));
    start_ready(w);
  } else {
    w.waiting.push_back(std::move(t));
  }
}

// Fills free threads in arrival order, without looking at priority. With two threads, one task
// running and three ready, one starts and two stay. Each start queues the Finish that will later
// free the thread.
void Driver::start_ready(FakeWorker& w) {
  while (!w.ready.empty() && w.running.size() < w.nthreads) {
    to_worker::ComputeTask t = std::move(w.ready.front());
    w.ready.pop_front();
    const TaskKey key = t.key;
    w.running.insert_or_assign(key, std::move(t));
    pending_.push_back(DriverEvent{DriverEvent::Kind::Finish, w.address, {}, {}, key, {}});
  }
}

void Driver::wake_waiting(FakeWorker& w) {
  // Tasks still short of an input move to the front, and both groups keep their order: with only B
  // and D complete, A B C D becomes A C B D, then B and D move to ready.
  auto it = std::stable_partition(w.waiting.begin(), w.waiting.end(),
                                  [&](const to_worker::ComputeTask& t) { return !inputs_local(w, t); });
  for (auto j = it; j != w.waiting.end(); ++j) w.ready.push_back(std::move(*j));
  w.waiting.erase(it, w.waiting.end());
  start_ready(w);
}

// Clears the key from whichever stage it has reached, including a result not yet reported. A
// Finish already queued stays in pending_, and finish() ignores it if the key is not running. The
// freed thread is offered to the next ready task.
void Driver::cancel(FakeWorker& w, const TaskKey& key) {
  std::erase_if(w.waiting, [&](const auto& t) { return t.key == key; });
  std::erase_if(w.ready, [&](const auto& t) { return t.key == key; });
  w.running.erase(key);
  std::erase_if(w.done, [&](const TaskFinishedSpec& r) { return r.key == key; });
  start_ready(w);
}

void Driver::finish(FakeWorker& w, const TaskKey& key) {
  auto it = w.running.find(key);
  if (it == w.running.end()) return;  // cancelled meanwhile
  to_worker::ComputeTask t = std::move(it->second);
  w.running.erase(it);
  TaskFinishedSpec r;
  r.key = key;
  r.nbytes = cfg_.nbytes(key);
  r.thread_id = 1;
  r.startstops.push_back(Startstop{StartstopAction::Compute, 1'000'000'000, 1'001'000'000});
  // Stored before wake_waiting() below, so that tasks here that read this result can start at
  // once.
  w.data.insert_or_assign(key, r.nbytes);
  for (const TaskKey& k : t.release_on_complete) {
    // An input that another waiting or ready task reads is kept and left out of released_keys, so
    // the report names only what was really dropped.
    if (w.data.contains(k) && !needed_locally(w, k)) {
      w.data.erase(k);
      r.released_keys.push_back(k);
    }
  }
  w.done.push_back(std::move(r));
  wake_waiting(w);
  start_ready(w);
  // A busy worker folds reports until a batch is full; an idle one sends what it has.
  const bool busy = !w.running.empty() || !w.ready.empty();
  // With hold_reports and a batch of 8, three results on a busy worker wait; the eighth, or the
  // worker running dry, queues the report. Waiting tasks do not count as busy, since their inputs
  // may hinge on the very results being held. The flag keeps a second Report from being queued.
  if (!w.report_pending && (!cfg_.hold_reports || !busy || w.done.size() >= cfg_.batch)) {
    w.report_pending = true;
    pending_.push_back(DriverEvent{DriverEvent::Kind::Report, w.address, {}, {}, {}, {}});
  }
}

void Driver::report(FakeWorker& w) {
  w.report_pending = false;
  // A cancel may have emptied done since the event was queued.
  if (w.done.empty()) return;
  // Takes the oldest results first and queues another Report for the remainder: 20 results with a
  // batch of 8 leave as 8, 8 and 4, and other events may fall in between.
  const size_t n = std::min(w.done.size(), cfg_.batch);
  std::vector<TaskFinishedSpec> batch(std::make_move_iterator(w.done.begin()),
                                      std::make_move_iterator(w.done.begin() + static_cast<ptrdiff_t>(n)));
  w.done.erase(w.done.begin(), w.done.begin() + static_cast<ptrdiff_t>(n));
  if (!w.done.empty()) {
    w.report_pending = true;
    pending_.push_back(DriverEvent{DriverEvent::Kind::Report, w.address, {}, {}, {}, {}});
  }
  reports_sent += 1;
  const SharedString address = w.address;
  route(timed([&] { return s_.handle_tasks_finished(address, std::move(batch)); }));
}

void Driver::apply(DriverEvent& e) {
  // Looked up afresh because before_event may have dropped the worker; drop_worker() cannot purge
  // this event, which has already left pending_.
  FakeWorker* w = worker(e.worker.view());
  if (!w) return;
  switch (e.kind) {
    case DriverEvent::Kind::Finish:
      finish(*w, e.key);
      break;
    case DriverEvent::Kind::Report:
      report(*w);
      break;
    case DriverEvent::Kind::Deliver: {
      for (const TaskKey& k : e.keys) {
        if (!w->data.contains(k)) w->data.insert_or_assign(k, cfg_.nbytes(k));
      }
      const SharedString address = w->address;
      route(timed([&] { return s_.handle_data_received(e.keys, e.from, address); }));
      // Waiting tasks wake only after the scheduler's answer has been carried out, so a task it
      // cancels there does not start.
      if ((w = worker(address.view()))) wake_waiting(*w);
      break;
    }
    case DriverEvent::Kind::ClientData:
      for (const TaskKey& k : e.keys) {
        if (!w->data.contains(k)) continue;
        route(timed([&] { return s_.handle_data_for_client(k, SerializedValue{}, e.client); }));
      }
      break;
    case DriverEvent::Kind::Dropped:
      break;
  }
}

bool Driver::step() {
  if (pending_.empty()) return false;
  const size_t i = static_cast<size_t>(rng_() % pending_.size());
  DriverEvent e = std::move(pending_[i]);
  // Filling the gap with the last event avoids shifting the rest. The order of pending_ carries no
  // meaning, but it does depend on the seed alone for a given script, which keeps runs repeatable.
  pending_[i] = std::move(pending_.back());
  pending_.pop_back();
  // The event is already out of pending_, so the hook may edit that list freely; setting the kind
  // to Dropped cancels this one.
  if (before_event) before_event(*this, e);
  apply(e);
  return true;
}

uint64_t Driver::run(uint64_t max_steps) {
  uint64_t n = 0;
  while (n < max_steps && step()) ++n;
  return n;
}

}  // namespace velmor_core::scheduler::testing
