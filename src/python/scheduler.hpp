// The Python class `Scheduler`: one scheduler service on a background thread of its own.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include <memory>
#include <optional>

#include "python/binding.hpp"
#include "python/scheduler_host.hpp"

namespace velmor {

// The class, created once per process (borrowed; null with an exception set on failure).
PyObject* scheduler_class();

// What a Worker or Client given a Scheduler object takes from it, under a shared borrow of the
// object that lasts as long as this value.
struct SchedulerRef {
  SharedBorrow borrow;
  std::shared_ptr<const scheduler_host::SchedulerEndpoint> endpoint;
  std::shared_ptr<scheduler_host::DashboardAddress> dashboard;
  std::shared_ptr<scheduler_host::InprocessWorkers> inprocess_workers;
  // How many workers are registered from outside this process (see ClientCore::remote_workers).
  std::shared_ptr<std::atomic<uint64_t>> remote_workers;
};

// None (and no exception set) when `obj` is not a Scheduler or cannot be borrowed shared.
std::optional<SchedulerRef> borrow_scheduler(PyObject* obj);

}  // namespace velmor
