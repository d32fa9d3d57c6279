/*
 * Produces the keyed hash behind the seeded tables and owns the secret it depends on. The first
 * request for the secret draws 16 bytes from the kernel and keeps them for the life of the
 * process; if no random source answers, the process aborts. Replacing the secret also advances the
 * epoch, which tells keys holding a cached hash to compute it again.
 */
#include "core/seeded_hash.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmor_core {

namespace {

bool fill_random(unsigned char* out, size_t n) noexcept {
  size_t got = 0;
  // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at the first unfilled byte.
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return true;
  // Kernels without the system call still have the device.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      // End of file or a real error leaves got below n, which the final comparison reports as
      // failure.
      break;
    }
  }
  ::close(fd);
  return got == n;
}

HashSecret draw_secret() noexcept {
  unsigned char bytes[16];
  if (!fill_random(bytes, sizeof bytes)) {
    // A predictable secret would quietly reopen the flooding hole; refuse to run instead.
    std::fputs("velmor: no random source for the hash secret\n", stderr);
    std::abort();
  }
  HashSecret s;
  std::memcpy(&s.k0, bytes, 8);
  std::memcpy(&s.k1, bytes + 8, 8);
  return s;
}

HashSecret& secret_slot() noexcept {
  // Initialised once, even when several threads arrive together; a test's replacement overwrites a
  // secret already drawn.
  static HashSecret s = draw_secret();
  return s;
}

// b must stay between 1 and 63, as a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  inline void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

}  // namespace

const HashSecret& hash_secret() noexcept { return secret_slot(); }

void set_hash_secret_for_testing(HashSecret secret) noexcept {
  secret_slot() = secret;
  uint32_t next = hash_secret_epoch.load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;  // 0 marks a key whose keyed hash was never made
  hash_secret_epoch.store(next, std::memory_order_relaxed);
}

uint64_t siphash13(const HashSecret& secret, std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  SipState s{secret.k0 ^ 0x736f6d6570736575ull, secret.k1 ^ 0x646f72616e646f6dull,
             secret.k0 ^ 0x6c7967656e657261ull, secret.k1 ^ 0x7465646279746573ull};
  const unsigned char* end = p + (n & ~size_t(7));
  for (; p != end; p += 8) {
    uint64_t m;
    // Copying avoids an unaligned read, since the text may start at any address.
    std::memcpy(&m, p, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The top byte carries the length modulo 256 and the lower seven take the leftover bytes. For n
  // = 13, the loop consumes 8 bytes and the switch enters at case 5, placing p[4] down to p[0].
  uint64_t last = uint64_t(n & 0xff) << 56;
  switch (n & 7) {
    case 7: last |= uint64_t(p[6]) << 48; [[fallthrough]];
    case 6: last |= uint64_t(p[5]) << 40; [[fallthrough]];
    case 5: last |= uint64_t(p[4]) << 32; [[fallthrough]];
    case 4: last |= uint64_t(p[3]) << 24; [[fallthrough]];
    case 3: last |= uint64_t(p[2]) << 16; [[fallthrough]];
    case 2: last |= uint64_t(p[1]) << 8; [[fallthrough]];
    case 1: last |= uint64_t(p[0]); break;
    case 0: break;
  }
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace velmor_core
