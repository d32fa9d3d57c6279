/*
 * Exercises the path of a log event from the logging macros to a queryable buffer. A capture
 * layer, installed in a thread's pipeline, puts wanted events on a bounded queue; the receiver
 * made with it drains that queue into a ring buffer, which filters on query. The tests push events
 * at one end and check what comes out at the other, including what is lost when the queue is full
 * or the receiver is gone. The capture level is kept process-wide after its first read, so the
 * tests that change settings have to restore them for those that follow.
 */
#include "core/logs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/settings.hpp"
#include "base/text.hpp"

namespace vlog = velmor_base::log;
namespace settings = velmor_base::settings;
using namespace velmor_core::logs;

namespace logs_test {

// Collects the terminal layer's output in memory. Each line is copied into a string because the
// view is only known to be valid during the call. The mutex covers writes alone: the tests read
// lines directly, after the block holding the pipeline guard has closed.
struct LinesSink final : vlog::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write_line(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
};

// Only the timestamp has to be given, so a test can use it as the entry's identity and compare
// results through stamps(). The return fills LogEntry by position and so follows its field order.
LogEntry entry(std::uint64_t ts, LogLevel level = LogLevel::Info, std::string target = "velmor",
               std::string message = "", LogSource source = LogSource::scheduler()) {
  return LogEntry{ts, level, std::move(target), std::move(message), std::move(source)};
}

// Keeps the order of the entries, so one vector comparison checks both which entries a query
// returned and in what order.
std::vector<std::uint64_t> stamps(const std::vector<LogEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.timestamp_ns);
  return out;
}

TEST(LogLevelTest, ParseAndCaptureLevelSetting) {
  EXPECT_EQ(parse_log_level("trace"), LogLevel::Trace);
  EXPECT_EQ(parse_log_level("DeBuG"), LogLevel::Debug);
  EXPECT_EQ(parse_log_level("WARNING"), LogLevel::Warn);
  EXPECT_EQ(parse_log_level("warn"), LogLevel::Warn);
  EXPECT_EQ(parse_log_level("Error"), LogLevel::Error);
  // Input is not trimmed, and a word that names no level gives nullopt instead of a guess. Letter
  // case, by contrast, does not matter.
  EXPECT_EQ(parse_log_level(" info"), std::nullopt);
  EXPECT_EQ(parse_log_level("off"), std::nullopt);

  EXPECT_EQ(capture_level_from(std::string("WARNING")), LogLevel::Warn);
  // An unusable setting falls back to Info just as an absent one does; "off" therefore does not
  // turn capture off.
  EXPECT_EQ(capture_level_from(std::string(" info")), LogLevel::Info);
  EXPECT_EQ(capture_level_from(std::string("off")), LogLevel::Info);
  EXPECT_EQ(capture_level_from(std::nullopt), LogLevel::Info);

  // Read from the environment once, then kept.
  settings::set("VELMOR_LOG_CAPTURE_LEVEL", "error");
  // Forgets the value kept by earlier reads, so that the next capture_level() picks up "error".
  // The later change to "trace" has no reset after it, which is why Error is still returned.
  settings::reset_for_tests();
  EXPECT_EQ(capture_level(), LogLevel::Error);
  settings::set("VELMOR_LOG_CAPTURE_LEVEL", "trace");
  EXPECT_EQ(capture_level(), LogLevel::Error);
  // Unset and reset belong together: they bring the level back to Info, which the capture tests
  // below count on when they expect Info events to arrive and Debug ones not to.
  settings::unset("VELMOR_LOG_CAPTURE_LEVEL");
  settings::reset_for_tests();
  EXPECT_EQ(capture_level(), LogLevel::Info);
}

TEST(LogLevelTest, DebugForms) {
  EXPECT_EQ(velmor_base::debug_string(LogLevel::Warn), "Warn");
  EXPECT_EQ(velmor_base::debug_string(LogSource::scheduler()), "Scheduler");
  // The address is printed in quotes, and the source reads as a record with one named field.
  EXPECT_EQ(velmor_base::debug_string(LogSource::worker("tcp://h:1")), "Worker { address: \"tcp://h:1\" }");
}

