// The process-wide registry of the service hosts' threads. Every scheduler, worker and client
// thread is registered when it starts and stays registered until someone joins it: a close, or
// the interpreter's exit hook, which fires every registered stop signal and joins what is left,
// so no host thread (nor the executor threads it owns) touches Python after finalisation began.
// No Python here.
#pragma once

#include <cstdint>
#include <functional>

#include "base/runtime/loop.hpp"

namespace velmor::hosts {

// The order in which the exit hook joins: clients first (they talk to schedulers), then
// network workers (each stopped by its own signal), then schedulers, then in-process workers
// (which end once their scheduler's connections are gone), and last the thread that drops the
// references the others let go of.
enum class HostKind : uint8_t { Client = 0, NetworkWorker = 1, Scheduler = 2, InprocessWorker = 3, RefDrain = 4 };

using ThreadId = uint64_t;

// Takes over a started host thread. `stop` (may be empty) asks it to end; it is called from
// the exit hook and must not block.
ThreadId register_thread(HostKind kind, velmor_base::rt::OsThread thread, std::function<void()> stop);

// Joins the thread if it is still registered; a second caller waits until the first has joined
// it. Call without the interpreter lock. True when this call did the join.
bool join_thread(ThreadId id);

// Fires every registered stop signal, then joins every registered thread kind by kind, until
// none is left. Call without the interpreter lock.
void join_all();

// In a forked child, at the fork: forgets the parent's threads (their handles are left as they
// are), which the child does not have.
void forget_in_child();

// How many threads are registered and not yet joined.
size_t registered_count();

// Whether a thread of this kind was ever registered in this process (a forked child counts its
// parent's, whose hosts it was copied from).
bool has_started(HostKind kind);

}  // namespace velmor::hosts
