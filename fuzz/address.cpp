// Addresses from peers and settings: scheme splitting and host:port parsing over any text.
// The pieces are views into the input that put it back together, a port always parses the
// same with or without a default, and a plain host and port format to an address that
// parses back to them.
#include <string>

#include "comm/address.hpp"
#include "fuzz_util.hpp"

using namespace velmor_comm;
using velmor_fuzz::Bytes;

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  const std::string hosts[] = {"127.0.0.1", "::1", "fe80::1%eth0", "scheduler.local", ""};
  const char* schemes[] = {"", "tcp://", "tls://", "ws://", "wss://", "inproc://", "unix://"};
  for (const auto& h : hosts) {
    for (const char* s : schemes) {
      const std::string a = s + unparse_host_port(h, 8786);
      out.emplace_back(a.begin(), a.end());
    }
  }
  for (const std::string a : {"unix:///tmp/velmor-0/worker.sock", "inproc://10.0.0.1/1234/5", "[::1]", "host:+80",
                              "[::1]x:1", "a:b:c", "tcp://h:65536"}) {
    out.emplace_back(a.begin(), a.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view a(reinterpret_cast<const char*>(data), size);

  const ParsedAddress parts = parse_address(a);
  VELMOR_FUZZ_CHECK(inside(parts.rest, a));
  if (parts.scheme) {
    VELMOR_FUZZ_CHECK(inside(*parts.scheme, a));
    VELMOR_FUZZ_CHECK(std::string(*parts.scheme) + "://" + std::string(parts.rest) == a);
    VELMOR_FUZZ_CHECK(parts.scheme->find("://") == std::string_view::npos);
  } else {
    VELMOR_FUZZ_CHECK(parts.rest == a && a.find("://") == std::string_view::npos);
  }

  const auto bare = parse_host_port(a, std::nullopt);
  const auto with_default = parse_host_port(a, std::uint16_t{8786});
  if (!bare.ok()) {
    VELMOR_FUZZ_CHECK(!bare.error().display().empty());
    return 0;
  }
  VELMOR_FUZZ_CHECK(with_default.ok());
  VELMOR_FUZZ_CHECK(with_default->host == bare->host && with_default->port == bare->port);
  VELMOR_FUZZ_CHECK(inside(bare->host, a));

  // Host names and IP literals never hold brackets or a scheme separator.
  const std::string_view host = bare->host;
  if (host.find_first_of("[]") == std::string_view::npos && host.find("://") == std::string_view::npos) {
    const std::string again = unparse_host_port(host, bare->port);
    const auto back = parse_host_port(again, std::nullopt);
    VELMOR_FUZZ_CHECK(back.ok());
    VELMOR_FUZZ_CHECK(back->host == host && back->port == bare->port);
  }
  return 0;
}
