#include "scheduler/expansion_phases.hpp"

#include <exception>
#include <utility>

#include "base/runtime/loop.hpp"

namespace velmor_scheduler {

PhaseReporter make_phase_reporter(rt::Sender<PhaseReport> queue) {
  // std::function needs a copyable target; the sender is copyable and each copy keeps the queue
  // open, so the reporter holds it behind one shared pointer.
  auto q = std::make_shared<rt::Sender<PhaseReport>>(std::move(queue));
  return std::make_shared<const PhaseReporterFn>([q](std::string_view phase, const PhaseAttributes& attributes) {
    q->try_push(PhaseReport{std::string(phase), attributes});
  });
}

rt::Task<ExpansionResult> run_expander(rt::BlockingPool& pool, Expander expander, velmor_core::SharedBytes expr,
                                       PhaseReporter reporter) {
  auto job = [expander = std::move(expander), expr = std::move(expr),
              reporter = std::move(reporter)]() mutable noexcept -> ExpansionResult {
    ExpansionResult out = velmor_base::Err(ExpansionError{std::string(kExpansionPanicPrefix) + "no expander", false});
    try {
      if (expander && *expander) out = (*expander)(expr.span(), reporter);
    } catch (const std::exception& e) {
      out = velmor_base::Err(ExpansionError{std::string(kExpansionPanicPrefix) + e.what(), false});
    } catch (...) {
      out = velmor_base::Err(ExpansionError{std::string(kExpansionPanicPrefix) + "unknown exception", false});
    }
    // Released here, not with the job: the phase queue ends as soon as the expansion does.
    reporter.reset();
    return out;
  };
  auto task = rt::spawn_blocking(pool, std::move(job));
  co_return co_await std::move(task);
}

rt::Task<void> forward_expansion_phases(rt::Receiver<PhaseReport> queue, PhaseSink sink) {
  for (;;) {
    std::optional<PhaseReport> r = co_await queue.recv();
    if (!r) co_return;
    PhaseAttributes attrs;
    attrs.reserve(r->attributes.size() + 1);
    attrs.emplace_back("source", "scheduler");
    for (auto& a : r->attributes) attrs.push_back(std::move(a));
    sink(std::move(r->name), std::move(attrs));
  }
}

namespace {
rt::Task<void> forward_then_signal(rt::Receiver<PhaseReport> queue, PhaseSink sink, rt::OneshotSender<bool> done) {
  co_await forward_expansion_phases(std::move(queue), std::move(sink));
  // Released unsent: the waiter learns that the forwarder has finished.
  auto finished = std::move(done);
}
}  // namespace

rt::OneshotReceiver<bool> spawn_phase_forwarder(const rt::Executor& ex, rt::Receiver<PhaseReport> queue,
                                                PhaseSink sink) {
  auto [tx, rx] = rt::make_oneshot<bool>();
  rt::spawn_detached(ex, forward_then_signal(std::move(queue), std::move(sink), std::move(tx)));
  return std::move(rx);
}

}  // namespace velmor_scheduler
