/*
 * Asks the machine's instance-metadata service which cloud it runs in, and judges whether an
 * address is local. detect_cloud reads the endpoint once and runs three probes side by side, each
 * sending its requests one after another. A request goes through http_request, which races
 * exchange against a timer; exchange connects, writes, reads to the end of the stream and leaves
 * the reading to parse_metadata_response. Failures travel upward as nullopt. The probes share no
 * state, so their order matters only when detect_cloud picks a winner.
 */
#include "comm/cloud.hpp"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "base/runtime/net.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "comm/address.hpp"

namespace velmor_comm {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kDefaultEndpoint = "169.254.169.254:80";
constexpr std::string_view kGcpHost = "metadata.google.internal";
// Errors come back as the first tuple element instead of being thrown, which lets the coroutines
// below turn them into nullopt.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_host(std::string_view address) {
  auto hp = parse_host_port(address, std::uint16_t{80});
  return hp.ok() ? std::string(hp->host) : std::string(address);
}

// `line` comes without its line ending. The last "\r\n" makes the empty line that ends the
// headers; without it a server would keep waiting for more.
std::string request_text(std::string_view line, std::string_view host, std::initializer_list<std::string_view> headers) {
  std::string r;
  r.append(line).append("\r\nHost: ").append(host).append("\r\n");
  for (auto h : headers) r.append(h).append("\r\n");
  r.append("\r\n");
  return r;
}

// Both strings are taken by value so that the coroutine frame owns them across suspensions:
// hp->host is a view into `address`, and the write reads from `request`. There is no time limit in
// here; http_request supplies it.
asio::awaitable<std::optional<std::string>> exchange(std::string address, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  // No default port here: an endpoint set without one ends as no answer, although endpoint_host
  // accepts it.
  auto hp = parse_host_port(address, std::nullopt);
  if (!hp.ok()) co_return std::nullopt;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // An IP literal needs no name lookup; `ec` is set for anything else, which then goes to the
  // resolver.
  auto ip = asio::ip::make_address(std::string(hp->host), ec);
  if (!ec) {
    endpoints.emplace_back(ip, hp->port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(std::string(hp->host), std::to_string(hp->port), kUseTuple);
    if (rec) co_return std::nullopt;
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }
  if (endpoints.empty()) co_return std::nullopt;
  // Each attempt opens its own socket close-on-exec and connects it with the member
  // async_connect: the free one reopens sockets without the flag.
  tcp::socket sock(ex);
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    tcp::socket attempt(ex);
    // A true result is a failure to open, so the next endpoint is tried, as after a failed
    // connect.
    if (velmor_base::rt::open_cloexec(attempt, endpoint.protocol())) continue;
    auto [cec] = co_await attempt.async_connect(endpoint, kUseTuple);
    if (cec) continue;
    sock = std::move(attempt);
    connected = true;
    break;
  }
  if (!connected) co_return std::nullopt;
  auto [wec, written] = co_await asio::async_write(sock, asio::buffer(request), kUseTuple);
  if (wec || written != request.size()) co_return std::nullopt;
  std::string response;
  char buf[4096];
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseTuple);
    response.append(buf, n);
    // Checked after each read, so memory stays within the limit plus one 4096-byte buffer. Exactly
    // 65536 bytes still pass.
    if (response.size() > kMaxMetadataResponse) co_return std::nullopt;
    // Only the peer closing ends a response, as Content-Length is not read. That is why the
    // requests carry "Connection: close"; a server that holds the connection open runs into the
    // deadline.
    if (rec == asio::error::eof) break;
    if (rec) co_return std::nullopt;
  }
  co_return parse_metadata_response(response);
}

// The range leaves out space, CR, LF and DEL. The unsigned type keeps bytes from 0x80 up above
// 0x7e instead of negative. An empty string passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool is_dotted_ipv4(std::string_view s, std::uint8_t& first_octet) {
  in_addr a{};
  std::string z(s);
  // inet_pton takes exactly four decimal parts, nothing before or after.
  if (::inet_pton(AF_INET, z.c_str(), &a) != 1) return false;
  first_octet = reinterpret_cast<const std::uint8_t*>(&a.s_addr)[0];
  return true;
}

