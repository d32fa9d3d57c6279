// Transport selection: which transport each address and option set makes, every refusal
// text (nested TLS texts included), the client-certificate predicate, and a worker's
// default peer listener.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/runtime/runtime.hpp"
#include "comm/comm_test_util.hpp"
#include "comm/tcp.hpp"
#include "comm/tls.hpp"
#include "comm/tls_test_util.hpp"
#include "comm/unix.hpp"
#include "comm/ws.hpp"
#include "python/transport.hpp"

namespace transport_test {

using velmor::transport::admits_unverified_remote_peers;
using velmor::transport::build_transport;
using velmor::transport::default_worker_listen_address;
using velmor::transport::TransportTlsOptions;
using velmor::transport::verifies_client_certs;
using velmor_comm::Transport;
using velmor_comm::testing_util::make_material;
using velmor_comm::testing_util::Material;
using velmor_comm::testing_util::run;
using velmor_comm::testing_util::TempDir;
namespace vc = velmor_comm;

// Checks how an address and its TLS options become a transport, and what follows from that choice.
// describe reduces a built transport to a Built value that a table row can compare, while refusals
// are compared as text, whole or by prefix. Built transports then go through a real loopback
// handshake, the test for listeners open to unverified remote peers, and the derivation of a
// worker's default listen address. Files supplies the certificates, good and broken, for all of
// these.
enum class Kind { Tcp, Unix, Tls, Ws };

// What a built transport is: its kind and the properties the hosts read.
struct Built {
  Kind kind = Kind::Tcp;
  bool verifies = false;
  bool client_only = false;  // TLS only
  std::string ws_path;       // WebSocket only
};

// Finds the concrete type by casting and fills in only what that kind has. The other fields keep
// their defaults, so a row for a TCP or Unix transport can leave them out and still compare equal.
Built describe(const std::shared_ptr<Transport>& t) {
  Built b;
  b.verifies = verifies_client_certs(*t);
  if (auto* tls = dynamic_cast<vc::TlsTransport*>(t.get())) {
    b.kind = Kind::Tls;
    b.client_only = tls->is_client_only();
  } else if (auto* ws = dynamic_cast<vc::WsTransport*>(t.get())) {
    b.kind = Kind::Ws;
    b.ws_path = ws->path();
  } else if (dynamic_cast<vc::UnixTransport*>(t.get())) {
    b.kind = Kind::Unix;
  } else {
    // Kind::Tcp is also the default, so without this check a transport of some unexpected type
    // would pass as TCP.
    EXPECT_NE(dynamic_cast<vc::TcpTransport*>(t.get()), nullptr);
  }
  return b;
}

// Arguments go by position: certificate, key, CA file, override name, require flag. An empty {}
// means the option was not given, which differs from giving a file that turns out to be unusable.
TransportTlsOptions opts(std::optional<std::string> cert, std::optional<std::string> key, std::optional<std::string> ca,
                         std::optional<std::string> override_name = std::nullopt, bool require = false) {
  return TransportTlsOptions{std::move(cert), std::move(key), std::move(ca), std::move(override_name), require};
}

// The order of members matters: dir has to be constructed before the initialisers below that write
// into it, and it is destroyed after them.
struct Files {
  TempDir dir;
  Material m = make_material(dir, "m");
  // A second, unrelated pair. Its key does not belong to m.cert, which gives the rows with a
  // mismatched key their input.
  Material other = make_material(dir, "o");
  // Readable but without a single certificate, so opening it succeeds and the failure comes only
  // when a verifier is built from it.
  std::string no_certs = dir.write("none.pem", "\n");
  // The PEM markers are right but the body is not base64, so the parser finds an entry and then
  // fails on it.
  std::string garbage_cert = dir.write("bad.crt", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  // Nothing is written at this path, so opening it fails.
  std::string missing = dir.path() + "/missing.pem";
};

// Runs one table over build_transport. Rows that break two rules at once also fix the order of the
// checks: a bare address with both an override name and a CA file must report the override, not
// the files.
TEST(BuildTransport, RuleTable) {
  Files f;
  const std::string& cert = f.m.cert;
  const std::string& key = f.m.key;
  // The TLS and WebSocket branches put different prefixes before this same text, "TLS config: "
  // and "inner TLS: ". Its ending is the system's message for a missing file.
  const std::string open_missing = "io error: open \"" + f.missing + "\": No such file or directory";

  // A row fills either built or error. When built is set, the error fields are not read.
  struct Case {
    const char* what;
    std::string address;
    TransportTlsOptions options;
    std::optional<Built> built;  // expected transport, or
    std::string error;           // the expected text (a prefix when `prefix`)
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      // Schemes without options.
      {"bare host:port", "127.0.0.1:8786", {}, Built{Kind::Tcp}, ""},
      {"upper-case tls scheme", "TLS://127.0.0.1:8786", {}, Built{Kind::Tcp}, ""},
      {"upper-case ws scheme", "WS://127.0.0.1:80/", {}, Built{Kind::Tcp}, ""},
      {"tcp scheme", "tcp://127.0.0.1:8786", {}, Built{Kind::Tcp}, ""},
      {"unix", "unix:///tmp/s.sock", {}, Built{Kind::Unix}, ""},
      {"plain ws keeps path and other query", "ws://127.0.0.1:80/a/b?x=1&__velmor_dial_host=h1,h2&y", {},
       Built{Kind::Ws, false, false, "/a/b?x=1&y"}, ""},
      {"plain wss default path", "wss://example.invalid", {}, Built{Kind::Ws, false, false, "/"}, ""},
      // The override check comes before every scheme but tls://.
      {"override with unix", "unix:///tmp/s.sock", opts({}, {}, {}, "name"), {},
       "tls_server_name_override requires a tls:// address"},
      {"override with ws", "ws://127.0.0.1:80/", opts({}, {}, {}, "name"), {},
       "tls_server_name_override requires a tls:// address"},
      {"override with bare address", "127.0.0.1:1", opts({}, {}, f.m.cert, "name"), {},
       "tls_server_name_override requires a tls:// address"},
      {"CA file with bare address", "127.0.0.1:8786", opts({}, {}, cert), {},
       "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"},
      {"cert with unix", "unix:///tmp/s.sock", opts(cert, {}, {}), {},
       "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"},
      {"CA with upper-case TLS", "TLS://127.0.0.1:1", opts({}, {}, cert), {},
       "tls_cert/tls_key/tls_ca_file passed with a non-tls:// address"},
      // TLS branch.
      {"tls without files", "tls://127.0.0.1:1", opts({}, {}, {}, "name"), {},
       "tls:// address requires at least one of tls_cert+tls_key (server role) or tls_ca_file (client role)"},
      {"tls CA only: client-only", "tls://127.0.0.1:1", opts({}, {}, cert, "name"), Built{Kind::Tls, false, true}, ""},
      {"bare tls:// passes the prefix test", "tls://", opts({}, {}, cert), Built{Kind::Tls, false, true}, ""},
      {"tls cert+key: server without client auth", "tls://127.0.0.1:1", opts(cert, key, {}),
       Built{Kind::Tls, false, false}, ""},
      {"tls cert+key, require without CA file", "tls://127.0.0.1:1", opts(cert, key, {}, {}, true), {},
       "TlsTransport: io error: client verifier: ", true},
      {"tls mutual", "tls://127.0.0.1:1", opts(cert, key, cert, {}, true), Built{Kind::Tls, true, false}, ""},
      {"tls CA without require", "tls://127.0.0.1:1", opts(cert, key, cert), Built{Kind::Tls, false, false}, ""},
      {"tls cert only", "tls://127.0.0.1:1", opts(cert, {}, {}), {},
       "tls_cert and tls_key must be given together (a certificate and its private key); only tls_cert was given"},
      {"tls key only", "tls://127.0.0.1:1", opts({}, key, cert), {},
       "tls_cert and tls_key must be given together (a certificate and its private key); only tls_key was given"},
      {"tls require over a CA file without certificates", "tls://127.0.0.1:1", opts(cert, key, f.no_certs, {}, true),
       {}, "TlsTransport: io error: client verifier: ", true},
      {"tls key of another certificate", "tls://127.0.0.1:1", opts(cert, f.other.key, cert), {},
       "TlsTransport: io error: client auth cert: ", true},
      {"tls missing cert file", "tls://127.0.0.1:1", opts(f.missing, key, {}), {}, "TLS config: " + open_missing},
      {"tls missing key file", "tls://127.0.0.1:1", opts(cert, f.missing, {}), {}, "TLS config: " + open_missing},
      {"tls missing CA file", "tls://127.0.0.1:1", opts({}, {}, f.missing), {}, "TLS config: " + open_missing},
      {"tls malformed cert PEM", "tls://127.0.0.1:1", opts(f.garbage_cert, key, {}), {},
       "TLS config: io error: parse cert PEM: ", true},
      {"tls key file without a key", "tls://127.0.0.1:1", opts(cert, cert, {}), {},
       "TLS config: io error: no private key in PEM"},
      {"tls CA entry that is no certificate", "tls://127.0.0.1:1", opts({}, {}, f.garbage_cert), {},
       "TLS config: io error: ", true},
      // WebSocket branch.
      {"ws address without host", "ws://:80/", {}, {}, "ws address: io error: address has empty host: ws://:80/"},
      {"wss address without host, with files", "wss:///p", opts(cert, key, cert), {},
       "ws address: io error: address has empty host: wss:///p"},
      {"ws bad port", "ws://127.0.0.1:99999/", {}, {}, "ws address: io error: invalid port", true},
      {"ws missing file", "ws://127.0.0.1:80/", opts(cert, key, f.missing), {}, "inner TLS: " + open_missing},
      {"ws key file without a key", "ws://127.0.0.1:80/", opts(cert, cert, cert), {},
       "inner TLS: io error: no private key in PEM"},
      {"ws cert without key", "ws://127.0.0.1:80/", opts(cert, {}, cert), {},
       "tls_cert and tls_key must be given together (a certificate and its private key); only tls_cert was given"},
      {"ws key without cert", "wss://127.0.0.1/", opts({}, key, cert), {},
       "tls_cert and tls_key must be given together (a certificate and its private key); only tls_key was given"},
      // The inner server demands client certificates even when the caller did not ask.
      {"ws cert+key without CA", "ws://127.0.0.1:80/", opts(cert, key, {}), {}, "ws mTLS: io error: client verifier: ",
       true},
      {"ws cert+key over a CA file without certificates", "ws://127.0.0.1:80/", opts(cert, key, f.no_certs), {},
       "ws mTLS: io error: client verifier: ", true},
      {"ws key of another certificate", "ws://127.0.0.1:80/", opts(cert, f.other.key, cert), {},
       "ws mTLS: io error: inner server cert: ", true},
      {"ws mutual", "ws://127.0.0.1:80/p?q=1", opts(cert, key, cert), Built{Kind::Ws, true, false, "/p?q=1"}, ""},
      {"wss mutual", "wss://127.0.0.1/", opts(cert, key, cert), Built{Kind::Ws, true, false, "/"}, ""},
      {"ws CA only: inner client", "ws://127.0.0.1:80/", opts({}, {}, cert), Built{Kind::Ws, false, false, "/"}, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build_transport(c.address, c.options);
    if (c.built) {
      // A failed ASSERT leaves the whole test, so later rows do not run. It also guards the
      // dereference of r in the next statement.
      ASSERT_TRUE(r.ok()) << r.error();
      Built b = describe(*r);
      EXPECT_EQ(b.kind, c.built->kind);
      EXPECT_EQ(b.verifies, c.built->verifies);
      // Compared for each kind, so a row that expects TCP also fails if a TLS-only property shows
      // up.
      EXPECT_EQ(b.client_only, c.built->client_only);
      EXPECT_EQ(b.ws_path, c.built->ws_path);
      continue;
    }
    ASSERT_FALSE(r.ok());
    if (c.prefix) {
      // rfind with start position 0 can match only at the beginning, which makes it a prefix test.
      // Prefixes are used where the rest of the text comes from the TLS library.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.error.size()) << "the library's cause follows the prefix";
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The options each caller passes decide, on a loopback handshake, who is admitted.
// Dials `server`'s listener with `dialler` while the listener's side of the handshake runs
// in a task of its own; true when both ends finish it.
velmor_base::rt::Task<bool> handshake_ok(std::shared_ptr<Transport> server, std::shared_ptr<Transport> dialler) {
  // Port 0 lets the system pick a free port, so the dialler below has to ask the listener for its
  // real address.
  auto l = co_await server->listen("tls://127.0.0.1:0");
  if (!l.ok()) co_return false;
  // Shared because the detached task holds its own copy and may still be accepting after this
  // coroutine has returned.
  std::shared_ptr<vc::Listener> listener = std::move(l).value();
  // Has three states: empty while the server side is still working, then true or false. It lives
  // on the heap because the detached task may write it after this frame is gone.
  auto accepted = std::make_shared<std::optional<bool>>();
  // The accept needs its own task because each end waits for the other during the handshake:
  // awaiting it here would mean never reaching the connect. The lambda takes parameters instead of
  // captures since parameters are copied into the coroutine's frame, whereas captures would die
  // with the temporary lambda at the end of this statement.
  velmor_base::rt::spawn_detached(
      co_await boost::asio::this_coro::executor,
      [](std::shared_ptr<vc::Listener> l, std::shared_ptr<std::optional<bool>> out) -> velmor_base::rt::Task<void> {
        // Accepting has two stages: this await yields a connection whose handshake is still to
        // come, and awaiting the pending value below completes it.
        auto pending = co_await l->accept();
        if (!pending.ok()) {
          *out = false;
          co_return;
        }
        auto comm = co_await std::move(*pending);
        *out = comm.ok();
      }(listener, accepted));
  auto dial = co_await dialler->connect(std::string(listener->address()));
  // The dialler can finish its side before the server has judged the client certificate, so the
  // server's verdict is awaited separately. The wait is at most 1000 sleeps of 5 ms, about 5
  // seconds.
  for (int i = 0; i < 1000 && !accepted->has_value(); ++i)
    co_await velmor_base::rt::sleep_for(std::chrono::milliseconds(5));
  // A server side that never reported counts as a refusal, and so does a dial that failed.
  co_return dial.ok() && accepted->value_or(false);
}

TEST(BuildTransport, SchedulerWithCaDemandsClientCertificates) {
  Files f;
  // The same certificate file serves as identity and as CA, so a peer that presents it is verified
  // against itself.
  auto scheduler = build_transport("tls://127.0.0.1:0", opts(f.m.cert, f.m.key, f.m.cert, {}, true));
  // The override name is the name this dialler expects in the server's certificate.
  auto worker = build_transport("tls://127.0.0.1:0", opts(f.m.cert, f.m.key, f.m.cert, "127.0.0.1", true));
  auto client_ca_only = build_transport("tls://127.0.0.1:0", opts({}, {}, f.m.cert));
  // Checked together before the dereferences below, which need all three transports.
  ASSERT_TRUE(scheduler.ok() && worker.ok() && client_ca_only.ok());

  // A transport with only a CA file has no identity to present, so it can dial but must refuse to
  // listen.
  auto ca_only_listen = run((*client_ca_only)->listen("tls://127.0.0.1:0"));
  ASSERT_FALSE(ca_only_listen.ok());
  EXPECT_EQ(ca_only_listen.error().text, "TlsTransport is client-only (no cert/key)");

  // A client with a certificate signed by the CA is admitted; one with only the CA file
  // is refused by the server's handshake.
  auto outcome = [&](std::shared_ptr<Transport> dialler) { return run(handshake_ok(*scheduler, std::move(dialler))); };
  EXPECT_TRUE(outcome(*worker));
  // This dialler trusts the server but has no certificate to show, so the refusal comes from the
  // server's demand for one.
  EXPECT_FALSE(outcome(*client_ca_only));
}

TEST(TransportPredicates, UnverifiedRemotePeers) {
  Files f;
  // Throws on failure because gtest's ASSERT macros cannot be used in a lambda that returns a
  // value. The exception fails the test before a bad transport reaches the table.
  auto build = [](const std::string& address, TransportTlsOptions o) {
    auto r = build_transport(address, o);
    if (!r.ok()) throw std::runtime_error(r.error());
    return *r;
  };
  auto tcp = build("127.0.0.1:0", {});
  auto unix_t = build("unix:///tmp/x.sock", {});
  // Differs from tls_server below only in the require flag, which decides whether client
  // certificates are verified.
  auto tls_mutual = build("tls://x", opts(f.m.cert, f.m.key, f.m.cert, {}, true));
  auto tls_server = build("tls://x", opts(f.m.cert, f.m.key, f.m.cert));
  // No require flag here: for a WebSocket address, certificate, key and CA file together are
  // enough for verified clients.
  auto ws_mutual = build("ws://x/", opts(f.m.cert, f.m.key, f.m.cert));
  auto ws_plain = build("ws://x/", {});
  // Has a CA file but no certificate of its own, so it can check a server but verifies no client.
  auto ws_client = build("ws://x/", opts({}, {}, f.m.cert));

  struct Case {
    const char* address;
    std::shared_ptr<Transport> transport;  // null: not a peer transport (dashboard)
    bool warn;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8786", tcp, false},
      {"localhost:8786", tcp, false},
      {"[::1]:8786", tcp, false},
      {"0.0.0.0:8786", tcp, true},
      {"[::]:8786", tcp, true},
      {"192.0.2.7:8786", tcp, true},
      {"unix:///tmp/x.sock", unix_t, false},
      {"tls://0.0.0.0:8786", tls_mutual, false},
      {"tls://0.0.0.0:8786", tls_server, true},
      {"tls://127.0.0.1:8786", tls_server, false},
      {"ws://0.0.0.0:8786/p", ws_mutual, false},
      {"ws://0.0.0.0:8786/p", ws_plain, true},
      {"ws://0.0.0.0:8786/p", ws_client, true},
      {"ws://127.0.0.1:8786/p", ws_plain, false},
      {"inproc://0", nullptr, false},
      {"0.0.0.0:8787", nullptr, true},
      {"127.0.0.1:8787", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admits_unverified_remote_peers(c.address, c.transport.get()), c.warn)
        << c.address << " " << (c.transport ? "peer" : "dashboard");
  }
  // The warning reaches standard error whatever the log filter (the tests run with none).
  for (const Case& c : cases) {
    // Capturing starts and ends within each round, since gtest allows only one capture of a stream
    // at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmor::transport::warn_if_unverified("Worker", c.address, c.transport.get()), c.warn);
    const std::string written = testing::internal::GetCapturedStderr();
    // Compares everything written, so a second line, or any output from a row that should stay
    // quiet, fails as well.
    EXPECT_EQ(written, c.warn ? "velmor: warning: " +
                                    velmor::transport::unverified_listener_warning("Worker", c.address) + "\n"
                              : "")
        << c.address;
  }
  // The loop above builds its expectation with this same function and would not notice a change of
  // wording, so the full text is written out once here.
  EXPECT_EQ(velmor::transport::unverified_listener_warning("Scheduler", "0.0.0.0:8786"),
            "Scheduler listens on 0.0.0.0:8786, which is not a loopback address, without TLS client-certificate "
            "verification: anyone who can connect can run code in this process (give a CA file for client "
            "certificates to admit remote peers)");
}

TEST(DefaultWorkerListenAddress, WssNeedsInnerMutualTls) {
  Files f;
  auto build = [](const std::string& address, TransportTlsOptions o) {
    auto r = build_transport(address, o);
    if (!r.ok()) throw std::runtime_error(r.error());
    return *r;
  };
  // The rows below reuse this constant, so its literal text is checked first, apart from the
  // table.
  const std::string refused(velmor::transport::kWssNeedsListenAddress);
  EXPECT_EQ(refused,
            "a wss:// scheduler needs listen_address (a ws:// address behind a TLS proxy) or inner mTLS material");

  // The ok flag decides how expected is read, and prefix matters only for refusals.
  struct Case {
    const char* what;
    std::string scheduler;
    std::shared_ptr<Transport> transport;
    std::string expected;  // the address, or the refusal text (a prefix when `prefix`)
    bool ok;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"wss without inner TLS", "wss://127.0.0.1/", build("wss://127.0.0.1/", {}), refused, false},
      {"wss with only a CA (inner client, no server)", "wss://127.0.0.1:8443/p",
       build("wss://127.0.0.1:8443/p", opts({}, {}, f.m.cert)), refused, false},
      // Refused before any route lookup: a host that resolves nowhere still gets this text.
      {"wss refusal comes first", "wss://nowhere.invalid/", build("wss://nowhere.invalid/", {}), refused, false},
      {"wss with inner mTLS derives ws", "wss://127.0.0.1:8443/p",
       build("wss://127.0.0.1:8443/p", opts(f.m.cert, f.m.key, f.m.cert)), "ws://127.0.0.1:0", true},
      {"ws stays ws", "ws://127.0.0.1:8080/", build("ws://127.0.0.1:8080/", {}), "ws://127.0.0.1:0", true},
      {"tls stays tls", "tls://127.0.0.1:8786", build("tls://x", opts({}, {}, f.m.cert)), "tls://127.0.0.1:0", true},
      {"bare tcp", "127.0.0.1:8786", build("127.0.0.1:8786", {}), "127.0.0.1:0", true},
      {"ipv6 loopback", "[::1]:8786", build("[::1]:8786", {}), "[::1]:0", true},
      {"relative unix path", "unix://s.sock", build("unix://s.sock", {}),
       "could not work out which local address reaches the scheduler at \"unix://s.sock\": io error: unix scheduler "
       "address ",
       false, true},
      {"no host", "tcp://:8786", build("tcp://:8786", {}),
       "could not work out which local address reaches the scheduler at \"tcp://:8786\": io error: ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The transport is passed by reference, so unlike the table of the previous test, no row here
    // may hold a null one.
    auto r = default_worker_listen_address(c.scheduler, *c.transport);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is when a value exists.
      // The success branch streams r.error() on the same grounds.
      ASSERT_FALSE(r.ok()) << *r;
      if (c.prefix)
        EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << r.error();
      else
        EXPECT_EQ(r.error(), c.expected);
    }
  }
  // Kept out of the table because this success can be compared only by prefix, while the table
  // compares successes whole. The worker's socket lands in /tmp, the directory of the scheduler's
  // socket.
  auto unix_default = default_worker_listen_address("unix:///tmp/s.sock", *build("unix:///tmp/s.sock", {}));
  ASSERT_TRUE(unix_default.ok());
  EXPECT_EQ(unix_default->rfind("unix:///tmp/worker-", 0), 0u);
}

}  // namespace transport_test
