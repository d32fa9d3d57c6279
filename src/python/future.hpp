// The `velmor.Future` class: one task key whose outcome its client may fetch. A future holds
// its client's shared result-table members, so it stays usable after the client is gone.
#pragma once

#include <Python.h>

#include <chrono>
#include <memory>
#include <optional>

#include "python/binding.hpp"
#include "python/client_core.hpp"
#include "worker/lent_thread.hpp"

namespace velmor {

// Borrowed reference to the class; null with the error set when it cannot be made.
PyObject* future_class();

// A new Python future over `record` (its lease already taken). Null with the error set.
PyRef new_future(std::unique_ptr<client::FutureRecord> record);

// The record of a `Future` instance; null (no error set) for anything else.
client::FutureRecord* future_record(PyObject* obj);

// A `timeout` argument: None (or absent) for no deadline, else a float that is a valid
// duration. The outer optional is empty with the error set.
std::optional<std::optional<std::chrono::nanoseconds>> convert_timeout(PyObject* obj, const char* name,
                                                                      double* seconds_out = nullptr);

// Waits for the future's outcome (interpreter lock released in 100 ms slices, signal handlers
// run between them) and returns the value or raises the task's error. New reference or null.
PyObject* wait_for_result(client::FutureRecord& f, std::optional<std::chrono::nanoseconds> timeout,
                          double timeout_seconds);

// A wait called from inside a task lends the task's thread to its worker and, between short
// slices, runs the worker's queued tasks on it (velmor_worker::LentThread): what it waits for
// may need that very thread. Elsewhere nothing is lent and slices are the usual length.
constexpr auto kHelpingSlice = std::chrono::milliseconds(5);
// The end of the next wait slice, after running one queued task when lent.
std::chrono::steady_clock::time_point waiting_slice_end(velmor_worker::LentThread& lent);

// The Python value of future `f`'s stored outcome (an array rebuilt over its buffer, or the
// unpickled value), or the task's error raised. New reference or null. A gather passes the
// count it holds on the key itself (see client::start_gather).
PyObject* outcome_value(const client::SharedOutcome& outcome, const client::FutureRecord& f,
                        uint64_t own_gathers = 0);

// Raises the exception carried by a task's error bytes (unpickled only when they are a
// pickle). Always null.
PyObject* raise_task_error(std::span<const uint8_t> bytes);

// The sequence argument `futures` as records (borrowed from the items, which `holder` keeps).
std::optional<std::vector<const client::FutureRecord*>> convert_futures(PyObject* obj, PyRef& holder);

// Adds the class to the module.
int velmor_add_future_class(PyObject* module);

}  // namespace velmor
