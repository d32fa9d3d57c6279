// Task-spec finalisation: graph arrays, order selection, ids, the structured dump.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/settings.hpp"
#include "core/spans.hpp"
#include "python/pickle_emit.hpp"
#include "python/records_proto.hpp"

namespace finalize_test {

using namespace velmor::records_proto;
namespace os = velmor_core::order_streaming;

// Drives task-spec finalisation with Pending records built in memory and checks the specs, errors,
// reported stages or dump files that come out. The records come from the helper task, which fixes
// the function bytes and a one-element argument tuple and leaves key, dependencies, coordinates,
// layer and size to the caller. Calls to finalize_task_specs_with_mode pass the stream mode and
// dump base directly, while the last test goes through finalize_task_specs, where a setting
// decides about the dump. Trace ids and dump numbers run on across the process, so fresh ones are
// compared with their neighbours and not with fixed values.
Pending task(std::string key, std::vector<std::string> deps, std::vector<uint32_t> coords = {},
             uint32_t layer = kNoLayer, int64_t nbytes = 0) {
  Pending p;
  p.key = TaskKey(key);
  // Order and repeats stay as given, so a list such as {"a", "a", "ext"} reaches finalisation
  // unchanged.
  for (auto& d : deps) p.deps.emplace_back(d);
  p.coords = std::move(coords);
  p.layer = layer;
  p.expected_nbytes = nbytes;
  p.func = SharedBytes::copy_of(std::string_view("F"));
  p.args = PickleValue{PvTuple{{PickleValue{int64_t{1}}}}};
  return p;
}

// Collects the stage names in the order they are reported. The reporter's lambda captures this
// object's address, so a Reports must stay alive and in place for as long as its reporter is in
// use.
struct Reports {
  std::vector<std::string> stages;
  velmor_scheduler::PhaseReporter reporter() {
    return std::make_shared<const velmor_scheduler::PhaseReporterFn>(
        [this](std::string_view s, const velmor_scheduler::PhaseAttributes& a) {
          stages.emplace_back(s);
          // The literal equals kAttrs, so this reporter fits calls that were given kAttrs as their
          // attributes; other attributes would fail here.
          EXPECT_EQ(a, (velmor_scheduler::PhaseAttributes{{"graph_generation", "native"}}));
        });
  }
};

const velmor_scheduler::PhaseAttributes kAttrs{{"graph_generation", "native"}};

TEST(Finalize, SpecsKeepEveryDependencyAndCarryFreshContiguousIds) {
  std::vector<Pending> ts;
  // A task that names itself is not treated as a cycle, and a key with no record in the list is no
  // error. Both must still appear among the spec's dependencies.
  ts.push_back(task("a", {"a", "ext"}));      // own key and an external key
  ts.push_back(task("b", {"a", "a", "ext"}));  // a repeated dependency
  // Swaps the argument value for ready-made bytes, so that one list covers both forms args can
  // hold.
  ts.back().args = SharedBytes::copy_of(std::string_view("PICKLED"));
  // With 0 as the trace id, each of the two tasks gets a nonzero trace id of its own; the second
  // half of the test passes 77 and sees it shared.
  auto r = finalize_task_specs_with_mode(std::move(ts), 0, nullptr, {}, os::StreamOrderMode::Off, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto& specs = r.value();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].dependencies.size(), 2u);
  EXPECT_EQ(specs[1].dependencies.size(), 3u);
  // b depends on a, so a has to compare lower.
  EXPECT_LT(specs[0].priority, specs[1].priority);
  EXPECT_EQ(specs[0].priority.first, 0);
  EXPECT_EQ(specs[1].retries, 0u);
  EXPECT_FALSE(specs[1].worker_restrictions.has_value());
  EXPECT_EQ(specs[1].trace_ctx.trace_id, specs[0].trace_ctx.trace_id + 1);
  EXPECT_EQ(specs[1].trace_ctx.span_id, specs[0].trace_ctx.span_id + 1);
  EXPECT_NE(specs[0].trace_ctx.trace_id, 0u);
  // Pair-form run specs: emitted arguments, or the pickle given.
  const auto* split0 = specs[0].run_spec.as_split();
  ASSERT_TRUE(split0);
  velmor::pickle_emit::Buffer expect;
  // The expected bytes come from the emitter itself, so this checks that finalisation uses the
  // emit_args form; the byte layout is pinned in the emitter's own tests.
  velmor::pickle_emit::emit_args(expect, PickleValue{PvTuple{{PickleValue{int64_t{1}}}}});
  EXPECT_EQ(std::vector<uint8_t>(split0->args.data(), split0->args.data() + split0->args.size()), expect);
  EXPECT_EQ(specs[1].run_spec.as_split()->args, SharedBytes::copy_of(std::string_view("PICKLED")));

