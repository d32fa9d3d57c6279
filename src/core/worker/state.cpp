/*
 * Keeps a worker's stored values and their byte counts in step, whether a value is in memory or in
 * a spill file. Storing or removing a value in memory adjusts managed_bytes and then re-evaluates
 * the pause state. Values on disk are counted in current_spilled_bytes instead. When a spill
 * record is dropped, its path is returned, so the caller must take care of the file.
 */
#include "core/worker/state.hpp"

#include <chrono>

#include "core/spans.hpp"
#include "core/worker/pause.hpp"

namespace velmor_core::worker {

Now read_now() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const int64_t w = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
  // A wall clock set before 1970 gives a negative count, which is stored as zero instead of a huge
  // unsigned time.
  return Now{w > 0 ? static_cast<uint64_t>(w) : 0, spans::now_ns(), steady_ns()};
}

// Never runs backwards, unlike the wall clock, so intervals such as the spill back-off can be
// measured with it.
uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

WorkerStateData::WorkerStateData(SharedText address, uint64_t nthreads)
    : WorkerStateData(worker_config_from_settings(std::move(address), nthreads)) {}

WorkerStateData::WorkerStateData(WorkerConfig config)
    : address(std::move(config.address)),
      nthreads(config.nthreads),
      spill_fraction(config.spill_fraction),
      spill_target_fraction(config.spill_target_fraction),
      legacy_unspill(config.legacy_unspill) {}

std::optional<std::string> WorkerStateData::store_data(const TaskKey& key, DataValue value, int64_t size, Now now) {
  now_ = now;
  return store_value(key, std::move(value), size);
}

std::optional<std::string> WorkerStateData::store_value(const TaskKey& key, DataValue value, int64_t size) {
  // The key is stored again while its old value is being written or read. The restored mark
  // records that, and the freed mark is cleared because the key is in use once more.
  if (spilling.count(key)) {
    restored_while_spilling.insert(key);
    freed_while_spilling.erase(key);
  }
  if (unspilling.count(key)) {
    restored_while_unspilling.insert(key);
    freed_while_unspilling.erase(key);
  }
  freed_while_receiving.erase(key);
  spill_io_failures.erase(key);

  auto it = data.find(key);
  if (it != data.end()) {
    auto sz = data_sizes.find(key);
    // The old size must leave the total before data_sizes is overwritten below: replacing 100
    // bytes with 150 has to add 50, not 150.
    if (sz != data_sizes.end()) sub_bytes(managed_bytes, sz->second);
    it->second = std::move(value);
  } else {
    data.emplace(key, std::move(value));
  }
  data_sizes[key] = size;
  add_bytes(managed_bytes, size);

  // A value lives either in memory or on disk: a fresh value supersedes the spill file.
  std::optional<std::string> superseded;
  auto sp = spilled.find(key);
  if (sp != spilled.end()) {
    sub_bytes(current_spilled_bytes, sp->second.size);
    superseded = std::move(sp->second.path);
    spilled.erase(sp);
  }
  // Runs after the totals are updated, so the decision already sees the new value.
  update_pause_state(now_);
  return superseded;
}

// Returns a path only if the value was on disk. The memory branch can return without looking at
// spilled, because a key has its value in one place.
std::optional<std::string> WorkerStateData::remove_data(const TaskKey& key) {
  spill_io_failures.erase(key);
  auto it = data.find(key);
  if (it != data.end()) {
    data.erase(it);
    auto sz = data_sizes.find(key);
    if (sz != data_sizes.end()) {
      sub_bytes(managed_bytes, sz->second);
      data_sizes.erase(sz);
    }
    // Freed memory can end a pause here; the time used is the last one saved, not a new reading.
    update_pause_state(now_);
    return std::nullopt;
  }
  auto sp = spilled.find(key);
  if (sp == spilled.end()) return std::nullopt;
  data_sizes.erase(key);
  sub_bytes(current_spilled_bytes, sp->second.size);
  std::string path = std::move(sp->second.path);
  spilled.erase(sp);
  return path;
}

std::optional<std::string> WorkerStateData::place_received_on_disk(const TaskKey& key, std::string path,
                                                                   int64_t size) {
  // Getting the path back means the file was not taken, because the key already has a value.
  // nullopt means the record now owns the path; managed_bytes stays as it is, since nothing
  // entered memory.
  if (data.count(key) || spilled.count(key)) return path;
  data_sizes[key] = size;
  spilled[key] = SpillRecord{std::move(path), size};
  add_bytes(current_spilled_bytes, size);
  return std::nullopt;
}

namespace {
// Shared by both overloads below, for a list or a set of inputs. An entry is erased with its last
// dependent, so finished tasks leave no empty sets behind.
template <typename Keys>
void unlink_dependent(KeyMap<KeySet>& dependents, const TaskKey& key, const Keys& deps) {
  for (const auto& d : deps) {
    auto it = dependents.find(d);
    if (it == dependents.end()) continue;
    it->second.erase(key);
    if (it->second.empty()) dependents.erase(it);
  }
}
}  // namespace

void WorkerStateData::remove_dependent(const TaskKey& key, const std::vector<TaskKey>& deps) {
  unlink_dependent(dependents, key, deps);
}

void WorkerStateData::remove_dependent(const TaskKey& key, const TaskKeySet& deps) {
  unlink_dependent(dependents, key, deps);
}

}  // namespace velmor_core::worker
