// How many executor threads of the process run tasks at once, shared by every worker of the
// process (in-process workers share one interpreter). Threads that run Python code take turns on
// the interpreter lock: past one busy thread, another only adds lock hand-offs, each a sleep and
// a wake-up in the kernel, and stretches every task. Threads whose tasks let go of the lock
// (numeric kernels, I/O, sleeps, waits for other tasks) do run in parallel. What a task does
// inside cannot be seen from outside, so every kSamplePeriod the thread at the head of the
// waiters (or, with none, an admitted one between two tasks) looks at the admitted ones: from the
// kernel it reads whether each is on a CPU (or ready for one), waiting for the interpreter lock,
// or blocked on anything else, and how much CPU each used.
//  - A thread found blocked outside the interpreter twice running does not count: the next waiter
//    goes in, and so do waiters for the same kind of task. So admission is never why waiting work
//    cannot progress.
//  - When no counted thread waits for the lock, the limit is doubled on trial. The trial is undone
//    when the threads it let in mostly waited for the lock and the threads kept no more CPUs busy
//    than before (from their CPU clocks and the time they waited for a CPU). Its outcome is kept
//    per task group: the next run of the same kind of task starts at the limit that served it,
//    and a failed trial is not repeated for a while.
//  - Threads found waiting for the lock in most looks while adding no CPU to the others' show that
//    the limit is too high: it drops by as many.
// Waiters go in first come, first served, so the workers of a process take turns; one that has
// waited kMaxWait while no admitted thread ended a task goes in whatever the others do.
//
// The wait for the interpreter lock is told from other waits by the address the thread sleeps
// on, learnt from the admitted threads' own waits while they take the lock. Until it is known, a
// wait on a lock counts as a wait for the interpreter (only the longest wait lets a waiter in).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace velmor_worker {

class InterpreterGate {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the head waiter looks at the admitted threads.
  static constexpr std::chrono::nanoseconds kSamplePeriod = std::chrono::microseconds(200);
  // A waiter at the head goes in, whatever the admitted threads do, once it has waited this long
  // and none of them has ended a task meanwhile (they may be waiting for each other).
  static constexpr std::chrono::nanoseconds kMaxWait = std::chrono::milliseconds(20);
  // A failed trial is not tried again for the same task group for this long, doubling up to
  // kMaxBackoff with each failure.
  static constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::milliseconds(200);
  static constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(5);
  // How long a task group found blocking lets its waiters in beside the blocked ones.
  static constexpr std::chrono::nanoseconds kBlocksMemory = std::chrono::milliseconds(100);

  // What a thread was doing when looked at.
  enum class Activity : uint8_t { Running, InterpreterWait, Blocked };

  // One thread's place at the gate. Made on the thread that uses it, which it reads the state of;
  // used by that thread alone (taking_lock() aside).
  class Seat {
   public:
    // `owner` tells apart the threads of different workers (their queue).
    explicit Seat(uintptr_t owner);
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    // Around the thread's own wait for the interpreter lock: what it sleeps on then is the lock.
    void taking_lock(bool on) { taking_lock_.store(on, std::memory_order_relaxed); }

   private:
    friend class InterpreterGate;
    int fd_ = -1;  // the thread's current system call, from the kernel; -1: cannot be read
    uintptr_t owner_ = 0;
    std::atomic<bool> taking_lock_{false};
    std::condition_variable cv_;
    bool admitted_ = false;
    bool counted_ = false;  // counted among the threads that use the interpreter
    uint64_t group_ = 0;    // hash of the task group it came in with
    Activity last_ = Activity::Running;
    uint32_t streak_ = 0;   // samples in a row that found it doing `last_`
    int sched_fd_ = -1;     // the kernel's scheduler figures for it; -1: cannot be read
    int64_t clock_ = 0;     // its CPU clock
    uint64_t busy_at_ = 0;  // its CPU time plus time ready to run, at the last look
    Clock::time_point busy_since_;  // the last look; none: not looked at since it came in
  };

