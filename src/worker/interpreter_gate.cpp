#include "worker/interpreter_gate.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>

namespace velmor_worker {

namespace {

// Trials are judged after this many samples. A trial is undone only when the threads it let in
// were found waiting for the interpreter lock half of the time and the threads did not keep
// kTrialGain times as many CPUs busy as before: work bound to the lock keeps one busy however
// many threads take turns on it. (A ratio, not a number of CPUs: on a machine busy with other
// work every thread gets a share of a CPU.) Holding back work that lets go of the lock costs more
// than a trial that stands in error, which the looks after it undo.
constexpr uint32_t kTrialSamples = 6;
constexpr double kTrialGain = 1.3;
// Samples that find threads waiting for the lock, less those that find none, before the limit
// drops.
constexpr uint32_t kContendedSamples = 4;
// Found blocked this many samples in a row: a thread passing through a short call is not.
constexpr uint32_t kBlockedSamples = 2;
constexpr uint64_t kMaxLimit = 1024;
// Around a learnt address of the lock's waits, the lock's other waits (its condition variables
// and mutexes sit together).
constexpr uint64_t kLockSpan = 256;
constexpr long kFutexCall = SYS_futex;

std::string_view next_word(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  const size_t end = std::min(s.find_first_of(" \n"), s.size());
  std::string_view w = s.substr(0, end);
  s.remove_prefix(end);
  return w;
}

bool parse_number(std::string_view w, uint64_t& out) {
  int base = 10;
  if (w.size() > 2 && w[0] == '0' && w[1] == 'x') {
    w.remove_prefix(2);
    base = 16;
  }
  return !w.empty() && std::from_chars(w.data(), w.data() + w.size(), out, base).ec == std::errc{};
}

}  // namespace

InterpreterGate::Activity InterpreterGate::classify(std::string_view line, uint64_t lock_lo, uint64_t lock_hi,
                                                    uint64_t* learnt) {
  std::string_view rest = line;
  const std::string_view call = next_word(rest);
  uint64_t nr = 0;
  // "running" (on a CPU or ready for one), "-1 ..." (stopped outside a call: a fault), or
  // unreadable: taken as running.
  if (call.empty() || call.front() == '-' || !parse_number(call, nr)) return Activity::Running;
  if (nr != static_cast<uint64_t>(kFutexCall)) return Activity::Blocked;
  uint64_t addr = 0;
  if (!parse_number(next_word(rest), addr)) return Activity::InterpreterWait;
  if (learnt != nullptr) *learnt = addr;
  if (lock_lo == 0 && lock_hi == 0) return Activity::InterpreterWait;
  return addr >= lock_lo && addr <= lock_hi ? Activity::InterpreterWait : Activity::Blocked;
}

InterpreterGate::Seat::Seat(uintptr_t owner) : owner_(owner) {
  clockid_t clk{};
  clock_ = pthread_getcpuclockid(pthread_self(), &clk) == 0 ? clk : CLOCK_THREAD_CPUTIME_ID;
  const auto tid = static_cast<long>(::syscall(SYS_gettid));
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  fd_ = ::open((dir + "/syscall").c_str(), O_RDONLY | O_CLOEXEC);
  sched_fd_ = ::open((dir + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
}

InterpreterGate::Seat::~Seat() {
  if (fd_ >= 0) ::close(fd_);
  if (sched_fd_ >= 0) ::close(sched_fd_);
}

InterpreterGate& interpreter_gate() {
  // Never destroyed: executor threads may still pass it while the process exits.
  static auto* gate = new InterpreterGate();
  return *gate;
}

uint64_t InterpreterGate::limit() const {
  std::lock_guard lock(m_);
  return limit_;
}

uint64_t InterpreterGate::admitted() const {
  std::lock_guard lock(m_);
  return holders_.size();
}

const InterpreterGate::Verdict* InterpreterGate::find_verdict_locked(uint64_t group) const {
  for (const auto& v : verdicts_) {
    if (v.group == group) return &v;
  }
  return nullptr;
}

InterpreterGate::Verdict& InterpreterGate::verdict_locked(uint64_t group) {
  if (const Verdict* found = find_verdict_locked(group)) return const_cast<Verdict&>(*found);
  Verdict& v = verdicts_[next_verdict_];
  next_verdict_ = (next_verdict_ + 1) % verdicts_.size();
  v = Verdict{};
  v.group = group;
  return v;
}

InterpreterGate::Activity InterpreterGate::look_at(Seat& s) {
  if (s.fd_ < 0) return Activity::Running;
  char buf[256];
  const ssize_t n = ::pread(s.fd_, buf, sizeof buf, 0);
  if (n <= 0) return Activity::Running;
  const std::string_view line(buf, static_cast<size_t>(n));
  if (s.taking_lock_.load(std::memory_order_relaxed)) {
    // Whatever it sleeps on now is the interpreter lock.
    // Whatever it sleeps on now is the interpreter lock; a thread's first take of it may also
    // wait once on the interpreter's table of threads, so an address counts when seen twice.
    uint64_t addr = 0;
    if (classify(line, 0, 0, &addr) == Activity::InterpreterWait && addr > kLockSpan) {
      const bool near = addr + kLockSpan >= lock_seen_ && addr <= lock_seen_ + kLockSpan;
      if (!near) {
        lock_seen_ = addr;
      } else if (lock_lo_ == 0 && lock_hi_ == 0) {
        lock_lo_ = std::min(addr, lock_seen_) - kLockSpan;
        lock_hi_ = std::max(addr, lock_seen_) + kLockSpan;
      }
    }
    return Activity::InterpreterWait;
  }
  return classify(line, lock_lo_, lock_hi_, nullptr);
}

bool InterpreterGate::stalled_locked(Clock::time_point now) const {
  const auto last = Clock::time_point(Clock::duration(last_progress_ns_.load(std::memory_order_relaxed)));
  return now - head_since_ >= kMaxWait && now - std::max(last, head_since_) >= kMaxWait;
}

bool InterpreterGate::admissible_locked(Clock::time_point now) const {
  if (waiters_.empty()) return false;
  if (counted_ < limit_ || stalled_locked(now)) return true;
  // Tasks of a kind found blocking outside the interpreter go in beside those blocked.
  const Verdict* v = find_verdict_locked(waiters_.front()->group_);
  return v != nullptr && now < v->blocks_until;
}

void InterpreterGate::admit_locked(Clock::time_point now) {
  if (!waiters_.empty() && !trial_) {
    // A kind of task that ran well on more threads before starts there.
    const Verdict* v = find_verdict_locked(waiters_.front()->group_);
    if (v != nullptr && v->limit > limit_) limit_ = v->limit;
  }
  bool head_changed = false;
  while (admissible_locked(now)) {
    Seat* s = waiters_.front();
    waiters_.pop_front();
    s->admitted_ = true;
    s->counted_ = true;
    s->last_ = Activity::Running;
    s->streak_ = 0;
    s->busy_since_ = {};
    ++counted_;
    holders_.push_back(s);
    holders_n_.store(holders_.size(), std::memory_order_relaxed);
    s->cv_.notify_one();
    head_since_ = now;
    head_changed = true;
  }
  if (head_changed && !waiters_.empty()) waiters_.front()->cv_.notify_one();
  over_.store(counted_ > limit_ && !waiters_.empty(), std::memory_order_relaxed);
}

void InterpreterGate::start_trial_locked(Clock::time_point now, double cpu) {
  const uint64_t group = waiters_.front()->group_;
  const Verdict* v = find_verdict_locked(group);
  if (v != nullptr && now < v->retry_after) return;
  trial_ = true;
  trial_group_ = group;
  limit_before_ = limit_;
  limit_ = std::min(2 * limit_, kMaxLimit);
  trial_samples_ = 0;
  trial_cpu_before_ = cpu;
  trial_cpu_ = 0;
  trial_waits_ = 0;
}

void InterpreterGate::judge_trial_locked(Clock::time_point now) {
  trial_ = false;
  Verdict& v = verdict_locked(trial_group_);
  const uint32_t looks = trial_samples_ - 1;
  const double during = trial_cpu_ / static_cast<double>(looks);
  const bool gained = during >= trial_cpu_before_ * kTrialGain && during >= trial_cpu_before_ + 0.15;
  const bool waited = 2 * trial_waits_ >= looks * (limit_ - limit_before_);
  if (gained || !waited) {
    v.limit = std::max(v.limit, limit_);
    v.backoff = std::chrono::nanoseconds{0};
    return;
  }
  limit_ = limit_before_;
  if (v.limit > limit_) v.limit = limit_;
  v.backoff = v.backoff.count() == 0 ? kFirstBackoff : std::min(2 * v.backoff, kMaxBackoff);
  v.retry_after = now + v.backoff;
}

bool InterpreterGate::may_continue(Clock::time_point now) {
  last_progress_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  // With several threads inside, one of them looks at the others now and then: the limit may
  // have to come down while nobody waits.
  if (holders_n_.load(std::memory_order_relaxed) > 1 &&
      now.time_since_epoch().count() - last_sample_ns_.load(std::memory_order_relaxed) >=
          std::chrono::duration_cast<Clock::duration>(kSamplePeriod).count()) {
    std::lock_guard lock(m_);
    if (now - last_sample_ >= kSamplePeriod) {
      sample_locked(now);
      admit_locked(now);
    }
  }
  return !over_.load(std::memory_order_relaxed);
}

// The share of the window since the last look that the thread ran or was ready to run: its CPU
// clock (exact) plus the time it waited for a CPU, from the kernel's schedstat line (brought up to
// date when it next runs). A thread bound to the interpreter lock sleeps while it waits for it; a
// thread of a machine short of CPUs is ready and waiting, and still counts as busy.
double InterpreterGate::busy_rate(Seat& s, Clock::time_point now) {
  uint64_t busy = 0;
  timespec ts{};
  if (::clock_gettime(static_cast<clockid_t>(s.clock_), &ts) == 0) {
    busy = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  if (s.sched_fd_ >= 0) {
    char buf[96];
    const ssize_t n = ::pread(s.sched_fd_, buf, sizeof buf, 0);
    std::string_view rest(buf, n > 0 ? static_cast<size_t>(n) : 0);
    uint64_t delay = 0;
    (void)next_word(rest);
    if (parse_number(next_word(rest), delay)) busy += delay;
  }
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.busy_since_).count();
  const double rate = s.busy_since_ == Clock::time_point{} || window <= 0 || busy < s.busy_at_
                          ? 1.0
                          : std::min(1.0, static_cast<double>(busy - s.busy_at_) / static_cast<double>(window));
  s.busy_at_ = busy;
  s.busy_since_ = now;
  return rate;
}

void InterpreterGate::sample_locked(Clock::time_point now) {
  last_sample_ = now;
  last_sample_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  uint64_t counted = 0;
  uint64_t lock_waits = 0;
  double cpu = 0;  // CPUs the counted threads kept busy, or were ready to, since the last look
  bool unsettled = false;
  for (Seat* h : holders_) {
    const Observation o = observe_ ? observe_(*h, now) : Observation{look_at(*h), busy_rate(*h, now)};
    const Activity a = o.activity;
    const double rate = o.busy;
    h->streak_ = a == h->last_ ? h->streak_ + 1 : 1;
    h->last_ = a;
    h->counted_ = !(a == Activity::Blocked && h->streak_ >= kBlockedSamples);
    if (!h->counted_) {
      verdict_locked(h->group_).blocks_until = now + kBlocksMemory;
      continue;
    }
    ++counted;
    cpu += rate;
    if (a == Activity::Blocked) unsettled = true;  // blocked, or passing through a call: look again
    // A thread just let in waits for the lock as it starts: only a wait that lasts counts.
    if (a == Activity::InterpreterWait && (h->streak_ >= 2 || !h->taking_lock_.load(std::memory_order_relaxed))) {
      ++lock_waits;
    }
    if (a == Activity::Running && h->streak_ >= kBlockedSamples) {
      if (auto* v = const_cast<Verdict*>(find_verdict_locked(h->group_))) v->blocks_until = {};
    }
  }
  counted_ = counted;
  if (trial_) {
    // The first look after the threads came in is of their start.
    if (++trial_samples_ > 1) {
      trial_cpu_ += cpu;
      trial_waits_ += static_cast<uint32_t>(lock_waits);
    }
    if (trial_samples_ >= kTrialSamples) judge_trial_locked(now);
    return;
  }
  // Threads that wait for the lock and add no CPU to the others' show the limit too high: work
  // bound to the lock keeps all but one of them waiting; work that lets go of it keeps the CPUs
  // busy, even when its threads meet at the lock now and then.
  if (counted >= 2 && 2 * lock_waits >= counted && cpu < static_cast<double>(counted - lock_waits) + 0.5) {
    ++contended_;
  } else if (contended_ > 0) {
    --contended_;
  }
  if (contended_ >= kContendedSamples) {
    contended_ = 0;
    lower_limit_locked(now, std::max<uint64_t>(1, counted - lock_waits));
    return;
  }
  if (lock_waits == 0 && !unsettled && counted >= limit_ && !waiters_.empty()) start_trial_locked(now, cpu);
}

void InterpreterGate::lower_limit_locked(Clock::time_point now, uint64_t limit) {
  limit_ = limit;
  // What the running kinds of task learnt to run on no longer serves them.
  for (Seat* h : holders_) {
    Verdict& v = verdict_locked(h->group_);
    if (v.limit > limit_) {
      v.limit = limit_;
      v.backoff = std::max<std::chrono::nanoseconds>(v.backoff, kFirstBackoff);
      v.retry_after = now + v.backoff;
    }
  }
}

void InterpreterGate::enter(Seat& seat, std::string_view group) {
  std::unique_lock lock(m_);
  auto now = Clock::now();
  seat.group_ = std::hash<std::string_view>{}(group);
  seat.admitted_ = false;
  if (holders_.empty() && waiters_.empty()) {
    limit_ = 1;  // idle: what ran before says nothing of what comes
    trial_ = false;
    contended_ = 0;
  }
  if (waiters_.empty()) head_since_ = now;
  waiters_.push_back(&seat);
  admit_locked(now);
  while (!seat.admitted_) {
    if (waiters_.front() != &seat) {
      seat.cv_.wait(lock);
      continue;
    }
    seat.cv_.wait_until(lock, std::max(last_sample_ + kSamplePeriod, now + kSamplePeriod / 4));
    now = Clock::now();
    if (seat.admitted_) break;
    if (now - last_sample_ >= kSamplePeriod) sample_locked(now);
    admit_locked(now);
  }
}

bool InterpreterGate::may_stay(const Seat& seat) const {
  std::lock_guard lock(m_);
  if (counted_ > limit_) return false;
  return std::none_of(waiters_.begin(), waiters_.end(), [&](const Seat* w) { return w->owner_ != seat.owner_; });
}

void InterpreterGate::leave(Seat& seat) {
  std::lock_guard lock(m_);
  auto it = std::find(holders_.begin(), holders_.end(), &seat);
  if (it != holders_.end()) {
    *it = holders_.back();
    holders_.pop_back();
    holders_n_.store(holders_.size(), std::memory_order_relaxed);
    if (seat.counted_ && counted_ > 0) --counted_;
  }
  seat.admitted_ = false;
  seat.counted_ = false;
  admit_locked(Clock::now());
}

}  // namespace velmor_worker
