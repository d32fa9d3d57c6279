/*
 * Exercises span tracing: guards that record a span when they end, the bounded ring buffer behind
 * them, the filters of queries, id generation, span names and the wire form. Buffer, on/off switch
 * and kept names are process-wide, so tests that look at the buffer's contents restart tracing
 * first. Spans enter through record_span or a guard's end; take_spans empties the buffer oldest
 * first, while query_spans copies from it newest first.
 */
#include "core/spans.hpp"
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace spans_test {

namespace sp = velmor_core::spans;

namespace {

// Tracing state is process-wide: every test starts from a fresh buffer of the given capacity.
void restart_tracing(uint64_t capacity) {
  // Enabling while tracing is on changes nothing, so without this step the old spans and the old
  // capacity would stay.
  sp::disable_tracing();
  sp::enable_tracing(capacity);
}

// Leaves trace id, parent, count and metadata at their defaults; tests that need them set them
// afterwards.
sp::SpanEvent event(uint64_t id, std::string_view name, uint64_t start, uint64_t end,
                    std::vector<std::string> keys = {}) {
  sp::SpanEvent e;
  e.span_id = id;
  e.name = name;
  e.start_ns = start;
  e.end_ns = end;
  e.keys = std::move(keys);
  return e;
}

// Keeps the order of the events, so one comparison checks both which spans are there and how they
// are sorted.
std::vector<uint64_t> ids(const std::vector<sp::SpanEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e.span_id);
  return out;
}

}  // namespace

TEST(Spans, OffMeansNoGuardNoIdNoRecord) {
  restart_tracing(10);
  sp::disable_tracing();
  // The two span calls below must not draw an id while tracing is off, so the next id drawn has to
  // be exactly one higher.
  uint64_t before = sp::new_span_id();
  EXPECT_FALSE(sp::span("worker.idle").has_value());
  EXPECT_FALSE(sp::span_with_key("worker.idle", "k", 1, 2).has_value());
  EXPECT_EQ(sp::new_span_id(), before + 1);
  sp::record_span(event(1, "a", 1, 2));
  EXPECT_TRUE(sp::take_spans().empty());
}

TEST(Spans, GuardRecordsOnEndWithItsFields) {
  restart_tracing(10);
  {
    auto g = sp::span_with_key("worker.task_complete", "x-1", 7, 3);
    ASSERT_TRUE(g.has_value());
    // Fields of a running guard can still be changed; the value at its end is the one recorded.
    g->count = 4;
    auto moved = std::move(g);  // a moved-from guard must not record twice
  }
  auto spans = sp::take_spans();
  ASSERT_EQ(spans.size(), 1u);
  const auto& s = spans[0];
  EXPECT_EQ(s.name, "worker.task_complete");
  EXPECT_EQ(s.trace_id, 7u);
  EXPECT_EQ(s.parent_span_id, 3u);
  EXPECT_EQ(s.keys, std::vector<std::string>{"x-1"});
  EXPECT_EQ(s.count, 4u);
  EXPECT_LE(s.start_ns, s.end_ns);
  EXPECT_TRUE(sp::take_spans().empty());
}

TEST(Spans, GuardStartedWhileOnIsDroppedIfTracingEndsFirst) {
  restart_tracing(10);
  {
    auto g = sp::span("scheduler.metrics");
    // The guard ends at the closing brace, after tracing has gone off, so recording is decided at
    // the end of a span and not only at its start.
    sp::disable_tracing();
  }
  EXPECT_TRUE(sp::take_spans().empty());
}