  // What a look at an admitted thread found: what it was doing, and the share of the time since
  // the last look it was busy on a CPU (or ready for one).
  struct Observation {
    Activity activity = Activity::Running;
    double busy = 1.0;
  };
  // Looks at an admitted thread; the default reads the kernel's view of it.
  using Observer = std::function<Observation(Seat& seat, Clock::time_point now)>;

  InterpreterGate() = default;
  explicit InterpreterGate(Observer observe) : observe_(std::move(observe)) {}
  InterpreterGate(const InterpreterGate&) = delete;
  InterpreterGate& operator=(const InterpreterGate&) = delete;

  // Blocks until the thread may run tasks; `group` names the kind of task it holds.
  void enter(Seat& seat, std::string_view group);
  // At a task boundary (`now`): whether the thread may go on without letting a waiter in.
  bool may_continue(Clock::time_point now);
  // Between two runs of tasks of an admitted thread: whether it may stay in for the next run of
  // its own worker's tasks: no thread of another worker waits, and the limit has not come down.
  bool may_stay(const Seat& seat) const;
  // The thread stops running tasks for now.
  void leave(Seat& seat);

  // For tests and reports.
  uint64_t limit() const;
  uint64_t admitted() const;

  // How a line of /proc/<pid>/task/<tid>/syscall reads: `lock_lo`..`lock_hi` bound the addresses
  // of the interpreter lock's waits (both 0: not known). A futex wait elsewhere, or any other
  // blocking call, is Blocked; `learnt` gets the futex address of a wait when there is one.
  static Activity classify(std::string_view line, uint64_t lock_lo, uint64_t lock_hi, uint64_t* learnt);

 private:
  struct Verdict {
    uint64_t group = 0;
    uint64_t limit = 0;             // a limit that served the group; 0: none
    Clock::time_point retry_after;  // no trial for the group before this
    std::chrono::nanoseconds backoff{0};
    Clock::time_point blocks_until;  // its tasks were found blocked outside the interpreter
  };

  Activity look_at(Seat& s);
  void admit_locked(Clock::time_point now);
  bool admissible_locked(Clock::time_point now) const;
  bool stalled_locked(Clock::time_point now) const;
  void sample_locked(Clock::time_point now);
  void judge_trial_locked(Clock::time_point now);
  void start_trial_locked(Clock::time_point now, double cpu);
  void lower_limit_locked(Clock::time_point now, uint64_t limit);
  static double busy_rate(Seat& s, Clock::time_point now);
  const Verdict* find_verdict_locked(uint64_t group) const;
  Verdict& verdict_locked(uint64_t group);

  Observer observe_;
  mutable std::mutex m_;
  std::vector<Seat*> holders_;
  std::deque<Seat*> waiters_;
  Clock::time_point head_since_;  // when the head waiter became the head
  Clock::time_point last_sample_;
  uint64_t limit_ = 1;
  uint64_t counted_ = 0;  // admitted threads not found blocked
  uint32_t contended_ = 0;  // samples that found threads waiting for the lock, less those that did not
  bool trial_ = false;
  uint64_t trial_group_ = 0;
  uint64_t limit_before_ = 1;
  uint32_t trial_samples_ = 0;
  double trial_cpu_before_ = 0;  // CPUs the threads kept busy before the trial
  double trial_cpu_ = 0;         // summed over the trial's looks
  uint32_t trial_waits_ = 0;     // threads found waiting for the lock, summed over its looks
  uint64_t lock_lo_ = 0;  // where threads wait for the interpreter lock; 0: not known yet
  uint64_t lock_hi_ = 0;
  uint64_t lock_seen_ = 0;  // the last address a thread taking the lock was seen waiting on
  std::array<Verdict, 64> verdicts_{};
  size_t next_verdict_ = 0;
  std::atomic<bool> over_{false};  // more threads counted than the limit, with waiters
  // Read without the lock by may_continue().
  std::atomic<size_t> holders_n_{0};
  std::atomic<Clock::rep> last_sample_ns_{0};
  std::atomic<Clock::rep> last_progress_ns_{0};  // an admitted thread last ended a task
};

// The gate of this process's interpreter.
InterpreterGate& interpreter_gate();

}  // namespace velmor_worker
