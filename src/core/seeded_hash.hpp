// A keyed hash for tables whose keys come from peers (task keys, addresses, client ids,
// group and prefix names). With a fixed hash a peer can choose keys that all land in one
// bucket; SipHash-1-3 under a per-process random 128-bit secret takes that choice away.
// Tables the worker keeps for itself may stay on the cached, unkeyed hash.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/keys.hpp"

namespace velmor_core {

struct HashSecret {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The process's secret, drawn from the kernel's random source on first use.
const HashSecret& hash_secret() noexcept;

// Moves on whenever the secret is replaced, so that hashes cached in keys are made again.
inline std::atomic<uint32_t> hash_secret_epoch{1};

// Replaces the process's secret so tests can reproduce a table's layout. Call it before
// any keyed table is filled: entries hashed under the old secret are lost to lookups.
void set_hash_secret_for_testing(HashSecret secret) noexcept;

// SipHash-1-3 of the bytes under the given secret.
uint64_t siphash13(const HashSecret& secret, std::string_view bytes) noexcept;

// SipHash-1-3 of the bytes under the process's secret.
inline uint64_t seeded_hash(std::string_view bytes) noexcept {
  return siphash13(hash_secret(), bytes);
}

// Hash functor for unordered containers keyed by TaskKey (or SharedString), std::string
// or std::string_view; transparent, so any of them finds an entry made with another.
struct SeededHash {
  using is_transparent = void;
  using is_avalanching = void;
  size_t operator()(const TaskKey& k) const noexcept {
    return k.keyed_hash(hash_secret_epoch.load(std::memory_order_relaxed), [&] { return seeded_hash(k.view()); });
  }
  size_t operator()(std::string_view s) const noexcept { return seeded_hash(s); }
  size_t operator()(const std::string& s) const noexcept { return seeded_hash(s); }
  size_t operator()(const char* s) const noexcept { return seeded_hash(s); }
};

// Transparent equality over the same text types, to pair with SeededHash.
struct TextEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const noexcept {
    return std::string_view(a) == std::string_view(b);
  }
};

}  // namespace velmor_core