TEST(Spans, BufferKeepsTheNewestUpToItsLimit) {
  restart_tracing(3);
  // Five spans into three places: 4 pushes out 1 and 5 pushes out 2.
  for (uint64_t i = 1; i <= 5; ++i) sp::record_span(event(i, "a", i, i + 1));
  EXPECT_EQ(ids(sp::take_spans()), (std::vector<uint64_t>{3, 4, 5}));

  // Eviction must keep order across a wrap of the ring, and a take resets it.
  for (uint64_t i = 1; i <= 7; ++i) sp::record_span(event(i, "a", i, i + 1));
  // A query lists the newest first and leaves the buffer as it is; the take that follows returns
  // the same three spans oldest first.
  EXPECT_EQ(ids(sp::query_spans({})), (std::vector<uint64_t>{7, 6, 5}));
  EXPECT_EQ(ids(sp::take_spans()), (std::vector<uint64_t>{5, 6, 7}));

  // A capacity of 0 acts as 1: each span replaces the one before it, and the third is left.
  restart_tracing(0);
  for (uint64_t i = 1; i <= 3; ++i) sp::record_span(event(i, "a", i, i + 1));
  EXPECT_EQ(ids(sp::take_spans()), (std::vector<uint64_t>{3}));

  // A buffer of several thousand spans, not a round number, wrapped more than once: order and
  // the newest survive wherever its storage is split.
  const uint64_t cap = 10'007;
  restart_tracing(cap);
  // That is 2 x 10007 + 4321 = 24335 spans, so the ring stops partway through its third round. The
  // kept ids must run from 24335 - 10007 + 1 = 14329 to 24335 without a gap.
  const uint64_t n = 2 * cap + 4'321;
  for (uint64_t i = 1; i <= n; ++i) sp::record_span(event(i, "a", i, i + 1));
  sp::SpanFilter newest;
  newest.limit = 1;
  EXPECT_EQ(ids(sp::query_spans(newest)), (std::vector<uint64_t>{n}));
  std::vector<uint64_t> kept = ids(sp::take_spans());
  ASSERT_EQ(kept.size(), cap);
  for (uint64_t i = 0; i < cap; ++i) ASSERT_EQ(kept[i], n - cap + 1 + i) << i;
  sp::record_span(event(1, "a", 1, 2));  // a take starts the ring over
  EXPECT_EQ(ids(sp::take_spans()), (std::vector<uint64_t>{1}));
}

TEST(Spans, EnableWhileOnChangesNothingButReenableStartsEmpty) {
  restart_tracing(2);
  sp::record_span(event(1, "a", 1, 2));
  // If this call took effect, the larger capacity would keep all four spans, or a fresh buffer
  // would lose the first one.
  sp::enable_tracing(100);
  for (uint64_t i = 2; i <= 4; ++i) sp::record_span(event(i, "a", i, i + 1));
  EXPECT_EQ(ids(sp::query_spans({})), (std::vector<uint64_t>{4, 3}));  // capacity stayed 2

  sp::disable_tracing();
  EXPECT_EQ(sp::query_spans({}).size(), 2u);  // kept while off
  // Going from off to on is what empties the buffer; the two spans kept while it was off are gone
  // after this.
  sp::enable_tracing(2);
  EXPECT_TRUE(sp::take_spans().empty());
}

TEST(Spans, RecordWhileLockHeldIsDroppedWithoutWaiting) {
  restart_tracing(10);
  {
    // The lock is held on this thread and the recording runs on another, so neither the direct
    // call nor the guard's end can get it. It is released at the closing brace, after the join.
    auto held = sp::detail::hold_buffer_lock();
    std::thread t([] {
      sp::record_span(event(1, "a", 1, 2));
      { auto g = sp::span("b"); }
    });
    t.join();  // would hang here if recording waited for the lock
  }
  // Dropping spans is not lasting: once the lock is free, the next one is recorded as usual.
  sp::record_span(event(2, "a", 1, 2));
  EXPECT_EQ(ids(sp::take_spans()), (std::vector<uint64_t>{2}));
}