TEST(CaptureTest, WantsTable) {
  struct Case {
    LogLevel level;
    const char* target;
    bool wanted;
  };
  // Both conditions must hold: the level reaches the threshold and the target is one of ours.
  // "velmorish" passes, so the velmor family is matched by prefix; "Scheduling" fails, so case
  // counts; "transfer" fails even at Error, so severity never makes up for a foreign target.
  const Case cases[] = {
      {LogLevel::Info, "scheduling", true},        {LogLevel::Debug, "scheduling", false},
      {LogLevel::Warn, "velmor_comm::tcp", true},  {LogLevel::Error, "transfer", false},
      {LogLevel::Error, "Scheduling", false},      {LogLevel::Info, "velmor", true},
      {LogLevel::Info, "velmorish", true},         {LogLevel::Error, "lifecycle", true},
      {LogLevel::Error, "boost::asio", false},     {LogLevel::Info, "dev", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_wants_at(LogLevel::Info, c.level, c.target), c.wanted) << c.target;
  }
  // The first argument is the threshold and the second the event's own level. With Trace as
  // threshold a Trace event passes; with Warn as threshold an Info event does not.
  EXPECT_TRUE(capture_wants_at(LogLevel::Trace, LogLevel::Trace, "spill"));
  EXPECT_FALSE(capture_wants_at(LogLevel::Warn, LogLevel::Info, "spill"));
}

TEST(CaptureTest, CapturesIndependentlyOfTheTerminalFilter) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::worker("tcp://127.0.0.1:7"));
  auto sink = std::make_shared<LinesSink>();
  {
    // The terminal layer accepts errors only while the capture layer uses its own rule, so the
    // same four events give different results in each. The guard must stay alive while events are
    // sent; the block ends before the sink is read.
    auto guard = vlog::install_thread_pipeline(
        {std::make_shared<vlog::TerminalLayer>(vlog::Filter::errors_only(), false, sink), layer});
    const auto before = std::chrono::system_clock::now();
    VELMOR_INFO("scheduling", "task placed", ("worker", "w1"), ("n", 3));
    VELMOR_INFO("boost::asio", "not ours");
    VELMOR_DEBUG("velmor_core", "below the capture level");
    VELMOR_ERROR("velmor_comm::tcp", fmt::format("closed {}", 9));
    const auto after = std::chrono::system_clock::now();

    LogBuffer buffer(10);
    // Two of four arrive: "boost::asio" fails on its target and the debug event on its level.
    EXPECT_EQ(rx.drain_into(buffer), 2u);
    const auto got = buffer.query(LogFilter{.limit = 10});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].target, "scheduling");
    EXPECT_EQ(got[0].message, "task placed");
    EXPECT_EQ(got[0].level, LogLevel::Info);
    EXPECT_EQ(got[0].source, LogSource::worker("tcp://127.0.0.1:7"));
    const auto ns = [](auto t) {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    // The clock is read before the first event and after the last, so the captured stamps must lie
    // between the two readings. This compares nanoseconds since the epoch on the same system clock
    // that the layer's events use.
    EXPECT_GE(got[0].timestamp_ns, ns(before));
    EXPECT_LE(got[1].timestamp_ns, ns(after));
    EXPECT_EQ(got[1].message, "closed 9");
    EXPECT_EQ(buffer.error_count(), 1u);
  }
  // Only the error reached the terminal.
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("ERROR velmor_comm::tcp: closed 9"), std::string::npos);
}

TEST(CaptureTest, MessageFieldOnly) {
  // Named apart, not as a structured binding: the lambdas below refer to rx.
  auto created = LogCaptureLayer::create(LogSource::scheduler());
  auto& layer = created.first;
  auto& rx = created.second;
  // Hands one event straight to the layer, without the macros or a pipeline, and takes it off the
  // queue at once, so no call sees a leftover from the one before. The "<nothing>" marker keeps
  // "no entry" apart from an entry whose message is empty.
  auto capture = [&, layer = layer](std::optional<std::string_view> message, std::span<const vlog::Field> fields) {
    layer->on_event(vlog::Event{vlog::Level::Warn, "spill", message, fields, std::chrono::system_clock::now()});
    auto e = rx.try_recv();
    return e ? e->message() : std::string("<nothing>");
  };
  // The text here is "a\"b" including its outer quotes. Capture drops that one pair and does no
  // unescaping, so the backslash is still there in the expected a\"b.
  const auto quoted = vlog::debug_text("\"a\\\"b\"");
  const vlog::Field as_str[] = {vlog::make_field("message", "from a field"), vlog::make_field("other", 5)};
  const vlog::Field as_debug[] = {vlog::make_field("message", quoted)};
  // With neither a text nor a message field an entry is still queued, with an empty message.
  EXPECT_EQ(capture(std::nullopt, {}), "");
  EXPECT_EQ(capture("\"abc\"", {}), "abc");
  // A single quote character is not a pair, so it must not be stripped from both ends.
  EXPECT_EQ(capture("\"", {}), "\"");
  EXPECT_EQ(capture("plain", {}), "plain");
  // Only the field named "message" supplies the text; "other" leaves no trace in the entry.
  EXPECT_EQ(capture(std::nullopt, as_str), "from a field");
  EXPECT_EQ(capture(std::nullopt, as_debug), "a\\\"b");
}

