/*
 * Checks that address strings are split, parsed, rendered and turned into worker listen addresses,
 * down to the wording of the errors. Tables feed literal strings through the parsers and compare
 * hosts, ports or error texts. The listen address tests build on the same rules: a scheduler
 * address is taken apart and its scheme and host, or its socket directory, are reused for the
 * worker. No fixture is shared, but unix listen addresses draw on state that outlives a single
 * call, so the order of calls inside that test matters.
 */
#include "comm/address.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velmor_comm {
namespace address_test {

TEST(Address, ParseAddress) {
  auto a = parse_address("tls://h:1");
  EXPECT_EQ(a.scheme, "tls");
  EXPECT_EQ(a.rest, "h:1");
  auto b = parse_address("h:1");
  EXPECT_FALSE(b.scheme);
  EXPECT_EQ(b.rest, "h:1");
  // With nothing before the separator the scheme is still present, unlike the case above, where no
  // separator occurs and the scheme is absent.
  auto c = parse_address("://h");
  EXPECT_EQ(c.scheme, "");
  EXPECT_EQ(c.rest, "h");
}

TEST(Address, ParseHostPortTable) {
  struct Ok {
    const char* in;
    // Port to use when the input names none. Without a default a missing port is an error, so
    // "[::1]" parses here with 0 but fails in the table of bad inputs; 0 is a real default, not a
    // sign for "none".
    std::optional<std::uint16_t> dflt;
    const char* host;
    std::uint16_t port;
  };
  // Brackets are stripped from the host, a plus sign or leading zeros in the port are accepted
  // ("+80" and "0080" both give 80), and the host may be empty as long as the port parses.
  for (const auto& c : std::vector<Ok>{{"tcp://10.0.0.5:786", std::nullopt, "10.0.0.5", 786},
                                       {"[::1]:786", std::nullopt, "::1", 786},
                                       {"[::1]", 0, "::1", 0},
                                       {"h:+80", std::nullopt, "h", 80},
                                       {"h:0080", std::nullopt, "h", 80},
                                       {"h:65535", std::nullopt, "h", 65535},
                                       {":786", std::nullopt, "", 786},
                                       {"[]:786", std::nullopt, "", 786},
                                       {"localhost", 443, "localhost", 443}}) {
    auto r = parse_host_port(c.in, c.dflt);
    // Stops the test before `r->` is used on an error; the streamed error text is evaluated only
    // when the assertion fails.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().display();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  struct Bad {
    const char* in;
    std::string text;
  };
  // Expected just where the colons or brackets leave the host unclear. Once host and port are
  // separated, the error names the bad port instead, as for 65536, one past the 16-bit range.
  const std::string hint = "; maybe: ipv6 needs brackets like [::1]";
  for (const auto& c : std::vector<Bad>{
           {"::1:786", "invalid address \"::1:786\"" + hint},
           {"[::1", "invalid address \"[::1\"" + hint},
           {"[::1]x80", "invalid address \"[::1]x80\"" + hint},
           {"[::1]", "missing port number in address \"[::1]\""},
           {"[::1]:", "invalid port \"\" in address \"[::1]:\""},
           {"h:65536", "invalid port \"65536\" in address \"h:65536\""},
           {"h:-1", "invalid port \"-1\" in address \"h:-1\""},
           {"h:+", "invalid port \"+\" in address \"h:+\""},
           {"h:", "invalid port \"\" in address \"h:\""},
           {"h:80/ws", "invalid port \"80/ws\" in address \"h:80/ws\""},
           {"h\n:x", "invalid port \"x\" in address \"h\\n:x\""},
       }) {
    auto r = parse_host_port(c.in, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), CommError::io(c.text)) << c.in;
  }
}

TEST(Address, UnparseHostPort) {
  // A host with colons gets brackets so the port's colon stays unambiguous; one already bracketed
  // is not wrapped twice.
  EXPECT_EQ(unparse_host_port("::1", 80), "[::1]:80");
  EXPECT_EQ(unparse_host_port("[::1]", 80), "[::1]:80");
  EXPECT_EQ(unparse_host_port("10.0.0.5", 0), "10.0.0.5:0");
  EXPECT_EQ(unparse_host_port("", 7), ":7");
}

