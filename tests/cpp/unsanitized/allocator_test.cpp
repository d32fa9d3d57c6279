// The worker's allocator thresholds, with glibc's own allocator (a sanitizer brings its own).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "worker/malloc_trim.hpp"

namespace {

// Minor page faults of this thread over `rounds` rounds of four 8 MiB blocks written whole and
// freed, as four executor threads' results come and go.
long churn_faults(int rounds) {
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  for (int r = 0; r < rounds; ++r) {
    void* blocks[4];
    for (auto& b : blocks) {
      b = std::malloc(8 << 20);
      std::memset(b, r, 8 << 20);
    }
    for (auto* b : blocks) std::free(b);
  }
  getrusage(RUSAGE_THREAD, &after);
  return after.ru_minflt - before.ru_minflt;
}

// Runs `body` in a child process (the thresholds stay there) and returns its exit status.
template <typename F>
int in_child(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(WorkerAllocator, ResultsFreedBetweenTasksAreNotFaultedInAgain) {
  const int status = in_child([] {
    if (!velmor_worker::malloc_trim::apply_worker_thresholds()) return 2;
    (void)churn_faults(1);  // the heap grows once
    // Without the thresholds every round gives its 32 MiB back and faults it in again: 8192
    // faults a round. Kept, a round faults next to nothing.
    return churn_faults(8) < 2048 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "2: not applied; 1: the blocks were faulted in again";
}

}  // namespace
