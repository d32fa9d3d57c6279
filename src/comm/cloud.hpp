// Best-effort cloud instance-metadata probe: which provider, region and instance type
// this machine has, asked over plain HTTP with a 100 ms deadline per request. Every
// failure simply means "no answer"; nothing here logs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmor_comm {

struct CloudInfo {
  std::string cloud;   // "aws", "gcp" or "azure"
  std::string region;  // never empty
  std::optional<std::string> instance_type;
  friend bool operator==(const CloudInfo&, const CloudInfo&) = default;
};

// Largest response read; a longer one counts as no answer.
inline constexpr std::size_t kMaxMetadataResponse = 64 * 1024;
// How long one request may take before it counts as no answer. Callers other than tests keep it.
inline constexpr std::chrono::milliseconds kMetadataRequestDeadline{100};

// The endpoint of the metadata service ("host:port"): the
// VELMOR_CLOUD_METADATA_ENDPOINT setting, by default the providers' link-local one.
std::string metadata_endpoint();

// Sends `request` to `address` (host:port) and returns the trimmed body of a
// response whose status line contains " 200"; nullopt on any failure or once `deadline` passed.
boost::asio::awaitable<std::optional<std::string>> http_request(
    std::string address, std::string request, std::chrono::milliseconds deadline = kMetadataRequestDeadline);
// The pure reading of a complete response (lossy UTF-8, status test, trimmed body).
std::optional<std::string> parse_metadata_response(std::string_view bytes);

boost::asio::awaitable<std::optional<CloudInfo>> detect_aws(
    std::string address, std::chrono::milliseconds deadline = kMetadataRequestDeadline);
boost::asio::awaitable<std::optional<CloudInfo>> detect_gcp(
    std::string address, std::chrono::milliseconds deadline = kMetadataRequestDeadline);
boost::asio::awaitable<std::optional<CloudInfo>> detect_azure(
    std::string address, std::chrono::milliseconds deadline = kMetadataRequestDeadline);
// The three probes together against the metadata endpoint; AWS wins over GCP over Azure.
boost::asio::awaitable<std::optional<CloudInfo>> detect_cloud(
    std::chrono::milliseconds deadline = kMetadataRequestDeadline);

bool is_loopback(std::string_view address);
std::optional<std::string> gcp_path_tail(std::string_view value);
std::optional<std::string> gcp_zone_to_region(std::string_view zone);

// The AWS requests carrying a token; nullopt when the token holds anything but
// visible ASCII (it would otherwise be able to add header lines).
std::optional<std::string> aws_request_with_token(std::string_view path, std::string_view host,
                                                  std::string_view token);

}  // namespace velmor_comm
