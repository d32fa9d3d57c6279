// A task's thread that waits for other tasks lends its place to its worker (see
// ExecutorQueue::lend_thread). Kept apart from executors.hpp so that the Python layer's waits
// include no runtime header.
#pragma once

namespace velmor_worker {

class ExecutorQueue;

// Made on an executor thread inside a task that waits: lends its place to the worker's queue
// while it lives. Made on any other thread it does nothing.
class LentThread {
 public:
  LentThread();
  ~LentThread();
  LentThread(const LentThread&) = delete;
  LentThread& operator=(const LentThread&) = delete;
  // Runs one task queued for this thread's worker, if any; true when it ran one. Call without
  // the interpreter lock.
  bool help_with_queued_task();
  bool lending() const { return queue_ != nullptr; }

 private:
  ExecutorQueue* queue_ = nullptr;
};

}  // namespace velmor_worker
