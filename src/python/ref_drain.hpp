// The thread that drops the Python references other threads let go of without the interpreter
// lock (a worker's loop releasing a stored result, say).
#pragma once

namespace velmor::ref_drain {

// Starts the process's drain thread once (later calls do nothing); call with the lock held.
// Until it runs, such references wait for the next thread that takes the lock, or for the main
// thread's pending calls, which never run while the main thread blocks in C (a worker script
// waiting in wait_closed): the values' memory would stay with them. False when the thread
// could not be started (the references then go as they did without it).
bool start();

// Called as the interpreter begins to exit, before the atexit callbacks, with the lock held:
// from then on the thread drops no reference, so no finalizer of a released value (a temporary
// store removing its directory) races the callbacks' own clean-up.
void pause_for_exit();

// In a forked child, at the fork (no Python, no lock taken): forgets the parent's drain, which
// has no thread here.
void forget_in_child();
// In a forked child, once the interpreter runs again: starts the child's own drain when the
// parent had one.
bool restart_in_child();

}  // namespace velmor::ref_drain
