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

}  // namespace velmor::ref_drain
