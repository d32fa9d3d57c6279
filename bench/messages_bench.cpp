// Encode and decode speed of typical messages, beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "core/messages.hpp"

using namespace velmor_core;

namespace {

Bytes bytes_of(std::size_t n, uint8_t fill) { return Bytes(n, fill); }

// The dependency list and run spec are built once and copied into each task; only the key,
// priority and trace context vary with i.
Message compute_tasks_batch(std::size_t n) {
  std::vector<ComputeTaskSpec> tasks;
  tasks.reserve(n);
  SharedKeyList deps({TaskKey("('getitem-4b2f0c9a', 0, 1)"), TaskKey("('getitem-4b2f0c9a', 0, 2)")});
  RunSpec run = RunSpec::blob(bytes_of(200, 0x42));
  for (std::size_t i = 0; i < n; ++i) {
    tasks.push_back(ComputeTaskSpec{TaskKey("('add-5e1a0c77', " + std::to_string(i) + ")"),
                                    Priority{static_cast<int64_t>(i), 0}, run, deps, TraceContext{i, i},
                                    {}, 4096});
  }
  return Message::to_worker(TaskKey("tcp://127.0.0.1:40001"), WorkerMessage::ComputeTasks{std::move(tasks)});
}

// Fills four per-prefix or per-group lists with 8 entries each, so the message is dominated by
// many small records rather than by one large buffer.
Message heartbeat() {
  WorkerMetrics m;
  m.timestamp_ns = 1;
  m.cpu_percent = 50;
  TransferPrefixMetrics t;
  t.send_keys = 10;
  for (int i = 0; i < 8; ++i) {
    m.transfer_prefixes.emplace_back("prefix-" + std::to_string(i), t);
    m.transfer_groups.emplace_back("group-" + std::to_string(i), t);
    m.transfer_source_prefixes.emplace_back("prefix-" + std::to_string(i), "source", t);
    m.spill_prefixes.emplace_back("prefix-" + std::to_string(i), SpillPrefixMetrics{});
  }
  return Message::to_scheduler(SchedulerMessage::Heartbeat{TaskKey("tcp://127.0.0.1:40001"), std::move(m)});
}

// Payload is values times value_bytes: 4 values of 1 MiB make 4 MiB of buffer data, plus a 64-byte
// header for each value.
Message receive_data(std::size_t values, std::size_t value_bytes) {
  WorkerMessage::ReceiveData rd;
  for (std::size_t i = 0; i < values; ++i) {
    SerializedValue v;
    v.header = bytes_of(64, 1);
    // The fill byte differs between values up to 256 of them, after which the cast wraps round to
    // 0.
    v.buffers.push_back(bytes_of(value_bytes, static_cast<uint8_t>(i)));
    rd.keys.emplace_back(TaskKey("('x-0f3a', " + std::to_string(i) + ")"), std::move(v),
                         static_cast<int64_t>(value_bytes));
  }
  rd.from_worker = TaskKey("tcp://127.0.0.1:40002");
  return Message::to_worker(TaskKey("tcp://127.0.0.1:40001"), std::move(rd));
}

// The encoded result is created and destroyed inside the loop, so its allocation and release are
// part of the measured cost.
void run_encode(benchmark::State& state, const Message& m) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto bytes = encode_message(m);
    n = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Uses the size from the last iteration for all of them, which holds because the same message is
  // encoded each time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["bytes_per_msg"] = static_cast<double>(n);
}

void run_decode(benchmark::State& state, const Message& m) {
  // Encoded once before timing, so the loop measures decoding alone and reads the same bytes each
  // time.
  auto bytes = encode_message(m);
  for (auto _ : state) {
    auto r = decode_message(bytes);
    // Marks the benchmark as failed, so that a quick error return is not reported as a fast
    // decode.
    if (!r.ok()) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// A fresh buffer and one copy of the encoded bytes: the floor for buffer-dominated messages.
void run_memcpy(benchmark::State& state, const Message& m) {
  auto src = encode_message(m);
  for (auto _ : state) {
    // Plain new leaves the bytes uninitialised; std::make_unique would zero them first and add a
    // second pass over the buffer to the floor.
    std::unique_ptr<uint8_t[]> dst(new uint8_t[src.size()]);
    std::memcpy(dst.get(), src.data(), src.size());
    // Makes the destination count as used, so the compiler cannot drop the copy.
    benchmark::DoNotOptimize(dst.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// The message is built as an argument, before run_encode enters its timed loop; the wrappers below
// work the same way.
void BM_EncodeComputeTasks1000(benchmark::State& s) { run_encode(s, compute_tasks_batch(1000)); }
void BM_DecodeComputeTasks1000(benchmark::State& s) { run_decode(s, compute_tasks_batch(1000)); }
void BM_EncodeHeartbeat(benchmark::State& s) { run_encode(s, heartbeat()); }
void BM_DecodeHeartbeat(benchmark::State& s) { run_decode(s, heartbeat()); }
void BM_EncodeReceiveData4x1MiB(benchmark::State& s) { run_encode(s, receive_data(4, 1 << 20)); }
void BM_DecodeReceiveData4x1MiB(benchmark::State& s) { run_decode(s, receive_data(4, 1 << 20)); }
void BM_MemcpyReceiveData4x1MiB(benchmark::State& s) { run_memcpy(s, receive_data(4, 1 << 20)); }

// Memory held by one submitted task: the record plus its key, dependency list and run spec.
void BM_TaskSpecBytesInMemory(benchmark::State& state) {
  TaskKey key("('add-5e1a0c77', 17)");
  std::vector<TaskKey> deps = {TaskKey("('getitem-4b2f0c9a', 0, 1)"), TaskKey("('getitem-4b2f0c9a', 0, 2)")};
  RunSpec run = RunSpec::blob(bytes_of(200, 0x42));
  std::size_t total = 0;
  for (auto _ : state) {
    // Copies the key, run spec and dependency vector, so the time reported is that of building and
    // destroying one record.
    TaskSpec t{key, run, deps, Priority{1, 0}, 0, 0, std::nullopt, {}};
    // Assigned, not added up, so the total does not depend on the iteration count. The local
    // vector's capacity of two keys is used for the record's own copy.
    total = sizeof(TaskSpec) + deps.capacity() * sizeof(TaskKey);
    benchmark::DoNotOptimize(t);
  }
  // Keys and run-spec bytes are shared blocks; count them once per task as a submission would.
  total += key.block_bytes();
  // Each dependency's key block is added on top of the TaskKey handles already counted through the
  // vector's capacity.
  for (const auto& d : deps) total += d.block_bytes();
  // The run spec's payload; it must match the 200 bytes given to the blob above.
  total += 200;
  state.counters["sizeof_TaskSpec"] = sizeof(TaskSpec);
  state.counters["bytes_per_TaskSpec"] = static_cast<double>(total);
  state.counters["sizeof_Message"] = sizeof(Message);
}

}  // namespace

BENCHMARK(BM_EncodeComputeTasks1000);
BENCHMARK(BM_DecodeComputeTasks1000);
BENCHMARK(BM_EncodeHeartbeat);
BENCHMARK(BM_DecodeHeartbeat);
BENCHMARK(BM_EncodeReceiveData4x1MiB);
BENCHMARK(BM_DecodeReceiveData4x1MiB);
BENCHMARK(BM_MemcpyReceiveData4x1MiB);
BENCHMARK(BM_TaskSpecBytesInMemory);