// A deferred message is made when its entry is read, once, and reads as the same text would had
// it been given at the call site (one enclosing pair of quotes dropped, as for any message).
TEST(CaptureTest, DeferredMessageIsMadeOnFirstReadOnly) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::scheduler());
  auto sink = std::make_shared<LinesSink>();
  // The counter is shared because the callable may be copied on its way through the layers; all
  // copies then count in the same place.
  auto made = std::make_shared<int>(0);
  const std::string key = "k\x01\n\"x\"";
  {
    auto guard = vlog::install_thread_pipeline(
        {std::make_shared<vlog::TerminalLayer>(vlog::Filter::parse("warn"), false, sink), layer});
    // Info is below the terminal's "warn" filter, so only the capture layer holds on to this
    // callable. Its text has enclosing quotes of its own, which are gone in the expected text
    // below.
    VELMOR_INFO("client", vlog::later([made, key] {
                  ++*made;
                  return fmt::format("\"for key {}\"", velmor_base::escape_line_cut(key));
                }));
    VELMOR_WARN("client", vlog::later([made] {
                  ++*made;
                  return std::string("printed");
                }), ("message", "a field named message wins"));
  }
  // Written: the warning's text was made twice (the terminal prints at once; its message field
  // takes the place of the text at capture, as it would of a text given at the call site); the
  // information's text not at all.
  EXPECT_EQ(*made, 2);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find(" WARN client: printed message=\"a field named message wins\""), std::string::npos);
  LogBuffer buffer(10);
  EXPECT_EQ(rx.drain_into(buffer), 2u);
  EXPECT_EQ(*made, 2);
  const std::string eager = "for key " + velmor_base::escape_line_cut(key);
  // Matching on the message needs the text, so this query makes it for the first time and the
  // count goes from 2 to 3. The unfiltered query after it reads the text already made, and the
  // count stays at 3.
  auto got = buffer.query(LogFilter{.message_contains = "for key", .limit = 10});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, eager);
  got = buffer.query(LogFilter{.limit = 10});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, eager);
  EXPECT_EQ(got[1].message, "a field named message wins");
  EXPECT_EQ(*made, 3);
}

TEST(CaptureTest, FullQueueMakesNoText) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::scheduler());
  auto guard = vlog::install_thread_pipeline({layer});
  // Nothing drains the queue during the loop, so it is exactly full when the deferred message is
  // sent. That event is refused before its callable is run, which the zero count at the end
  // confirms.
  for (std::size_t i = 0; i < kCaptureQueueCapacity; ++i) VELMOR_INFO("dev", "fill");
  auto made = std::make_shared<int>(0);
  VELMOR_INFO("dev", vlog::later([made] {
                ++*made;
                return std::string("dropped");
              }));
  // Larger than the queue, so the buffer evicts nothing and a missing entry can only have been
  // lost at the queue.
  LogBuffer buffer(2000);
  EXPECT_EQ(rx.drain_into(buffer), kCaptureQueueCapacity);
  EXPECT_EQ(buffer.query(LogFilter{.message_contains = "dropped", .limit = 10}).size(), 0u);
  EXPECT_EQ(*made, 0);
}

