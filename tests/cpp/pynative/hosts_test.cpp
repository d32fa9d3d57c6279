// The hosts' interpreter-free rules and the process-wide thread registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/loop.hpp"
#include "python/host_rules.hpp"
#include "python/host_threads.hpp"
#include "python/scheduler_host.hpp"

namespace hosts_test {

namespace rt = velmor_base::rt;
using namespace velmor::hosts;

// Checks the hosts' address, timeout and setting rules by their values and exact error texts, then
// the dashboard address cell and the thread registry with real threads. The listen and contact
// checks first compare the scheme words of two addresses; advertised_address then turns a bound
// address into one that peers can be told. Callbacks take the place of address derivation and
// route lookup, so the tests also see whether a rule asked for them. The registry belongs to the
// whole process and join_all empties it, so its threads must not outlive the locals they use.
TEST(HostRules, SchemeWords) {
  EXPECT_EQ(scheme_word("tls://h:1"), "tls://");
  EXPECT_EQ(scheme_word("unix:///tmp/s"), "unix://");
  for (const char* a : {"ws://h:1", "wss://h:1/p", "inproc://0", "127.0.0.1:8786", "TLS://h:1", ""})
    EXPECT_EQ(scheme_word(a), "tcp") << a;
}

TEST(HostRules, ConnectTimeoutMustBeACountableDuration) {
  EXPECT_EQ(check_connect_timeout(0.0).value(), std::chrono::nanoseconds(0));
  // Negative zero compares equal to zero, so it does not count as negative.
  EXPECT_EQ(check_connect_timeout(-0.0).value(), std::chrono::nanoseconds(0));
  // The double nearest to 0.3 lies slightly below it, yet the result must be 300,000,000 ns and
  // not one less.
  EXPECT_EQ(check_connect_timeout(0.3).value(), std::chrono::nanoseconds(300'000'000));
  // 1e12 seconds is finite but comes to 1e21 ns, beyond the roughly 9.2e18 that a signed 64-bit
  // count can hold. It gets the same text as negative and non-finite input.
  for (double bad : {-1.0, -1e-9, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e12, 1e300}) {
    auto r = check_connect_timeout(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "connect_timeout must be a non-negative finite number");
  }
}

TEST(HostRules, ListenAndContactChecks) {
  // Fails the test when called, which proves that a scheme mismatch or a given listen address ends
  // the check without deriving anything.
  auto never = []() -> RuleResult<std::string> { ADD_FAILURE() << "derived"; return std::string(); };
  auto derived = []() -> RuleResult<std::string> { return std::string("127.0.0.1:0"); };
  EXPECT_EQ(check_listen_address("tls://h:1", std::string("h:2"), never).error(),
            "scheduler (tls://) and listen_address (tcp) must use the same scheme");
  // ws:// and bare addresses share the scheme word, and a given listen address is not parsed.
  EXPECT_EQ(check_listen_address("ws://h:1", std::string("anything"), never).value(), "anything");
  // With no listen address, the callback's text becomes the result.
  EXPECT_EQ(check_listen_address("h:1", std::nullopt, derived).value(), "127.0.0.1:0");

  struct Case {
    const char* scheduler;
    const char* contact;
    const char* error;  // null: accepted
  };
  // Once the scheme words agree, a unix contact passes whatever follows its prefix, whereas a tcp
  // contact must have a port and is otherwise refused with the parser's text inside the message.
  // The tls row fails on the scheme alone, as the same contact passes in the first row.
  const Case cases[] = {
      {"127.0.0.1:1", "10.0.0.1:5", nullptr},
      {"ws://h:1/x", "ws://10.0.0.1:5/path?q", nullptr},
      {"unix:///tmp/s", "unix://not parsed at all", nullptr},
      {"tls://h:1", "10.0.0.1:5", "scheduler (tls://) and contact_address (tcp) must use the same scheme"},
      {"127.0.0.1:1", "somehost", "invalid contact_address \"somehost\": io error: missing port number in address \"somehost\""},
  };
  for (const auto& c : cases) {
    auto r = check_contact_address(c.scheduler, c.contact);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.contact << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.contact;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(HostRules, AdvertisedAddress) {
  std::vector<std::string> probed;
  // Returns a fixed local address for the host it is asked about, an IPv6 one for the two IPv6
  // hosts, and notes the host. Hosts arrive without brackets, so "[fe80::1]:8786" is asked as
  // "fe80::1".
  RouteProbe probe = [&](std::string_view host) -> velmor_comm::CommResult<std::string> {
    probed.emplace_back(host);
    if (host == "fe80::1" || host == "::1") return std::string("fd00::7");
    return std::string("10.1.2.3");
  };
  struct Case {
    const char* bound;
    std::optional<std::string> contact;
    const char* scheduler;
    const char* want;
    bool probes;
  };
  const Case cases[] = {
      {"0.0.0.0:4321", std::nullopt, "192.168.9.9:8786", "10.1.2.3:4321", true},
      {"0.0.0.0:4321", std::string("given:1"), "192.168.9.9:8786", "given:1", false},
      {"ws://0.0.0.0:99/peers/x", std::nullopt, "ws://sched:80/s", "ws://10.1.2.3:99/peers/x", true},
      {"[::]:5", std::nullopt, "[fe80::1]:8786", "[fd00::7]:5", true},
      {"127.0.0.1:5", std::nullopt, "192.168.9.9:8786", "127.0.0.1:5", false},
      {"tls://myhost:5", std::nullopt, "tls://x:1", "tls://myhost:5", false},
      {"unix:///tmp/w.sock", std::nullopt, "unix:///tmp/s.sock", "unix:///tmp/w.sock", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that a probe made by an earlier row does not count for this one.
    probed.clear();
    auto r = advertised_address(c.bound, c.contact, c.scheduler, probe);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // success.
    ASSERT_TRUE(r.ok()) << c.bound << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << c.bound;
    EXPECT_EQ(!probed.empty(), c.probes) << c.bound;
  }
  // When the probe fails, the wildcard must not be advertised instead; the caller gets the probe's
  // error along with a way out.
  auto failing = [](std::string_view) -> velmor_comm::CommResult<std::string> {
    return velmor_base::Err(velmor_comm::CommError::io("no route"));
  };
  auto r = advertised_address("0.0.0.0:7", std::nullopt, "10.0.0.1:1", failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Worker bound the wildcard 0.0.0.0:7 but no concrete address could be derived to advertise: io error: no "
            "route; pass contact_address");
}

TEST(HostRules, DashboardSocketAddresses) {
  EXPECT_EQ(parse_socket_address("127.0.0.1:8787").value().text(), "127.0.0.1:8787");
  auto v6 = parse_socket_address("[::1]:0");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6.value().v6);
  // The text form puts the brackets back, so it can be parsed again.
  EXPECT_EQ(v6.value().text(), "[::1]:0");
  // The host must be a literal IP address, so even localhost is refused. Port 65536 is one past
  // the 16-bit range, and an IPv6 host needs both its brackets and a colon before the port.
  for (const char* bad : {"localhost:8787", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[::1]80",
                          "[nothost]:1", "127.0.0.1:8a", ""}) {
    auto r = parse_socket_address(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}

TEST(HostRules, TracingCapacitySetting) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  // Unset or unreadable text gives the default of 1,000,000, but "0" is a real value and stays 0.
  // The last row is 2^64, one more than 64 bits hold, and must give the default instead of
  // wrapping to 0.
  const Case cases[] = {{std::nullopt, 1'000'000}, {"abc", 1'000'000}, {" 5", 1'000'000}, {"-5", 1'000'000},
                        {"+", 1'000'000},          {"+5", 5},           {"0", 0},           {"18446744073709551616", 1'000'000}};
  for (const auto& c : cases) EXPECT_EQ(tracing_capacity_from(c.value), c.want) << c.value.value_or("<unset>");
}

TEST(HostRules, SecondsText) {
  EXPECT_EQ(seconds_text(5.0), "5");
  EXPECT_EQ(seconds_text(0.3), "0.3");
  EXPECT_EQ(seconds_text(0.0), "0");
}

TEST(DashboardAddressCell, WaitersWakeOnceKnown) {
  velmor::scheduler_host::DashboardAddress cell;
  EXPECT_FALSE(cell.peek().has_value());
  std::optional<std::string> seen;
  // The waiter writes seen and this thread reads it after join, so no lock is needed.
  std::thread waiter([&] { seen = cell.wait(); });
  // Gives the waiter time to block first. If set came first the outcome would be the same, since
  // wait also returns when the value is already there.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cell.set(std::string("http://127.0.0.1:1"));
  waiter.join();
  EXPECT_EQ(seen, std::optional<std::string>("http://127.0.0.1:1"));
  // A stored "no address" differs from nothing stored yet: wait returns at once with an empty
  // optional and does not block.
  cell.set(std::nullopt);
  EXPECT_EQ(cell.wait(), std::nullopt);
}

// The exit hook's shape: an in-process worker has no stop of its own and ends only once its
// scheduler has; every registered thread is stopped and joined.
TEST(HostThreadRegistry, JoinAllStopsEveryHostAndJoinsIt) {
  std::mutex mu;
  std::vector<std::string> ended;
  std::atomic<int> stops{0};
  // Starts and registers a thread that runs until its gate opens, then notes its name and raises
  // on_end if there is one. A stoppable thread's stop function opens its own gate.
  auto spawn = [&](HostKind kind, std::string name, std::shared_ptr<std::atomic<bool>> gate,
                   std::shared_ptr<std::atomic<bool>> on_end, bool stoppable) {
    // name, gate and on_end are copied because they are gone once spawn returns. mu and ended are
    // captured by reference, so the thread has to be joined before the test ends.
    auto t = rt::spawn_thread("", [&, name, gate, on_end] {
      while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mu);
      ended.push_back(name);
      if (on_end) on_end->store(true);
    }, rt::kHostThreadStack);
    EXPECT_TRUE(t.ok());
    std::function<void()> stop;
    if (stoppable) stop = [&stops, gate] {
      ++stops;
      gate->store(true);
    };
    return register_thread(kind, std::move(t).value(), stop);
  };
  const size_t before = registered_count();
  auto scheduler_gone = std::make_shared<std::atomic<bool>>(false);
  // Its gate is the flag the scheduler raises on ending. It is registered first, so a join_all
  // that waited for it before stopping the scheduler would hang.
  auto in1 = spawn(HostKind::InprocessWorker, "inproc", scheduler_gone, nullptr, false);
  auto s1 = spawn(HostKind::Scheduler, "sched", std::make_shared<std::atomic<bool>>(false), scheduler_gone, true);
  auto n1 = spawn(HostKind::NetworkWorker, "net", std::make_shared<std::atomic<bool>>(false), nullptr, true);
  (void)in1;
  (void)s1;
  (void)n1;
  EXPECT_EQ(registered_count(), before + 3);
  join_all();
  EXPECT_EQ(registered_count(), 0u);
  // Two of the three threads have a stop function, and each is called once.
  EXPECT_EQ(stops.load(), 2);
  ASSERT_EQ(ended.size(), 3u);
  auto at = [&](const char* n) { return std::find(ended.begin(), ended.end(), n) - ended.begin(); };
  // The scheduler opens the worker's gate after noting its own name, so this order is certain;
  // where "net" lands is left open.
  EXPECT_LT(at("sched"), at("inproc"));
  // A second join of a joined thread returns at once.
  EXPECT_FALSE(join_thread(s1));
}

TEST(HostThreadRegistry, ConcurrentJoinersWaitForOneJoin) {
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto t = rt::spawn_thread("", [gate] {
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, rt::kHostThreadStack);
  ASSERT_TRUE(t.ok());
  // No stop function is given, so the thread runs until the test opens the gate.
  auto id = register_thread(HostKind::InprocessWorker, std::move(t).value(), nullptr);
  std::atomic<int> joined{0};
  std::atomic<int> returned{0};
  std::vector<std::thread> joiners;
  for (int i = 0; i < 3; ++i) {
    joiners.emplace_back([&] {
      // join_thread returns true to the caller that did the join; the other two get false, but not
      // before the thread has ended.
      if (join_thread(id)) ++joined;
      ++returned;
    });
  }
  // Gives the joiners time to enter join_thread, so that the next check can catch one returning
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(returned.load(), 0);  // nobody returns before the thread has ended
  gate->store(true);
  for (auto& j : joiners) j.join();
  EXPECT_EQ(joined.load(), 1);
  EXPECT_EQ(returned.load(), 3);
}

}  // namespace hosts_test
