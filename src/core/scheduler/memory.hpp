// Where the scheduler's task graph keeps its memory: an estimate per component, built from
// the sizes of the state's own records, and its rendering as a small table. With
// VELMOR_MEMORY_REPORT on, the service logs it after each ingested graph.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace velmor_core::scheduler {

class SchedulerState;

// Bytes per component of the task graph.
struct MemoryReport {
  uint64_t n_tasks = 0;
  uint64_t table_capacity = 0;  // task-table slots
  uint64_t task_table = 0;      // the table's slots and the task records
  uint64_t run_spec_total = 0;
  uint64_t run_spec_func = 0;  // the function part of the run specs (a part of run_spec_total)
  uint64_t keys = 0;
  uint64_t dependencies = 0;
  uint64_t dep_waiter_sets = 0;  // dependents, waiting_on, waiters, who_has
  uint64_t lazy_collections = 0;
  uint64_t errors = 0;
  uint64_t restrictions = 0;
  uint64_t scheduling_queues = 0;
  uint64_t total = 0;  // every byte field except run_spec_func

  // The table: a header line, ten rows and a footer with the record size; no final newline.
  std::string text() const;
};

// Size of one task record, as the footer prints it.
uint64_t task_record_bytes();

// Byte counts of the report: "1023 B", "1.0 KiB", "1.5 MiB", "2.00 GiB".
using velmor_base::human;

// One row: label in 22 columns, human bytes in 11, share of the total, bytes per task.
void write_row(std::string& out, std::string_view label, uint64_t bytes, uint64_t total, uint64_t n_tasks);

// The switch VELMOR_MEMORY_REPORT, read once per process: on when set to anything but the
// empty text or "0".
bool memory_report_enabled();

// Logs the report (info, target "scheduling") when the switch is on and such an event would
// be recorded; nothing is measured otherwise.
void maybe_log_memory_report(const SchedulerState& s);
// The same with the switch given.
void maybe_log_memory_report(const SchedulerState& s, bool enabled);

}  // namespace velmor_core::scheduler