// Held inside the object or on the heap, the callable survives copies, moves and assignment.
TEST(DeferredTextTest, CopiesMovesAndAssignments) {
  const std::string big(200, 'b');
  auto small = vlog::DeferredText([s = std::string("small")] { return s; });
  // The capture holds a 200-character string and a 128-byte array, far more than the small
  // callable. Its text is 200 + 128 = 328 characters long, the size checked below.
  auto large = vlog::DeferredText([big, pad = std::array<char, 128>{}] { return big + std::string(pad.size(), 'p'); });
  vlog::DeferredText copy_small = small, copy_large = large;
  vlog::DeferredText moved_small = std::move(small), moved_large = std::move(large);
  EXPECT_FALSE(small);
  EXPECT_FALSE(large);
  // A moved-from object is empty: it converts to false, and make() returns an empty string instead
  // of calling anything.
  EXPECT_EQ(small.make(), "");
  EXPECT_EQ(copy_small.make(), "small");
  EXPECT_EQ(moved_small.make(), "small");
  EXPECT_EQ(copy_large.make(), moved_large.make());
  EXPECT_EQ(copy_large.make().size(), 328u);
  // Assigns across sizes in both directions, large over small and then small over large, so the
  // target has to release what it held and take on the other kind of storage.
  copy_small = copy_large;
  moved_large = std::move(moved_small);
  EXPECT_EQ(copy_small.make().size(), 328u);
  EXPECT_EQ(moved_large.make(), "small");
}

TEST(CaptureTest, QueueKeepsTheFirstThousand) {
  auto [layer, rx] = LogCaptureLayer::create(LogSource::scheduler());
  auto guard = vlog::install_thread_pipeline({layer});
  // One event more than fits: m0 to m999 are kept and m1000 is turned away. A full queue refuses
  // the newcomer, whereas a full LogBuffer drops its oldest entry.
  for (int i = 0; i < 1001; ++i) VELMOR_INFO("dev", fmt::format("m{}", i));
  LogBuffer buffer(2000);
  EXPECT_EQ(rx.drain_into(buffer), 1000u);
  const auto got = buffer.query(LogFilter{.limit = 2000});
  EXPECT_EQ(got.front().message, "m0");
  EXPECT_EQ(got.back().message, "m999");
  // Room again once drained.
  VELMOR_INFO("dev", "again");
  EXPECT_EQ(rx.try_recv()->message(), "again");
}

TEST(CaptureTest, VanishedReceiverDropsSilently) {
  // The queue is made by hand, not through create(), so the test keeps its own handle and can look
  // inside after the receiver is destroyed.
  auto queue = std::make_shared<velmor_core::logs::detail::EntryQueue>(kCaptureQueueCapacity);
  auto layer = std::make_shared<LogCaptureLayer>(LogSource::scheduler(), queue);
  auto rx = std::make_optional<LogReceiver>(queue);
  auto guard = vlog::install_thread_pipeline({layer});
  VELMOR_ERROR("velmor", "kept");
  rx.reset();
  VELMOR_ERROR("velmor", "into the void");
  // The entry from before the receiver went is all the queue holds.
  auto first = queue->try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), "kept");
  EXPECT_FALSE(queue->try_pop().has_value());
}

TEST(CaptureTest, ManySendersOneReceiver) {
  // Named apart, not as a structured binding: the lambdas below refer to rx.
  auto created = LogCaptureLayer::create(LogSource::scheduler());
  auto& layer = created.first;
  auto& rx = created.second;
  // Four threads send 8000 events in total to a queue of 1000, so some may be dropped depending on
  // timing. The checks at the end therefore use bounds, not an exact count.
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> finished{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The layer pointer and t are copied into the thread, since the loop variable changes while
    // threads run; finished is shared by reference and outlives them because they are joined. Each
    // thread installs its own pipeline.
    senders.emplace_back([layer = layer, t, &finished] {
      auto guard = vlog::install_thread_pipeline({layer});
      for (int i = 0; i < kEach; ++i) VELMOR_INFO("dev", fmt::format("{} {}", t, i));
      finished.fetch_add(1);
    });
  }
  std::vector<int> next(kThreads, 0);
  std::size_t received = 0;
  bool in_order = true;
  auto take = [&] {
    while (auto e = rx.try_recv()) {
      ++received;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(e->message().c_str(), "%d %d", &t, &i), 2);
      // Gaps are allowed, since entries can be dropped, but going back is not. After "2 5" has
      // arrived next[2] is 6, so "2 8" passes while a second "2 5" or a late "2 4" fails.
      in_order = in_order && i >= next[t];
      next[t] = i + 1;
    }
  };
  while (finished.load() < kThreads) take();
  // A last take() has to follow the join: entries can still be queued when the loop sees the final
  // count.
  for (auto& s : senders) s.join();
  take();
  // Whatever arrived came in each sender's order; nothing arrived twice.
  EXPECT_TRUE(in_order);
  // The queue takes 1000 entries even if the receiver never runs in time, so at least that many
  // must arrive.
  EXPECT_GE(received, 1000u);
  EXPECT_LE(received, static_cast<std::size_t>(kThreads * kEach));
}