// The fixed requests, built outside the coroutines (brace lists of temporaries inside
// a coroutine body trip the compiler).
std::string aws_token_request(const std::string& host) {
  // The token lives 60 seconds, which must cover the two requests detect_aws makes with it.
  return request_text("PUT /latest/api/token HTTP/1.1", host,
                      {"X-aws-ec2-metadata-token-ttl-seconds: 60", "Content-Length: 0", "Connection: close"});
}
std::string gcp_request(std::string_view what) {
  std::string line = "GET /computeMetadata/v1/instance/";
  line.append(what).append(" HTTP/1.1");
  return request_text(line, kGcpHost, {"Metadata-Flavor: Google", "Connection: close"});
}
std::string azure_request(const std::string& host, std::string_view what) {
  std::string line = "GET /metadata/instance/compute/";
  line.append(what).append("?api-version=2021-02-01&format=text HTTP/1.1");
  return request_text(line, host, {"Metadata: true", "Connection: close"});
}

}  // namespace

std::string metadata_endpoint() {
  auto v = velmor_base::settings::get("VELMOR_CLOUD_METADATA_ENDPOINT");
  return v && !v->empty() ? *v : std::string(kDefaultEndpoint);
}

// Bytes that do not decode are replaced one at a time, so a bad byte costs no valid text after it.
// "HTTP/1.1 200 OK\r\nA: b\r\n\r\nus-east-1\n" gives "us-east-1".
std::optional<std::string> parse_metadata_response(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    if (velmor_base::decode_utf8_at(bytes, i, len)) {
      text.append(bytes.substr(i, len));
      i += len;
    } else {
      text.append("\xEF\xBF\xBD");
      i += 1;
    }
  }
  auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::nullopt;
  // `head` and `status` are views into `text`, which must not change from here on.
  std::string_view head(text.data(), blank);
  if (head.empty()) return std::nullopt;
  std::string_view status = head.substr(0, head.find('\n'));
  if (!status.empty() && status.back() == '\r' && head.find('\n') != std::string_view::npos) status.remove_suffix(1);
  // Only the first line is searched, so a " 200" in a later header does not count.
  if (status.find(" 200") == std::string_view::npos) return std::nullopt;
  // Skips the four bytes of the blank line. An empty body gives an empty string, not nullopt, so
  // callers test for both.
  return std::string(velmor_base::settings::trim(std::string_view(text).substr(blank + 4)));
}

asio::awaitable<std::optional<std::string>> http_request(std::string address, std::string request,
                                                         std::chrono::milliseconds deadline_after) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, deadline_after);
  // The first side to finish cancels the other. A nullopt from exchange is also a finish, so a
  // refused connection returns at once instead of waiting for the timer. The one deadline covers
  // lookup, connect, write and read together.
  auto raced = co_await (exchange(std::move(address), std::move(request)) ||
                         deadline.async_wait(kUseTuple));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  co_return std::nullopt;
}

std::optional<std::string> aws_request_with_token(std::string_view path, std::string_view host, std::string_view token) {
  if (!visible_ascii(token)) return std::nullopt;
  std::string line = "GET ";
  line.append(path).append(" HTTP/1.1");
  std::string header = "X-aws-ec2-metadata-token: ";
  header.append(token);
  return request_text(line, host, {header, "Connection: close"});
}

