// Request paths and query strings from any HTTP client: path-segment percent-decoding and
// form-decoding over any bytes. Decoded text is always valid UTF-8 and never longer than the
// escapes allow, and text without escapes decodes to itself.
#include <string>

#include "base/text.hpp"
#include "fuzz_util.hpp"
#include "scheduler/http/router.hpp"

using velmor_fuzz::Bytes;
namespace http = velmor_scheduler::http;

namespace {

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (const std::string s : {"inc-1", "a%2Fb", "%E2%9C%93", "%zz%", "%", "x+y", "limit=10&state=memory",
                              "%C0%AF", "\xff\xfe", "name=%25%2B+", "%f0%9f%98%80"}) {
    out.emplace_back(s.begin(), s.end());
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
  const bool plain = a.find('%') == std::string_view::npos;
  const bool valid = velmor_base::is_valid_utf8(a);

  const auto path = http::percent_decode_path(a);
  if (path) {
    VELMOR_FUZZ_CHECK(velmor_base::is_valid_utf8(*path));
    VELMOR_FUZZ_CHECK(path->size() <= a.size());
  }
  if (plain) VELMOR_FUZZ_CHECK(valid ? (path && *path == a) : !path);

  // A byte that is not UTF-8 becomes U+FFFD, three bytes.
  const std::string form = http::form_decode(a);
  VELMOR_FUZZ_CHECK(velmor_base::is_valid_utf8(form));
  VELMOR_FUZZ_CHECK(form.size() <= 3 * a.size());
  if (plain && valid && a.find('+') == std::string_view::npos) VELMOR_FUZZ_CHECK(form == a);
  return 0;
}