TEST(LogBufferTest, CapacitySetting) {
  struct Case {
    const char* value;
    std::uint64_t capacity;
  };
  // A leading plus sign is accepted. Zero, a negative number, an empty value, a trailing space, a
  // number beyond 64 bits and one that is too large each give the default of 50000 rather than an
  // error or a clamped value.
  const Case cases[] = {{"+20", 20}, {"7", 7}, {"0", 50000}, {"-5", 50000}, {"", 50000},
                        {"20 ", 50000}, {"99999999999999999999", 50000}, {"2000000", 50000}};
  for (const Case& c : cases) {
    settings::set("VELMOR_LOG_BUFFER_CAPACITY", c.value);
    // Each default-constructed buffer reads the setting afresh, so no reset is needed between
    // cases, unlike the capture level.
    EXPECT_EQ(LogBuffer().capacity(), c.capacity) << '"' << c.value << '"';
  }
  settings::unset("VELMOR_LOG_BUFFER_CAPACITY");
  EXPECT_EQ(LogBuffer().capacity(), 50000u);
}

TEST(LogBufferTest, RingKeepsNewestAndQueriesInPushOrder) {
  LogBuffer b(3);
  // Entries 4 and 5 push out 1 and 2. Entry 2 was the only error, yet error_count() stays 1 and
  // total_pushed() stays 5, because both count what was pushed and not what is still held.
  for (std::uint64_t i = 1; i <= 5; ++i) b.push(entry(i, i == 2 ? LogLevel::Error : LogLevel::Info));
  EXPECT_EQ(b.len(), 3u);
  EXPECT_EQ(b.total_pushed(), 5u);
  EXPECT_EQ(b.error_count(), 1u);
  EXPECT_EQ(stamps(b.query(LogFilter{.limit = 10})), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_TRUE(LogBuffer(3).query(LogFilter{.limit = 10}).empty());

  LogBuffer five(8);
  for (std::uint64_t i = 1; i <= 5; ++i) five.push(entry(i));
  // The limit keeps the newest matches but still returns them oldest first. A limit of 0 acts as
  // 1, and since_ns is exclusive: 3 leaves out the entry stamped 3.
  EXPECT_EQ(stamps(five.query(LogFilter{.limit = 2})), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(stamps(five.query(LogFilter{.limit = 0})), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(stamps(five.query(LogFilter{.since_ns = 3, .limit = 10})), (std::vector<std::uint64_t>{4, 5}));
}

TEST(LogBufferTest, FiltersTable) {
  LogBuffer b(16);
  b.push(entry(1, LogLevel::Debug, "velmor_comm::tcp", "opened", LogSource::scheduler()));
  b.push(entry(2, LogLevel::Warn, "spill", "disk full", LogSource::worker("w1")));
  b.push(entry(3, LogLevel::Error, "velmor_core", "Disk gone", LogSource::worker("w10")));
  b.push(entry(4, LogLevel::Info, "transfers", "sent", LogSource::scheduler()));

  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::uint64_t> expected;
  };
  // Conditions combine with "and", and the limit applies to what matches. In the last case entry 1
  // falls to both level and time, entry 3 has no "s" in its target, and of 2 and 4 the limit of 1
  // keeps the newer. An empty pattern matches every entry, and address "w1" does not match "w10".
  const Case cases[] = {
      {"min level", {.min_level = LogLevel::Warn, .limit = 10}, {2, 3}},
      {"target substring", {.target_contains = "velmor", .limit = 10}, {1, 3}},
      {"empty pattern", {.target_contains = "", .message_contains = "", .limit = 10}, {1, 2, 3, 4}},
      {"message is case-sensitive", {.message_contains = "disk", .limit = 10}, {2}},
      {"scheduler source", {.source = LogSource::scheduler(), .limit = 10}, {1, 4}},
      {"worker address exact", {.source = LogSource::worker("w1"), .limit = 10}, {2}},
      {"all together", {.min_level = LogLevel::Info, .since_ns = 1, .target_contains = "s", .limit = 1}, {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(stamps(b.query(c.filter)), c.expected) << c.name;
}

}  // namespace logs_test