// The token has to come first because both later requests carry it. A missing region ends the
// probe, while a missing instance type only leaves that field unset. With three requests in a row,
// the default 100 ms each can add up to about 300 ms.
asio::awaitable<std::optional<CloudInfo>> detect_aws(std::string address, std::chrono::milliseconds deadline) {
  const std::string host = endpoint_host(address);
  auto token = co_await http_request(address, aws_token_request(host), deadline);
  if (!token) co_return std::nullopt;
  // Both requests are built before either is sent, so an unusable token ends the probe here.
  auto region_req = aws_request_with_token("/latest/meta-data/placement/region", host, *token);
  auto type_req = aws_request_with_token("/latest/meta-data/instance-type", host, *token);
  if (!region_req || !type_req) co_return std::nullopt;
  auto region = co_await http_request(address, *region_req, deadline);
  if (!region || region->empty()) co_return std::nullopt;
  auto instance = co_await http_request(address, *type_req, deadline);
  if (instance && instance->empty()) instance.reset();
  CloudInfo info;
  info.cloud = "aws";
  info.region = std::move(*region);
  info.instance_type = std::move(instance);
  co_return info;
}

asio::awaitable<std::optional<CloudInfo>> detect_gcp(std::string address, std::chrono::milliseconds deadline) {
  auto zone = co_await http_request(address, gcp_request("zone"), deadline);
  if (!zone) co_return std::nullopt;
  // A zone such as "projects/1/zones/us-central1-a" becomes "us-central1"; one that yields no
  // region ends the probe before the second request.
  auto region = gcp_zone_to_region(*zone);
  if (!region) co_return std::nullopt;
  auto machine = co_await http_request(address, gcp_request("machine-type"), deadline);
  std::optional<std::string> type;
  if (machine) type = gcp_path_tail(*machine);
  CloudInfo info;
  info.cloud = "gcp";
  info.region = std::move(*region);
  info.instance_type = std::move(type);
  co_return info;
}

asio::awaitable<std::optional<CloudInfo>> detect_azure(std::string address, std::chrono::milliseconds deadline) {
  const std::string host = endpoint_host(address);
  auto location = co_await http_request(address, azure_request(host, "location"), deadline);
  if (!location || location->empty()) co_return std::nullopt;
  auto size = co_await http_request(address, azure_request(host, "vmSize"), deadline);
  if (size && size->empty()) size.reset();
  CloudInfo info;
  info.cloud = "azure";
  info.region = std::move(*location);
  info.instance_type = std::move(size);
  co_return info;
}

asio::awaitable<std::optional<CloudInfo>> detect_cloud(std::chrono::milliseconds deadline) {
  const std::string address = metadata_endpoint();
  // Waits for all three, even when AWS has already answered. A nullopt is an ordinary result and
  // does not cancel the other probes.
  auto [aws, gcp, azure] = co_await (detect_aws(address, deadline) && detect_gcp(address, deadline) &&
                                          detect_azure(address, deadline));
  if (aws) co_return aws;
  if (gcp) co_return gcp;
  co_return azure;
}

bool is_loopback(std::string_view address) {
  if (address.starts_with("inproc://") || address.starts_with("unix://")) return true;
  if (auto p = address.find("://"); p != std::string_view::npos) address = address.substr(p + 3);
  address = address.substr(0, address.find('/'));
  auto hp = parse_host_port(address, std::uint16_t{0});
  if (!hp.ok()) return false;
  std::string_view host = hp->host;
  if (host.size() == 9) {
    std::string lower(host);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
  }
  std::uint8_t first = 0;
  if (is_dotted_ipv4(host, first)) return first == 127;
  in6_addr a6{};
  std::string z(host);
  if (::inet_pton(AF_INET6, z.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::optional<std::string> gcp_path_tail(std::string_view value) {
  auto slash = value.rfind('/');
  std::string_view tail = slash == std::string_view::npos ? value : value.substr(slash + 1);
  tail = velmor_base::settings::trim(tail);
  // A value that ends in '/' has an empty tail and gives nullopt.
  if (tail.empty()) return std::nullopt;
  return std::string(tail);
}

std::optional<std::string> gcp_zone_to_region(std::string_view zone) {
  auto slash = zone.rfind('/');
  std::string_view last = slash == std::string_view::npos ? zone : zone.substr(slash + 1);
  auto dash = last.rfind('-');
  // A dash at position 0, as in "-a", would leave an empty region, which CloudInfo rules out.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(last.substr(0, dash));
}

}  // namespace velmor_comm