TEST(Spans, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 4, kPer = 10000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      // Even positions draw trace ids and odd ones span ids, and the sorting loop below relies on
      // the same parity. Each thread appends only to its own inner vector, and the outer one was
      // sized beforehand, so the threads share no element.
      for (int i = 0; i < kPer; ++i) got[t].push_back(i % 2 ? sp::new_span_id() : sp::new_trace_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> spans, traces;
  for (const auto& v : got) {
    for (size_t i = 0; i < v.size(); ++i) (i % 2 ? spans : traces).insert(v[i]);
  }
  // A set drops duplicates, so it reaches 4 x 10000 / 2 = 20000 only if the ids of that kind are
  // all different. The two kinds are counted apart, so a span id may equal a trace id.
  EXPECT_EQ(spans.size(), size_t{kThreads * kPer / 2});
  EXPECT_EQ(traces.size(), size_t{kThreads * kPer / 2});
  // The set is sorted, so its first element is the smallest id; this shows that 0 is not handed
  // out.
  EXPECT_NE(*spans.begin(), 0u);
  EXPECT_NE(*traces.begin(), 0u);
}

TEST(Spans, FilterConditions) {
  // Lasts exactly 100 ns, from 100 to 200, with id 10. The cases below sit on each bound and one
  // step beside it.
  const sp::SpanEvent e = event(10, "tcp.send.write", 100, 200, {"k1", "k2"});
  struct Case {
    const char* what;
    sp::SpanFilter filter;
    bool expected;
  };
  // Builds a filter with one condition set and the rest at their defaults, so each case tests that
  // condition alone.
  auto f = [](auto set) {
    sp::SpanFilter x;
    set(x);
    return x;
  };
  // The minimum duration includes its bound, while the id mark does not. The time window selects
  // by overlap: the span must end after start_ns and begin before end_ns, so touching at 200 or at
  // 100 is a miss. The limit belongs to the query and has no say in matches.
  const Case cases[] = {
      {"empty", {}, true},
      {"prefix hit", f([](auto& x) { x.name_prefix = "tcp.send"; }), true},
      {"prefix miss", f([](auto& x) { x.name_prefix = "tcp.recv"; }), false},
      {"duration equal", f([](auto& x) { x.min_duration_ns = 100; }), true},
      {"duration longer", f([](auto& x) { x.min_duration_ns = 101; }), false},
      {"key hit", f([](auto& x) { x.task_key = "k2"; }), true},
      {"key is exact", f([](auto& x) { x.task_key = "k"; }), false},
      {"start before end", f([](auto& x) { x.start_ns = 199; }), true},
      {"start at end", f([](auto& x) { x.start_ns = 200; }), false},
      {"end after start", f([](auto& x) { x.end_ns = 101; }), true},
      {"end at start", f([](auto& x) { x.end_ns = 100; }), false},
      {"id above mark", f([](auto& x) { x.min_span_id = 9; }), true},
      {"id at mark", f([](auto& x) { x.min_span_id = 10; }), false},
      {"limit ignored", f([](auto& x) { x.limit = 0; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter.matches(e), c.expected) << c.what;

  // A span without keys cannot satisfy a key condition.
  EXPECT_FALSE(f([](auto& x) { x.task_key = "k1"; }).matches(event(1, "a", 1, 2)));
  // An end before the start counts as zero duration, not a huge unsigned one.
  EXPECT_FALSE(f([](auto& x) { x.min_duration_ns = 1; }).matches(event(1, "a", 5, 3)));
}

TEST(Spans, QueryNewestFirstWithLimitAndMark) {
  restart_tracing(100);
  for (uint64_t i = 6; i <= 10; ++i) sp::record_span(event(i, "a", i, i + 1));
  sp::SpanFilter f;
  f.limit = 2;
  EXPECT_EQ(ids(sp::query_spans(f)), (std::vector<uint64_t>{10, 9}));
  // Zero means no results, not an unlimited number.
  f.limit = 0;
  EXPECT_TRUE(sp::query_spans(f).empty());

  sp::SpanFilter mark;
  // The newest span has id 10, which is not above the mark, so the walk ends at once.
  mark.min_span_id = 10;
  EXPECT_TRUE(sp::query_spans(mark).empty());
  // The walk stops at the first span not above the mark, even if older ones are above it.
  sp::record_span(event(20, "a", 1, 2));
  sp::record_span(event(8, "a", 1, 2));
  sp::record_span(event(21, "a", 1, 2));
  // From the newest back the buffer now holds 21, 8, 20, 10 and so on. 21 passes, 8 is not above 9
  // and ends the walk, so 20 is not reported although its id is higher.
  mark.min_span_id = 9;
  EXPECT_EQ(ids(sp::query_spans(mark)), (std::vector<uint64_t>{21}));
  EXPECT_EQ(sp::take_spans().size(), 8u);  // queries copy, never remove
}

TEST(Spans, ByteMetadata) {
  using M = sp::SpanMetadata;
  // The ratio is compressed over uncompressed, 250 / 1000, and the factor is its inverse; both are
  // written with six decimals.
  EXPECT_EQ(sp::byte_metadata(1000, 250), (M{{"uncompressed_bytes", "1000"},
                                              {"compressed_bytes", "250"},
                                              {"compression_ratio", "0.250000"},
                                              {"compression_factor", "4.000000"}}));
  EXPECT_EQ(sp::byte_metadata(0, 0), (M{{"uncompressed_bytes", "0"},
                                        {"compressed_bytes", "0"},
                                        {"compression_ratio", "0.000000"},
                                        {"compression_factor", "0.000000"}}));
  // Entry 3 is the factor. With nothing compressed its divisor would be 0, and the result is 0
  // instead of infinity.
  EXPECT_EQ(sp::byte_metadata(10, 0)[3].second, "0.000000");
}

TEST(Spans, ClockIsMonotonicAfterEnableAndCloseToWallTime) {
  sp::enable_tracing(10);
  auto wall = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  uint64_t prev = sp::now_ns();
  // Subtracts the smaller from the larger, since an unsigned difference the other way round would
  // wrap. The tolerance is 60 seconds.
  EXPECT_LT(prev > wall ? prev - wall : wall - prev, uint64_t{60'000'000'000});
  for (int i = 0; i < 1000; ++i) {
    uint64_t t = sp::now_ns();
    // Equal readings are allowed because two calls may fall within one tick of the clock.
    ASSERT_GE(t, prev);
    prev = t;
  }
}

TEST(Spans, KnownNamesAndWireForm) {
  EXPECT_EQ(sp::known_span_names.front(), "worker.receive_task");
  EXPECT_EQ(sp::known_span_names.back(), "python_unknown");
  auto found = sp::find_known_span_name(std::string("client.gather"));
  ASSERT_TRUE(found.has_value());
  // Compares addresses, not text. The argument was a temporary string that is already gone, so a
  // view into it would dangle.
  EXPECT_EQ(found->data(), sp::known_span_names[61].data());  // static storage, not the argument
  EXPECT_FALSE(sp::find_known_span_name("tcp.send.write").has_value());

  sp::SpanEvent e = event(5, "worker.idle", 1, 9, {"k"});
  e.trace_id = 2;
  e.parent_span_id = 3;
  e.count = 11;
  e.metadata = {{"a", "b"}};
  // The wire form lists the trace id first, then span and parent. The numbers all differ, so two
  // swapped fields would not compare equal.
  EXPECT_EQ(sp::to_wire(e), (sp::SpanEventWire{2, 5, 3, "worker.idle", 1, 9, 11, {"k"}, {{"a", "b"}}}));
}

TEST(Spans, HugeCapacityIsBoundedNotReservedUpFront) {
  restart_tracing(UINT64_MAX);  // would abort if the buffer were reserved in full
  for (uint64_t i = 1; i <= 3; ++i) sp::record_span(event(i, "a", 1, 2));
  EXPECT_EQ(ids(sp::take_spans()), (std::vector<uint64_t>{1, 2, 3}));
}

TEST(Spans, PublishedCapacityGoesThroughTheSettings) {
  // The number is published as decimal text, which is how the settings return it.
  sp::publish_tracing_capacity(1234);
  EXPECT_EQ(velmor_base::settings::get("VELMOR_TRACING_CAPACITY"), std::optional<std::string>("1234"));
}

namespace {

TEST(SpanNames, OutsideNamesAreSharedKeptOnceAndCapped) {
  // A known name is the recorder's own text.
  std::string known = "client.gather";
  // Equal addresses show that a known name gets no copy of its own.
  EXPECT_EQ(sp::intern_span_name(known).data(), sp::find_known_span_name("client.gather")->data());
  // A new name is copied once and the copy outlives the caller's text.
  std::string_view first;
  {
    // This string dies at the closing brace, so the view stays readable only if it points at the
    // kept copy.
    std::string mine = "my.own.span.with.a.long.name";
    first = sp::intern_span_name(mine);
  }
  EXPECT_EQ(first, "my.own.span.with.a.long.name");
  EXPECT_EQ(sp::intern_span_name("my.own.span.with.a.long.name").data(), first.data());
  // Past the cap, new names share "python_unknown"; kept ones still resolve.
  for (size_t i = 0; i < sp::kMaxInternedSpanNames; ++i) sp::intern_span_name("filler." + std::to_string(i));
  // The name kept above already takes a place, so the fillers reach the cap before their loop
  // ends. The full table stays behind, and new names asked for later in this process get the
  // shared name as well.
  EXPECT_EQ(sp::intern_span_name("one.too.many"), "python_unknown");
  EXPECT_EQ(sp::intern_span_name("my.own.span.with.a.long.name").data(), first.data());
}

}  // namespace

}  // namespace spans_test
