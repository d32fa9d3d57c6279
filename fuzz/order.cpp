// Ordering inputs, as a Python caller hands them over: order_indexed over any keys,
// dependency rows and external keys, then the streaming order over any layers, block
// coordinates and sizes. A successful order gives every task one distinct priority and
// runs each dependency before its dependents; a refused one says why.
//
// Input (read front to back, zeros past the end): u8 flags, u8 task count (below 40), u8
// external count (below 16), then per task u8 key, u8 data-only flag, u8 dependency
// count, that many u16 dependency ids (or, with the raw-ends flag, one u16 row end
// instead, the ids then coming from a shared list after the tasks), u8 layer, u8
// coordinate count, that many u8 coordinates, u16 size; then u8 per external key.
#include <algorithm>
#include <string>

#include "core/order.hpp"
#include "core/order_streaming.hpp"
#include "fuzz_util.hpp"

using namespace velmor_core;
using velmor_fuzz::Bytes;
namespace os = velmor_core::order_streaming;

namespace {

enum Flags : std::uint8_t { kForce = 1, kRawEnds = 2, kDataOnly = 4, kEarlierOnly = 8 };

struct Task {
  std::uint8_t key = 0;
  bool data_only = false;
  std::vector<std::uint16_t> deps;
  std::uint8_t layer = 0;
  std::vector<std::uint8_t> coords;
  std::uint16_t nbytes = 0;
};

struct Input {
  std::uint8_t flags = 0;
  std::vector<Task> tasks;
  std::vector<std::uint8_t> externals;
};

Bytes write_input(const Input& in) {
  Bytes out;
  out.push_back(in.flags);
  out.push_back(static_cast<std::uint8_t>(in.tasks.size()));
  out.push_back(static_cast<std::uint8_t>(in.externals.size()));
  for (const auto& t : in.tasks) {
    out.push_back(t.key);
    out.push_back(t.data_only ? 1 : 0);
    out.push_back(static_cast<std::uint8_t>(t.deps.size()));
    for (auto d : t.deps) velmor_fuzz::put_le<std::uint16_t>(out, d);
    out.push_back(t.layer);
    out.push_back(static_cast<std::uint8_t>(t.coords.size()));
    out.insert(out.end(), t.coords.begin(), t.coords.end());
    velmor_fuzz::put_le<std::uint16_t>(out, t.nbytes);
  }
  out.insert(out.end(), in.externals.begin(), in.externals.end());
  return out;
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  // A chain, with one external input.
  Input chain;
  for (std::uint16_t i = 0; i < 12; ++i) chain.tasks.push_back({static_cast<std::uint8_t>(i), false, {}, 0, {}, 100});
  for (std::uint16_t i = 1; i < 12; ++i) chain.tasks[i].deps = {static_cast<std::uint16_t>(i - 1)};
  chain.tasks[0].deps = {12};
  chain.externals = {200};
  out.push_back(write_input(chain));
  // Array blocks: two input layers of 3x3 blocks, an elementwise layer, a row reduction.
  Input grid;
  auto block = [&](std::uint8_t layer, std::uint8_t i, std::uint8_t j, std::vector<std::uint16_t> deps, std::uint16_t size) {
    grid.tasks.push_back({static_cast<std::uint8_t>(grid.tasks.size()), false, std::move(deps), layer, {i, j}, size});
    return static_cast<std::uint16_t>(grid.tasks.size() - 1);
  };
  constexpr std::uint8_t kSide = 3;
  std::uint16_t a[kSide][kSide], b[kSide][kSide], c[kSide][kSide];
  for (std::uint8_t i = 0; i < kSide; ++i)
    for (std::uint8_t j = 0; j < kSide; ++j) a[i][j] = block(0, i, j, {}, 800);
  for (std::uint8_t i = 0; i < kSide; ++i)
    for (std::uint8_t j = 0; j < kSide; ++j) b[i][j] = block(1, i, j, {}, 800);
  for (std::uint8_t i = 0; i < kSide; ++i)
    for (std::uint8_t j = 0; j < kSide; ++j) c[i][j] = block(2, i, j, {a[i][j], b[i][j]}, 800);
  for (std::uint8_t i = 0; i < kSide; ++i) block(3, i, 0, {c[i][0], c[i][1], c[i][2]}, 8);
  out.push_back(write_input(grid));
  grid.flags = kForce;
  out.push_back(write_input(grid));
  // Data-only sinks over shared inputs, and a cycle.
  Input sinks;
  sinks.flags = kDataOnly;
  sinks.tasks = {{1, false, {}, 255, {}, 0}, {2, false, {}, 255, {}, 0}, {3, true, {0, 1}, 255, {}, 0},
                 {4, true, {0, 1}, 255, {}, 0}, {5, false, {3}, 255, {}, 0}};
  out.push_back(write_input(sinks));
  Input cycle;
  cycle.tasks = {{1, false, {2}, 0, {}, 1}, {2, false, {0}, 0, {}, 1}, {3, false, {1}, 0, {}, 1}};
  out.push_back(write_input(cycle));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmor_fuzz::Cursor in{data, data + size};
  const std::uint8_t flags = in.le<std::uint8_t>();
  const std::uint32_t n = in.le<std::uint8_t>() % 40;  // small graphs keep executions fast
  const std::uint32_t m = in.le<std::uint8_t>() % 16;
  const std::uint32_t ids = n + m + 1;  // one past the last valid id, so out-of-range ids occur

  std::vector<std::string> key_text, external_text;
  std::vector<std::uint32_t> dep_ends, dep_targets, layers, coord_offs{0}, coord_vals;
  std::vector<std::uint8_t> is_task;
  std::vector<std::int64_t> nbytes;
  for (std::uint32_t i = 0; i < n; ++i) {
    key_text.push_back("k-" + std::to_string(in.le<std::uint8_t>()));
    is_task.push_back((flags & kDataOnly) && (in.le<std::uint8_t>() & 1) ? 0 : 1);
    if (flags & kRawEnds) {
      dep_ends.push_back(in.le<std::uint16_t>());
    } else {
      const std::uint32_t count = in.le<std::uint8_t>() % 8;
      for (std::uint32_t d = 0; d < count; ++d) {
        const std::uint32_t v = in.le<std::uint16_t>();
        if ((flags & kEarlierOnly) && i > 0 && v % 4 != 0)
          dep_targets.push_back(i - 1 - v % i);
        else
          dep_targets.push_back(v % ids);
      }
      dep_ends.push_back(static_cast<std::uint32_t>(dep_targets.size()));
    }
    const std::uint8_t layer = in.le<std::uint8_t>();
    layers.push_back(layer == 255 ? os::kNoLayer : layer);
    const std::uint32_t ncoords = in.le<std::uint8_t>() % 4;
    for (std::uint32_t c = 0; c < ncoords; ++c) coord_vals.push_back(in.le<std::uint8_t>());
    coord_offs.push_back(static_cast<std::uint32_t>(coord_vals.size()));
    nbytes.push_back(static_cast<std::int16_t>(in.le<std::uint16_t>()));
  }
  if (flags & kRawEnds) {
    const std::uint32_t count = in.le<std::uint8_t>();
    for (std::uint32_t d = 0; d < count; ++d) dep_targets.push_back(in.le<std::uint16_t>() % ids);
  }
  for (std::uint32_t j = 0; j < m; ++j) external_text.push_back("x-" + std::to_string(in.le<std::uint8_t>()));
  std::vector<std::string_view> keys(key_text.begin(), key_text.end());
  std::vector<std::string_view> externals(external_text.begin(), external_text.end());

  auto r = order::order_indexed(keys, dep_ends, dep_targets, is_task, externals);
  if (!r.ok()) {
    const auto& e = r.error();
    if (e.kind == order::OrderError::Kind::Cycle) {
      VELMOR_FUZZ_CHECK(e.keys.size() >= 2 && e.keys.front() == e.keys.back());
    } else {
      VELMOR_FUZZ_CHECK(!e.message.empty());
    }
    return 0;
  }
  const std::vector<std::uint64_t>& prio = *r;
  VELMOR_FUZZ_CHECK(prio.size() == n);

  // Every task distinct, numbered from 0, after each of its dependencies.
  auto check_order = [&](const std::vector<std::uint64_t>& p) {
    VELMOR_FUZZ_CHECK(p.size() == n);
    std::vector<std::uint64_t> sorted(p);
    std::sort(sorted.begin(), sorted.end());
    for (std::uint32_t i = 0; i < n; ++i) VELMOR_FUZZ_CHECK(sorted[i] == i);
    std::uint32_t start = 0;
    for (std::uint32_t t = 0; t < n; ++t) {
      for (std::uint32_t k = start; k < dep_ends[t]; ++k) {
        if (dep_targets[k] < n) VELMOR_FUZZ_CHECK(p[dep_targets[k]] < p[t]);
      }
      start = dep_ends[t];
    }
  };
  const bool all_tasks = std::all_of(is_task.begin(), is_task.end(), [](std::uint8_t t) { return t == 1; });
  if (all_tasks) check_order(prio);

  const bool force = flags & kForce;
  const os::StructuredGraph graph{dep_ends, dep_targets, layers, coord_offs, coord_vals, nbytes};
  const os::StreamOrderResult s = os::maybe_stream_order(graph, prio, force);
  VELMOR_FUZZ_CHECK(s.priorities.size() == n);
  if (!s.attempted) VELMOR_FUZZ_CHECK(!s.chosen && s.priorities == prio);
  if (s.chosen) {
    if (all_tasks) check_order(s.priorities);
    if (!force) VELMOR_FUZZ_CHECK(s.stream_peak < s.base_peak);
  } else {
    VELMOR_FUZZ_CHECK(s.priorities == prio);
  }
  (void)os::simulate_peak(dep_ends, dep_targets, nbytes, s.priorities);
  return 0;
}