  std::vector<Pending> again;
  again.push_back(task("c", {}));
  again.push_back(task("d", {"c"}));
  // A nonzero trace id is given to both tasks, while their span ids still step by one.
  auto fixed = finalize_task_specs_with_mode(std::move(again), 77, nullptr, {}, os::StreamOrderMode::Off, std::nullopt);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed.value()[0].trace_ctx.trace_id, 77u);
  EXPECT_EQ(fixed.value()[1].trace_ctx.trace_id, 77u);
  EXPECT_EQ(fixed.value()[1].trace_ctx.span_id, fixed.value()[0].trace_ctx.span_id + 1);
  EXPECT_TRUE(finalize_task_specs_with_mode({}, 0, nullptr, {}, os::StreamOrderMode::Off, std::nullopt).value().empty());
}

TEST(Finalize, OrderingFailuresAreRuntimeErrors) {
  std::vector<Pending> cyc;
  // Two tasks that wait for each other leave no valid order, unlike a task that merely names
  // itself.
  cyc.push_back(task("a", {"b"}));
  cyc.push_back(task("b", {"a"}));
  auto r = finalize_task_specs_with_mode(std::move(cyc), 0, nullptr, {}, os::StreamOrderMode::Off, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FinalizeError::Kind::Runtime);
  // rfind with position 0 can match at the start alone, so this is a prefix test and leaves the
  // list of keys after it open.
  EXPECT_EQ(r.error().message.rfind("Cycle detected between the following keys:", 0), 0u);
  std::vector<Pending> dup;
  dup.push_back(task("a", {}));
  dup.push_back(task("a", {}));
  auto d = finalize_task_specs_with_mode(std::move(dup), 0, nullptr, {}, os::StreamOrderMode::Off, std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message, "duplicate task key: a");
}

TEST(Finalize, PriorityBounds) {
  // Both ends of the 32-bit range are accepted, and the next value beyond either end is refused.
  EXPECT_EQ(priority_order_i32(2147483647).value(), 2147483647);
  EXPECT_EQ(priority_order_i32(-2147483648LL).value(), INT32_MIN);
  auto over = priority_order_i32(2147483648LL);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, FinalizeError::Kind::Overflow);
  EXPECT_EQ(over.error().message, "task priority 2147483648 is outside the supported i32 range");
  EXPECT_FALSE(priority_order_i32(-2147483649LL).ok());
  // The product is 2^66 - 4, too wide for 64 bits. Its low 32 bits read as -4, so a narrowing
  // before the range check would let it pass as a valid priority.
  EXPECT_FALSE(priority_order_i32(static_cast<__int128>(UINT64_MAX) * 4).ok());
}

TEST(Finalize, StreamingIsTriedOnlyWithCoordinatesAndAMode) {
  // Builds t0 to t3, where t1 needs t0, t2 needs t1 and t3 needs t2. The flag switches coordinates
  // and layer together: with it, task i has coordinate {i} in layer 0; without it, no coordinates
  // and kNoLayer.
  auto chain = [](bool coords) {
    std::vector<Pending> ts;
    for (uint32_t i = 0; i < 4; ++i) {
      std::vector<std::string> deps;
      if (i) deps.push_back("t" + std::to_string(i - 1));
      ts.push_back(task("t" + std::to_string(i), deps, coords ? std::vector<uint32_t>{i} : std::vector<uint32_t>{},
                        coords ? 0 : kNoLayer, 100));
    }
    return ts;
  };
  struct Case {
    bool coords;
    os::StreamOrderMode mode;
    bool stream_reported;
  };
  // Force does not help records without coordinates, and coordinates do not help when the mode is
  // Off.
  const Case cases[] = {
      {false, os::StreamOrderMode::Force, false},
      {true, os::StreamOrderMode::Off, false},
      {true, os::StreamOrderMode::Auto, true},
      {true, os::StreamOrderMode::Force, true},
  };
  for (const auto& c : cases) {
    // A new collector for each case, since the stage names pile up in it.
    Reports rep;
    auto reporter = rep.reporter();
    auto r = finalize_task_specs_with_mode(chain(c.coords), 0, &reporter, kAttrs, c.mode, std::nullopt);
    ASSERT_TRUE(r.ok());
    // dask_order is reported first in each case, also under Force; stream_order comes between it
    // and build_task_specs.
    std::vector<std::string> expect{"dask_order"};
    if (c.stream_reported) expect.push_back("stream_order");
    expect.push_back("build_task_specs");
    EXPECT_EQ(rep.stages, expect) << c.coords << " " << static_cast<int>(c.mode);
  }
}