TEST(Address, LocalHostToward) {
  EXPECT_EQ(local_host_toward("127.0.0.1").value(), "127.0.0.1");
  // Numeric hosts only: a name would ask a resolver beyond this machine. Connecting a
  // UDP socket to the broadcast address without permission is refused locally.
  auto bad = local_host_toward("255.255.255.255");
  ASSERT_FALSE(bad.ok());
  // `rfind(prefix, 0) == 0` is a starts-with test; the system's reason after the colon is left
  // open.
  EXPECT_EQ(bad.error().text.rfind("no route toward \"255.255.255.255\": ", 0), 0u) << bad.error().text;
}

TEST(Address, DeriveWorkerListenAddress) {
  const std::string pid = std::to_string(::getpid());
  auto first = derive_worker_listen_address("unix:///tmp/s.sock");
  auto second = derive_worker_listen_address("unix:///tmp/s.sock");
  ASSERT_TRUE(first.ok() && second.ok());
  // The counter is process-wide, so read the first number and expect the next.
  std::string prefix = "unix:///tmp/worker-" + pid + "-";
  ASSERT_EQ(first->rfind(prefix, 0), 0u);
  // `stoull` stops at the first character that is no digit, so the ".sock" ending needs no
  // cutting: "7.sock" gives 7.
  std::uint64_t n = std::stoull(first->substr(prefix.size()));
  EXPECT_EQ(*second, prefix + std::to_string(n + 1) + ".sock");

  auto relative = derive_worker_listen_address("unix://s.sock");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text,
            "unix scheduler address \"unix://s.sock\" needs an absolute socket path to place worker sockets next to");
  // A refused derivation takes no number.
  EXPECT_EQ(*derive_worker_listen_address("unix:///s.sock"), "unix:////worker-" + pid + "-" + std::to_string(n + 2) + ".sock");
  // A trailing slash does not make "dir" the parent: the worker socket still goes into /tmp.
  EXPECT_EQ(derive_worker_listen_address("unix:///tmp/dir/").value().rfind("unix:///tmp/worker-", 0), 0u);

  // For network schemes the scheme and host are kept, the port becomes 0 so the system picks a
  // free one on binding, and any path or query is dropped. A scheduler address without a port is
  // accepted too.
  EXPECT_EQ(*derive_worker_listen_address("127.0.0.1:8786"), "127.0.0.1:0");
  EXPECT_EQ(*derive_worker_listen_address("tls://127.0.0.1:8786"), "tls://127.0.0.1:0");
  EXPECT_EQ(*derive_worker_listen_address("ws://127.0.0.1"), "ws://127.0.0.1:0");
  // The worker of a TLS WebSocket cluster listens with TLS too.
  EXPECT_EQ(*derive_worker_listen_address("wss://127.0.0.1:443/ws?x=1"), "wss://127.0.0.1:0");

  // Stricter than `parse_host_port`, which accepts ":786" with an empty host: a worker needs a
  // host to listen on.
  EXPECT_EQ(derive_worker_listen_address(":786").error().text, "scheduler address \":786\" has no host part");
  EXPECT_EQ(derive_worker_listen_address("10.0.0.1:x").error().text,
            "invalid port \"x\" in address \"10.0.0.1:x\"");
}

TEST(Address, CommErrorForms) {
  EXPECT_EQ(CommError::channel_closed().display(), "channel closed");
  EXPECT_EQ(CommError::channel_closed().debug(), "ChannelClosed");
  EXPECT_EQ(CommError::serialization("bad \"x\"").display(), "serialization error: bad \"x\"");
  // The debug form quotes and escapes the text, while the display form puts a prefix before it and
  // leaves quotes and tabs as they are.
  EXPECT_EQ(CommError::serialization("bad \"x\"").debug(), "Serialization(\"bad \\\"x\\\"\")");
  EXPECT_EQ(CommError::io("early eof").debug(), "Io(\"early eof\")");
  EXPECT_EQ(CommError::io("a\tb").display(), "io error: a\tb");
}

}  // namespace address_test
}  // namespace velmor_comm
