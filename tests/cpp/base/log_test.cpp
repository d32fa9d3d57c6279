/*
 * Exercises the log library from filter to written line. The filter and the terminal formatter are
 * tested on their own, with hand-made events; the pipeline and import tests emit through the
 * VELMOR_ macros and read what arrived in a LinesSink held in memory. An event goes to the
 * pipeline of its own thread if there is one, else to the process-wide default, else nowhere.
 * Because that default and the import's once flag outlive a test, the tests that install them run
 * on a fixture that resets both.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlog = velmor_base::log;
using vlog::Level;

namespace {

// Keeps each written line in memory. Writes take the lock because threads may share a sink; the
// tests read `lines` without it, which is sound only after the writing threads have been joined.
struct LinesSink final : vlog::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write_line(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
};

// Strips the timestamp (up to the first blank) so lines compare without the clock.
std::string without_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Resets before and after each test: a default left behind by one test would make the next
// set_global_default fail, and would catch events that are expected to go nowhere.
struct Fixture : ::testing::Test {
  void SetUp() override { vlog::detail::reset_global_state_for_tests(); }
  void TearDown() override { vlog::detail::reset_global_state_for_tests(); }
};

using LogFilterTest = Fixture;
using LogPipelineTest = Fixture;
using LogImportTest = Fixture;

TEST_F(LogFilterTest, DirectivesTable) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  // A target without a matching directive falls back to error, as does an empty spec. A directive
  // covers its target and whatever lies below it after "::", so "velmor_comm=debug" admits
  // velmor_comm::tcp at debug but not velmor_commx, which merely starts with the same letters.
  // Case and surrounding blanks do not matter: "WARNING" and " info " both count.
  const Case cases[] = {
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {"info", Level::Info, "anything", true},
      {"info", Level::Debug, "anything", false},
      {"WARNING", Level::Warn, "x", true},
      {"velmor_comm=debug", Level::Debug, "velmor_comm", true},
      {"velmor_comm=debug", Level::Debug, "velmor_comm::tcp", true},
      {"velmor_comm=debug", Level::Trace, "velmor_comm::tcp", false},
      {"velmor_comm=debug", Level::Debug, "velmor_commx", false},
      {"velmor_comm=debug", Level::Warn, "velmor_core", false},
      {"velmor_comm=debug", Level::Error, "velmor_core", true},
      // The most specific directive wins, whatever the order.
      {"velmor_comm::tcp=error,velmor_comm=trace", Level::Info, "velmor_comm::tcp::x", false},
      {"velmor_comm=trace,velmor_comm::tcp=error", Level::Info, "velmor_comm::ws", true},
      {"warn,spill=trace", Level::Trace, "spill", true},
      {"warn,spill=trace", Level::Info, "memory", false},
      // Unparsable directives are skipped, valid ones kept.
      {"bogus,velmor=lots,=info, info ", Level::Info, "x", true},
      {"bogus,velmor=lots,=info", Level::Warn, "velmor", false},
      {"off", Level::Warn, "x", false},
      // A later directive for the same target replaces an earlier one.
      {"spill=error,spill=debug", Level::Debug, "spill", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vlog::Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' level " << vlog::level_name(c.level) << " target " << c.target;
  }
}

// Builds an event with a fixed time, so that whole lines can be compared. The fields are passed as
// a span, so the caller's array has to outlive the event.
vlog::Event event_at(Level level, std::string_view target, std::optional<std::string_view> message,
                    std::span<const vlog::Field> fields) {
  // 2024-02-29T23:59:58.000123Z
  const auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1709251198000123LL));
  return vlog::Event{level, target, message, fields, t};
}

TEST(LogTerminalTest, LinePlainAndColoured) {
  // Text from debug_text is expected bare, as key=("x", 0), whereas an ordinary string such as the
  // peer is expected in quotes.
  const auto key = vlog::debug_text("(\"x\", 0)");
  const vlog::Field fields[] = {
      vlog::make_field("peer", "tcp://127.0.0.1:1"), vlog::make_field("bytes", std::uint64_t{42}),
      vlog::make_field("delta", -3),           vlog::make_field("ratio", 0.1),
      vlog::make_field("ok", true),            vlog::make_field("key", key),
  };
  std::string line;
  vlog::format_terminal_line(event_at(Level::Info, "velmor_comm::tcp", "connection closed", fields), false,
                            line);
  EXPECT_EQ(line,
            "2024-02-29T23:59:58.000123Z  INFO velmor_comm::tcp: connection closed "
            "peer=\"tcp://127.0.0.1:1\" bytes=42 delta=-3 ratio=0.1 ok=true key=(\"x\", 0)\n");

  // Emptied so that the comparison below cannot see the first line's text.
  line.clear();
  const vlog::Field one[] = {vlog::make_field("n", 1)};
  vlog::format_terminal_line(event_at(Level::Error, "spill", "failed", one), true, line);
  EXPECT_EQ(line,
            "\x1b[2m2024-02-29T23:59:58.000123Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mspill:\x1b[0m failed "
            "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST(LogTerminalTest, UtcTimestamps) {
  struct Case {
    std::int64_t us;
    const char* text;
  };
  // The -1 case needs rounding down: one microsecond before the epoch is second -1 plus 999999
  // microseconds, where truncating division would give second 0 and a negative fraction. The year
  // 2000 case is a leap day in a century year, which exists because 2000 is divisible by 400.
  const Case cases[] = {{0, "1970-01-01T00:00:00.000000Z"},
                        {-1, "1969-12-31T23:59:59.999999Z"},
                        {951782400000000LL, "2000-02-29T00:00:00.000000Z"},
                        {4102444799999999LL, "2099-12-31T23:59:59.999999Z"}};
  for (const Case& c : cases) {
    vlog::Event e{Level::Info, "t", std::nullopt, {},
                  std::chrono::system_clock::time_point(std::chrono::microseconds(c.us))};
    std::string line;
    vlog::format_terminal_line(e, false, line);
    EXPECT_EQ(line, std::string(c.text) + "  INFO t:\n") << c.us;
  }
}

TEST(LogTerminalTest, PeerTextStaysOnOneLine) {
  // A raw newline in a message or a field would let its text pass for a separate log line, and a
  // raw escape byte would reach the terminal as a colour command. Both are expected in escaped
  // form.
  const vlog::Field fields[] = {vlog::make_field("why", "a\nb\x1b[31m")};
  std::string line;
  vlog::format_terminal_line(event_at(Level::Warn, "dev", "forged\n2024 ERROR x: y", fields), false, line);
  EXPECT_EQ(line,
            "2024-02-29T23:59:58.000123Z  WARN dev: forged\\n2024 ERROR x: y why=\"a\\nb\\u{1b}[31m\"\n");
}

// Counts how often a log argument is really computed, which shows whether a filtered event costs
// anything.
int evaluations = 0;
int counted(int v) {
  ++evaluations;
  return v;
}

TEST_F(LogPipelineTest, FilterOfThreadPipelineAndLazyArguments) {
  auto sink = std::make_shared<LinesSink>();
  auto guard = vlog::install_thread_pipeline(
      {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("velmor_comm=debug"), false, sink)});

  // The counter is a global, so it starts from zero here even when the test is repeated in one
  // process.
  evaluations = 0;
  VELMOR_DEBUG("velmor_comm::tcp", "shown", ("n", counted(1)));
  VELMOR_DEBUG("velmor_core", fmt::format("hidden {}", counted(2)), ("n", counted(3)));
  VELMOR_TRACE("velmor_comm", "hidden", ("n", counted(4)));
  VELMOR_ERROR("lifecycle", "shown too");
  // Only the first event both passes the filter and calls counted. velmor_core falls back to error
  // and trace lies below debug, so the arguments 2, 3 and 4 must never be evaluated, not even the
  // one inside the message's format call.
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(without_time(sink->lines[0]), "DEBUG velmor_comm::tcp: shown n=1\n");
  EXPECT_EQ(without_time(sink->lines[1]), "ERROR lifecycle: shown too\n");
}

TEST_F(LogPipelineTest, ThreadPipelinesAreTheirOwnThreadsAlone) {
  auto mine = std::make_shared<LinesSink>();
  auto other = std::make_shared<LinesSink>();
  auto emit_info = [] { VELMOR_INFO("velmor", "hello", ("from", "site")); };
  {
    // Installed on the main thread alone; the thread started below must not inherit it.
    auto guard = vlog::install_thread_pipeline(
        {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("info"), false, mine)});
    std::thread t([&] {
      emit_info();  // no pipeline of its own and no default: dropped
      auto g = vlog::install_thread_pipeline(
          {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("info"), false, other)});
      emit_info();
    });
    // Joined before the main thread emits and before the sinks are read, so the counts below do
    // not depend on timing.
    t.join();
    emit_info();
  }
  emit_info();  // the guard is gone: nothing
  EXPECT_EQ(mine->lines.size(), 1u);
  EXPECT_EQ(other->lines.size(), 1u);

  // Once a default exists, threads without a pipeline use it.
  auto def = std::make_shared<LinesSink>();
  ASSERT_TRUE(
      vlog::set_global_default({std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("info"), false, def)}));
  std::thread([&] { emit_info(); }).join();
  EXPECT_EQ(def->lines.size(), 1u);
}

TEST_F(LogPipelineTest, NestedGuardsDroppedOutOfOrder) {
  auto outer_sink = std::make_shared<LinesSink>();
  auto inner_sink = std::make_shared<LinesSink>();
  auto layer = [](auto sink) { return std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("info"), false, sink); };
  auto outer = vlog::install_thread_pipeline({layer(outer_sink)});
  auto inner = vlog::install_thread_pipeline({layer(inner_sink)});
  // The pipeline installed last is the one in use; the outer one receives no copy.
  VELMOR_INFO("velmor", "to inner");
  { auto dropped = std::move(outer); }
  // Dropping the outer guard first must not remove the inner pipeline, which is still installed.
  VELMOR_INFO("velmor", "still inner");
  { auto dropped = std::move(inner); }
  // Dropping the inner guard must not bring back the outer pipeline, whose own guard is already
  // gone. With no default set either, the event is lost.
  VELMOR_INFO("velmor", "to nobody");
  EXPECT_EQ(outer_sink->lines.size(), 0u);
  EXPECT_EQ(inner_sink->lines.size(), 2u);
}

TEST_F(LogPipelineTest, SecondGlobalDefaultIsRefused) {
  // Even an empty list of layers takes the place of the default, so the second call has to fail.
  ASSERT_TRUE(vlog::set_global_default({}));
  const auto second = vlog::set_global_default({});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().starts_with("Unable to install global subscriber")) << second.error();
}

// Stands in for the process environment and notes each name asked for, in order. The reader
// captures this object by pointer, so it must not outlive it.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> reads;
  vlog::detail::EnvReader reader() {
    return [this](std::string_view name) -> std::optional<std::string> {
      reads.emplace_back(name);
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST_F(LogImportTest, UnsetInstallsNothingAndLeavesNoColorUnread) {
  FakeEnv env;
  env.vars["NO_COLOR"] = "1";
  auto sink = std::make_shared<LinesSink>();
  ASSERT_TRUE(vlog::detail::install_import_console_with(env.reader(), sink));
  // Exactly one read: with VELMOR_LOG unset the import stops there and never asks for NO_COLOR,
  // although it is set.
  EXPECT_EQ(env.reads, std::vector<std::string>{"VELMOR_LOG"});
  VELMOR_ERROR("velmor", "nowhere");
  EXPECT_TRUE(sink->lines.empty());
  // The once flag is set by the first attempt even though nothing was installed.
  env.vars["VELMOR_LOG"] = "info";
  ASSERT_TRUE(vlog::detail::install_import_console_with(env.reader(), sink));
  VELMOR_ERROR("velmor", "still nowhere");
  EXPECT_TRUE(sink->lines.empty());
}

TEST_F(LogImportTest, ColourFollowsNoColor) {
  // The three cases are empty, set and unset. The null needs its cast, since a bare nullptr has
  // its own type and the list could not deduce a single element type.
  for (const char* no_color : {static_cast<const char*>(""), "1", static_cast<const char*>(nullptr)}) {
    // Without this reset in each round, the once flag would turn the second and third installs
    // into no-ops and their sinks would stay empty.
    vlog::detail::reset_global_state_for_tests();
    FakeEnv env;
    env.vars["VELMOR_LOG"] = "info";
    if (no_color) env.vars["NO_COLOR"] = no_color;
    auto sink = std::make_shared<LinesSink>();
    ASSERT_TRUE(vlog::detail::install_import_console_with(env.reader(), sink));
    VELMOR_INFO("velmor", "line");
    VELMOR_DEBUG("velmor", "filtered");
    ASSERT_EQ(sink->lines.size(), 1u);
    const bool coloured = sink->lines[0].find('\x1b') != std::string::npos;
    // An empty NO_COLOR counts as unset, so colour is expected for "" and for null but not for
    // "1".
    EXPECT_EQ(coloured, no_color == nullptr || *no_color == '\0') << (no_color ? no_color : "(unset)");
  }
}

TEST_F(LogImportTest, TargetDirectiveShowsItsDebugEventsAndErrorsOfAll) {
  FakeEnv env;
  env.vars["VELMOR_LOG"] = "velmor_comm=debug";
  env.vars["NO_COLOR"] = "1";
  auto sink = std::make_shared<LinesSink>();
  ASSERT_TRUE(vlog::detail::install_import_console_with(env.reader(), sink));
  VELMOR_DEBUG("velmor_comm::tcp", "shown", ("bytes", 3));
  VELMOR_TRACE("velmor_comm::tcp", "too verbose");
  VELMOR_WARN("velmor_core", "other target");
  VELMOR_INFO("spill", "topic below error");
  VELMOR_ERROR("spill", "errors of all");
  // Shows that the import installs a process-wide default and not a pipeline of the calling
  // thread.
  std::thread([] { VELMOR_DEBUG("velmor_comm", "from another thread"); }).join();
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(without_time(sink->lines[0]), "DEBUG velmor_comm::tcp: shown bytes=3\n");
  EXPECT_EQ(without_time(sink->lines[1]), "ERROR spill: errors of all\n");
  EXPECT_EQ(without_time(sink->lines[2]), "DEBUG velmor_comm: from another thread\n");
}

TEST_F(LogImportTest, ImportFailsWhenADefaultExists) {
  ASSERT_TRUE(vlog::set_global_default({}));
  FakeEnv env;
  env.vars["VELMOR_LOG"] = "debug";
  const auto r = vlog::detail::install_import_console_with(env.reader(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Unable to install global subscriber"));
}

TEST(LogHostConsoleTest, ErrorsOnlyWithoutValidDirective) {
  // The last spec holds no usable directive, so it must behave like an unset or empty variable.
  for (const char* spec : {static_cast<const char*>(nullptr), "", "nonsense,=,x=y"}) {
    FakeEnv env;
    if (spec) env.vars["VELMOR_LOG"] = spec;
    auto layer = vlog::detail::make_host_console_with(env.reader(), std::make_shared<LinesSink>());
    // Asks the layer directly, without installing it or emitting an event.
    EXPECT_TRUE(layer->enabled(Level::Error, "anything"));
    EXPECT_FALSE(layer->enabled(Level::Warn, "velmor"));
  }
}

// Writes down which callback each field arrives through, so that order and kind can be compared at
// once.
struct Recorder final : vlog::FieldVisitor {
  std::vector<std::string> calls;
  void record_str(std::string_view name, std::string_view value) override {
    calls.push_back(fmt::format("str {}={}", name, value));
  }
  void record_debug(std::string_view name, std::string_view text) override {
    calls.push_back(fmt::format("debug {}={}", name, text));
  }
};

TEST(LogVisitorTest, MessageFirstThenFieldsByKind) {
  const auto some = vlog::debug_text("Some(1)");
  const vlog::Field fields[] = {vlog::make_field("a", "x\"y"), vlog::make_field("b", 7u), vlog::make_field("c", false),
                               vlog::make_field("d", some)};
  Recorder r;
  vlog::visit_fields(event_at(Level::Info, "t", "msg", fields), r);
  // The message comes first and as debug text. Only the plain string uses record_str, with its
  // quote unescaped; the number, the boolean and the debug_text value arrive as ready text.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"debug message=msg", "str a=x\"y", "debug b=7", "debug c=false",
                                                "debug d=Some(1)"}));
}

}  // namespace