TEST(Finalize, StructuredDumpFilesAndLines) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("velmor-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The base is a path prefix and not a file name: "g" leads to names such as g.000.jsonl.
  std::string base = (dir / "g").string();
  std::vector<Pending> ts;
  ts.push_back(task("a", {"ext"}, {0, 1}, 0, 8));
  ts.back().layer_group = "grp";
  // This record has no coordinates, layer or group, so the dump must show an empty list and nulls
  // for it. Of its three dependencies only a is another task in the list.
  ts.push_back(task("b", {"a", "b", "ext"}, {}, kNoLayer, 0));
  auto r = finalize_task_specs_with_mode(std::move(ts), 0, nullptr, {}, os::StreamOrderMode::Off, base);
  ASSERT_TRUE(r.ok());
  // An empty list still writes a dump, made up of the header line alone.
  auto r2 = finalize_task_specs_with_mode({}, 0, nullptr, {}, os::StreamOrderMode::Off, base);
  ASSERT_TRUE(r2.ok());
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  // Directory iteration has no set order. The numbers are zero-padded, so sorting by name puts the
  // earlier dump first.
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  // Consecutive three-digit sequence numbers from the process-wide counter.
  std::string f0 = files[0].filename().string(), f1 = files[1].filename().string();
  ASSERT_EQ(f0.size(), std::string("g.000.jsonl").size());
  // The number starts after the two characters of "g.", so "g.004.jsonl" gives 4.
  EXPECT_EQ(std::stoi(f1.substr(2, 3)), std::stoi(f0.substr(2, 3)) + 1);
  std::ifstream in(files[0]);
  std::stringstream ss;
  ss << in.rdbuf();
  // Dependencies are written as indexes into the list: b gets [0] for a, while its own key and ext
  // are left out. The object's fields stand in alphabetical order.
  EXPECT_EQ(ss.str(),
            "{\"n_tasks\":2}\n"
            "{\"coords\":[0,1],\"deps\":[],\"group\":\"grp\",\"i\":0,\"key\":\"a\",\"layer\":0,\"nbytes\":8,"
            "\"prio\":0,\"python\":false}\n"
            "{\"coords\":[],\"deps\":[0],\"group\":null,\"i\":1,\"key\":\"b\",\"layer\":null,\"nbytes\":0,"
            "\"prio\":1,\"python\":true}\n");
  std::ifstream in2(files[1]);
  std::stringstream ss2;
  ss2 << in2.rdbuf();
  EXPECT_EQ(ss2.str(), "{\"n_tasks\":0}\n");
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A planted link at the next name is not followed; finalisation still succeeds.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto target = dir / "target";
  { std::ofstream(target) << "keep"; }
  // Emptying the directory does not reset the counter, so the next name follows from the last
  // number seen: after g.001.jsonl comes g.002.jsonl.
  int next = std::stoi(f1.substr(2, 3)) + 1;
  char name[32];
  std::snprintf(name, sizeof name, "g.%03d.jsonl", next);
  std::filesystem::create_symlink(target, dir / name);
  EXPECT_TRUE(finalize_task_specs_with_mode({}, 0, nullptr, {}, os::StreamOrderMode::Off, base).ok());
  std::ifstream kept(target);
  std::string content;
  kept >> content;
  // Writing through the link would change this word, whether the target was replaced or appended
  // to.
  EXPECT_EQ(content, "keep");
  std::filesystem::remove_all(dir);
}

TEST(Finalize, DumpPathIsReadAtEveryCall) {
  auto dir = std::filesystem::temp_directory_path() / ("velmor-dump-env-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Opens the directory again on each call, so it counts the entries present at that moment.
  auto count = [&] {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
  };
  velmor_base::settings::set("VELMOR_DUMP_STRUCTURED", "");
  ASSERT_TRUE(finalize_task_specs({}, 0, nullptr, {}).ok());
  EXPECT_EQ(count(), 0);
  velmor_base::settings::set("VELMOR_DUMP_STRUCTURED", (dir / "g").string());
  ASSERT_TRUE(finalize_task_specs({}, 0, nullptr, {}).ok());
  EXPECT_EQ(count(), 1);
  // The count staying at 1 after this shows that the earlier path is not remembered. It also keeps
  // later tests in the process from writing dumps.
  velmor_base::settings::unset("VELMOR_DUMP_STRUCTURED");
  ASSERT_TRUE(finalize_task_specs({}, 0, nullptr, {}).ok());
  EXPECT_EQ(count(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace finalize_test
