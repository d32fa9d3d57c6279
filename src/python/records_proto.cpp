/*
 * Decodes a binary blob of task records into `Pending` tasks holding their key, function bytes,
 * argument tree and dependencies. `blob_to_pending` reads the header and splits the blob into
 * layers, `decode_layer` reads one layer's name and function tables and then its tasks, and
 * `decode_slot` builds each argument while collecting the keys it refers to. Reads go through a
 * `Reader` that checks bounds, and the first failure is passed up as an error string, so callers
 * get either the whole list or no tasks. Large blobs with an offset table are decoded on a shared
 * thread pool.
 */
#include "python/records_proto.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/runtime/pools.hpp"
#include "base/text.hpp"

namespace velmor::records_proto {

using velmor_base::Err;
template <typename T>
using R = velmor_base::Result<T, std::string>;

namespace {
constexpr std::string_view kEnd = "unexpected end of records blob";

// What a declared count may reserve: never more items than the remaining bytes can hold.
size_t bounded(uint64_t declared, uint64_t remaining, uint64_t min_item_bytes) {
  // A declared count of 4,000,000,000 with 40 bytes left and 4 bytes per item reserves only 10.
  // `min_item_bytes` must not be zero, and it must be a true lower bound for the reservation to
  // suffice.
  return static_cast<size_t>(std::min<uint64_t>(declared, remaining / min_item_bytes));
}
}  // namespace

R<const uint8_t*> Reader::take(uint64_t n) {
  // Tested first so that the addition on the next line cannot wrap around and pass the bounds
  // check. A failed call leaves the position where it was.
  if (n > UINT64_MAX - pos_) return Err(std::string("length overflow"));
  if (pos_ + n > b_.size()) return Err(std::string(kEnd));
  const uint8_t* p = b_.data() + pos_;
  pos_ += n;
  // The pointer refers to the blob itself, so it is valid only while the blob's memory is.
  return p;
}

R<uint8_t> Reader::u8() {
  auto p = take(1);
  if (!p.ok()) return Err(std::move(p.error()));
  return *p.value();
}

R<uint32_t> Reader::u32() {
  auto p = take(4);
  if (!p.ok()) return Err(std::move(p.error()));
  const uint8_t* b = p.value();
  // Assembled byte by byte, so the result does not depend on the host's byte order: 01 02 00 00 is
  // 513.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

R<int64_t> Reader::i64() {
  auto p = take(8);
  if (!p.ok()) return Err(std::move(p.error()));
  uint64_t v = 0;
  // Walks from the highest byte down, so the first byte in the blob ends up lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p.value()[i];
  return static_cast<int64_t>(v);
}

R<double> Reader::f64() {
  auto v = i64();
  if (!v.ok()) return Err(std::move(v.error()));
  double d;
  uint64_t bits = static_cast<uint64_t>(v.value());
  // A double travels as the same eight little-endian bytes as an integer, and its bit pattern is
  // copied, not converted.
  std::memcpy(&d, &bits, 8);
  return d;
}

// One count byte followed by that many 32-bit values, so a coordinate has at most 255 parts.
R<std::vector<uint32_t>> Reader::coord() {
  auto n = u8();
  if (!n.ok()) return Err(std::move(n.error()));
  std::vector<uint32_t> out;
  out.reserve(bounded(n.value(), remaining(), 4));
  for (uint32_t i = 0; i < n.value(); ++i) {
    auto c = u32();
    if (!c.ok()) return Err(std::move(c.error()));
    out.push_back(c.value());
  }
  return out;
}

// The span aliases the blob; callers that keep the bytes must copy them, as `decode_layer` does
// for functions.
R<std::span<const uint8_t>> Reader::varbytes() {
  auto n = u32();
  if (!n.ok()) return Err(std::move(n.error()));
  auto p = take(n.value());
  if (!p.ok()) return Err(std::move(p.error()));
  return std::span<const uint8_t>(p.value(), n.value());
}

R<std::string> Reader::string() {
  auto b = varbytes();
  if (!b.ok()) return Err(std::move(b.error()));
  std::string_view sv(reinterpret_cast<const char*>(b.value().data()), b.value().size());
  // Names and text arguments are checked here because they may later be written as pickle strings,
  // which have to be UTF-8.
  if (!velmor_base::is_valid_utf8(sv)) return Err(std::string("non-utf8 string in records blob"));
  return std::string(sv);
}

// Builds the text of a Python tuple: name x with coordinates 1 and 2 gives ('x', 1, 2).
std::string key_string(std::string_view name, std::span<const uint32_t> coords) {
  std::string out;
  out.reserve(name.size() + 6 + coords.size() * 6);
  out += "('";
  out += name;
  if (coords.empty()) {
    // Python writes a one-element tuple with a trailing comma, so a name without coordinates
    // becomes ('x',).
    out += "',)";
    return out;
  }
  out += "'";
  for (uint32_t c : coords) {
    out += ", ";
    out += std::to_string(c);
  }
  out += ")";
  return out;
}

namespace {

R<std::vector<std::string>> read_names(Reader& r) {
  auto n = r.u32();
  if (!n.ok()) return Err(std::move(n.error()));
  std::vector<std::string> out;
  // Even an empty name occupies the four bytes of its length prefix.
  out.reserve(bounded(n.value(), r.remaining(), 4));
  for (uint32_t i = 0; i < n.value(); ++i) {
    auto s = r.string();
    if (!s.ok()) return Err(std::move(s.error()));
    out.push_back(std::move(s.value()));
  }
  return out;
}

R<PickleValue> read_index_element(Reader& r) {
  auto tag = r.u8();
  if (!tag.ok()) return Err(std::move(tag.error()));
  if (tag.value() == 1) {
    auto v = r.i64();
    if (!v.ok()) return Err(std::move(v.error()));
    return PickleValue{v.value()};
  }
  if (tag.value() != 0) return Err(fmt::format("unknown index-element tag {}", tag.value()));
  PvSlice s;
  // Each slice part is a presence byte, followed by eight value bytes only if it is nonzero. With
  // its tag, a slice that has only a stop takes 1 + 1 + 9 + 1 = 12 bytes.
  for (std::optional<int64_t>* part : {&s.start, &s.stop, &s.step}) {
    auto present = r.u8();
    if (!present.ok()) return Err(std::move(present.error()));
    if (present.value() != 0) {
      auto v = r.i64();
      if (!v.ok()) return Err(std::move(v.error()));
      *part = v.value();
    }
  }
  return PickleValue{std::move(s)};
}

}  // namespace

// Decodes one argument. Dependencies are appended to `deps` in the order met, and repeats are
// kept. After an error `deps` may already hold some keys, so the caller must drop it along with
// the task.
R<PickleValue> decode_slot(Reader& r, std::span<const std::string> dep_names, std::vector<TaskKey>& deps,
                           uint32_t depth) {
  auto tag = r.u8();
  if (!tag.ok()) return Err(std::move(tag.error()));
  switch (tag.value()) {
    case 0: {
      auto idx = r.u32();
      if (!idx.ok()) return Err(std::move(idx.error()));
      auto coords = r.coord();
      if (!coords.ok()) return Err(std::move(coords.error()));
      if (idx.value() >= dep_names.size()) return Err(std::string("dep name index out of range"));
      TaskKey key(key_string(dep_names[idx.value()], coords.value()));
      // The key is copied into the list before it is moved into the value; the other order would
      // record a moved-from key.
      deps.push_back(key);
      return PickleValue{PvDep{std::move(key)}};
    }
    case 1: {
      auto m = r.u8();
      if (!m.ok()) return Err(std::move(m.error()));
      PvTuple t;
      t.items.reserve(m.value());
      for (uint32_t i = 0; i < m.value(); ++i) {
        auto e = read_index_element(r);
        if (!e.ok()) return Err(std::move(e.error()));
        t.items.push_back(std::move(e.value()));
      }
      return PickleValue{std::move(t)};
    }
    // Like tag 1, but the items are bare integers without a tag byte each.
    case 2: {
      auto m = r.u8();
      if (!m.ok()) return Err(std::move(m.error()));
      PvTuple t;
      t.items.reserve(m.value());
      for (uint32_t i = 0; i < m.value(); ++i) {
        auto v = r.i64();
        if (!v.ok()) return Err(std::move(v.error()));
        t.items.push_back(PickleValue{v.value()});
      }
      return PickleValue{std::move(t)};
    }
    case 3: {
      auto m = r.u32();
      if (!m.ok()) return Err(std::move(m.error()));
      // Only lists recurse, so this check bounds the stack depth whatever the blob declares.
      // Arguments start at depth 0, which allows exactly `kMaxNesting` lists inside one another.
      if (depth + 1 > kMaxNesting) return Err(std::string("records nesting too deep"));
      PvList l;
      // The shortest slot is two bytes, for instance an empty tuple: its tag and a zero count.
      l.items.reserve(bounded(m.value(), r.remaining(), 2));
      for (uint32_t i = 0; i < m.value(); ++i) {
        auto v = decode_slot(r, dep_names, deps, depth + 1);
        if (!v.ok()) return Err(std::move(v.error()));
        l.items.push_back(std::move(v.value()));
      }
      return PickleValue{std::move(l)};
    }
    case 4: {
      auto kind = r.u8();
      if (!kind.ok()) return Err(std::move(kind.error()));
      if (kind.value() == 0) {
        auto v = r.i64();
        if (!v.ok()) return Err(std::move(v.error()));
        return PickleValue{v.value()};
      }
      if (kind.value() == 1) {
        auto v = r.f64();
        if (!v.ok()) return Err(std::move(v.error()));
        return PickleValue{v.value()};
      }
      return Err(fmt::format("unknown scalar num tag {}", kind.value()));
    }
    case 5: {
      auto s = r.string();
      if (!s.ok()) return Err(std::move(s.error()));
      return PickleValue{std::move(s.value())};
    }
    default:
      return Err(fmt::format("unsupported slot tag {} (literal/callkw?)", tag.value()));
  }
}

// The sections come in a fixed order: grammar byte, task names, dependency names, functions,
// tasks. The tables must be read first because tasks refer to them by index.
R<std::vector<Pending>> decode_layer(Reader& r, uint32_t layer, const std::optional<std::string>& group,
                                     std::optional<std::span<const uint8_t>> identity_func) {
  auto grammar = r.u8();
  if (!grammar.ok()) return Err(std::move(grammar.error()));
  const uint8_t g = grammar.value();
  if (g != 2 && g != 3) return Err(fmt::format("records chunk grammar version {}, expected 2 or 3", g));
  auto task_names = read_names(r);
  if (!task_names.ok()) return Err(std::move(task_names.error()));
  auto dep_names = read_names(r);
  if (!dep_names.ok()) return Err(std::move(dep_names.error()));
  auto nfuncs = r.u32();
  if (!nfuncs.ok()) return Err(std::move(nfuncs.error()));
  std::vector<SharedBytes> funcs;
  funcs.reserve(bounded(nfuncs.value(), r.remaining(), 4));
  for (uint32_t i = 0; i < nfuncs.value(); ++i) {
    auto b = r.varbytes();
    if (!b.ok()) return Err(std::move(b.error()));
    // Function bytes are copied out of the blob once per table entry, and the tasks take theirs
    // from this table.
    funcs.push_back(SharedBytes::copy_of(b.value()));
  }
  auto ntasks = r.u32();
  if (!ntasks.ok()) return Err(std::move(ntasks.error()));
  std::vector<Pending> out;
  // A task takes at least 7 bytes: 4 for the name index and 1 each for the coordinate count, the
  // compute tag and the argument count.
  out.reserve(bounded(ntasks.value(), r.remaining(), 7));
  std::optional<SharedBytes> identity;  // one shared copy per layer, made by the first alias
  for (uint32_t t = 0; t < ntasks.value(); ++t) {
    auto name_idx = r.u32();
    if (!name_idx.ok()) return Err(std::move(name_idx.error()));
    auto coords = r.coord();
    if (!coords.ok()) return Err(std::move(coords.error()));
    if (name_idx.value() >= task_names.value().size()) return Err(std::string("task name index out of range"));
    Pending p;
    p.key = TaskKey(key_string(task_names.value()[name_idx.value()], coords.value()));
    // Moved only after the key above has been built from the coordinates.
    p.coords = std::move(coords.value());
    // Grammar 3 differs from 2 only by this size field in each task.
    if (g == 3) {
      auto nb = r.i64();
      if (!nb.ok()) return Err(std::move(nb.error()));
      if (nb.value() < 0) return Err(fmt::format("negative expected_nbytes {} in records chunk", nb.value()));
      p.expected_nbytes = nb.value();
    }
    auto tag = r.u8();
    if (!tag.ok()) return Err(std::move(tag.error()));
    if (tag.value() == 0) {
      auto fi = r.u32();
      if (!fi.ok()) return Err(std::move(fi.error()));
      if (fi.value() >= funcs.size())
        return Err(fmt::format("function index {} out of range for {} functions", fi.value(), funcs.size()));
      p.func = funcs[fi.value()];
    } else if (tag.value() == 2) {
      // Tag 2 stores no function index; the task runs the identity function, whose bytes must come
      // from the caller.
      if (!identity_func) return Err(std::string("binary alias task requires identity function bytes"));
      if (!identity) identity = SharedBytes::copy_of(*identity_func);
      p.func = *identity;
    } else {
      return Err(fmt::format("unknown compute tag {}", tag.value()));
    }
    auto argc = r.u8();
    if (!argc.ok()) return Err(std::move(argc.error()));
    PvTuple args;
    args.items.reserve(argc.value());
    for (uint32_t a = 0; a < argc.value(); ++a) {
      // The arguments of a task share one `deps` list, so it follows argument order.
      auto v = decode_slot(r, dep_names.value(), p.deps, 0);
      if (!v.ok()) return Err(std::move(v.error()));
      args.items.push_back(std::move(v.value()));
    }
    p.args = PickleValue{std::move(args)};
    p.layer_group = group;
    p.layer = layer;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// The process-wide pool that decodes the layers of large blobs; never destroyed (its
// threads may be mid-job while statics are torn down at exit).
velmor_base::rt::ParallelPool* decode_pool() {
  static std::once_flag once;
  static velmor_base::rt::ParallelPool* pool = nullptr;
  std::call_once(once, [] {
    // `hardware_concurrency` may return 0 when unknown, and the clamp then gives one thread.
    size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
    auto created = velmor_base::rt::ParallelPool::create(n, "velmor-records");
    // If creation fails, `pool` stays null for the life of the process, and the caller decodes on
    // its own thread.
    if (created.ok()) pool = std::move(created).value().release();
  });
  return pool;
}

const std::optional<std::string>& group_of(std::span<const std::optional<std::string>> groups, size_t i) {
  // The function returns a reference, so the "no group" value needs static storage. An index past
  // the end, an absent entry and an empty name are all treated as no group.
  static const std::optional<std::string> none;
  if (i >= groups.size() || !groups[i] || groups[i]->empty()) return none;
  return groups[i];
}

}  // namespace

R<std::vector<Pending>> blob_to_pending(std::span<const uint8_t> blob,
                                        std::span<const std::optional<std::string>> layer_groups,
                                        std::optional<std::span<const uint8_t>> identity_func) {
  Reader r(blob);
  auto version = r.u8();
  if (!version.ok()) return Err(std::move(version.error()));
  auto nlayers = r.u32();
  if (!nlayers.ok()) return Err(std::move(nlayers.error()));
  const uint32_t L = nlayers.value();
  std::vector<Pending> out;
  // Version 1 stores layers back to back without offsets, so where a layer starts is known only
  // after the one before it has been decoded.
  if (version.value() == 1) {
    for (uint32_t k = 0; k < L; ++k) {
      auto layer = decode_layer(r, k, group_of(layer_groups, k), identity_func);
      if (!layer.ok()) return Err(std::move(layer.error()));
      for (auto& p : layer.value()) out.push_back(std::move(p));
    }
    return out;
  }
  if (version.value() != 2) return Err(fmt::format("records protocol version {}, expected 1 or 2", version.value()));
  std::vector<uint32_t> offs;
  offs.reserve(bounded(uint64_t(L) + 1, r.remaining(), 4));
  // There is one offset more than there are layers. For two layers, offsets 0, 40 and 100 give the
  // first 40 bytes and the second 60. The 64-bit counter keeps `i <= L` from looping forever at
  // the largest `L`.
  for (uint64_t i = 0; i <= L; ++i) {
    auto o = r.u32();
    if (!o.ok()) return Err(std::move(o.error()));
    offs.push_back(o.value());
  }
  std::span<const uint8_t> area = blob.subspan(static_cast<size_t>(r.position()));
  for (uint32_t i = 0; i < L; ++i) {
    // All offsets are checked before any layer is decoded, so the `subspan` calls below stay
    // inside `area`. They count from the end of the offset table, not from the start of the blob.
    if (offs[i + 1] < offs[i] || offs[i + 1] > area.size()) return Err(std::string("records layer offset out of range"));
  }
  auto decode_one = [&](uint32_t i) {
    Reader lr(area.subspan(offs[i], offs[i + 1] - offs[i]));
    return decode_layer(lr, i, group_of(layer_groups, i), identity_func);
  };
  // Below 8 layers the work stays on the calling thread and the pool is not even created.
  velmor_base::rt::ParallelPool* pool = L >= 8 ? decode_pool() : nullptr;
  if (pool == nullptr) {
    for (uint32_t i = 0; i < L; ++i) {
      auto layer = decode_one(i);
      if (!layer.ok()) return Err(std::move(layer.error()));
      for (auto& p : layer.value()) out.push_back(std::move(p));
    }
    return out;
  }
  // Each job writes only its own slot, so the results need no lock, and joining the slots by index
  // restores layer order.
  std::vector<std::vector<Pending>> per_layer(L);
  std::mutex err_mu;
  std::optional<std::string> first_error;
  std::atomic<bool> stop{false};
  pool->run(L, [&](size_t i) {
    if (stop.load(std::memory_order_acquire)) return;
    auto layer = decode_one(static_cast<uint32_t>(i));
    if (!layer.ok()) {
      std::lock_guard lk(err_mu);
      // When several layers fail, the error kept is that of the first job to take the lock, which
      // need not be the lowest layer. The sequential paths report the lowest.
      if (!first_error) first_error = std::move(layer.error());
      stop.store(true, std::memory_order_release);
      return;
    }
    // Another layer may have failed during this decode, in which case the result would be thrown
    // away anyway.
    if (stop.load(std::memory_order_acquire)) return;
    per_layer[i] = std::move(layer.value());
  });
  if (first_error) return Err(std::move(*first_error));
  // The total is counted first so that the joined list is allocated once.
  size_t total = 0;
  for (auto& l : per_layer) total += l.size();
  out.reserve(total);
  for (auto& l : per_layer)
    for (auto& p : l) out.push_back(std::move(p));
  return out;
}

// Sorts by falling count, then by name: a 3, b 5, c 3 gives "b=5, a=3, c=3". Ten entries print the
// top eight followed by ", +2 more". The vector is taken by value because it is sorted in place.
std::string compact_counts(std::vector<std::pair<std::string, uint64_t>> counts) {
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  std::string out;
  for (size_t i = 0; i < counts.size() && i < 8; ++i) {
    if (i) out += ", ";
    out += counts[i].first;
    out += "=";
    out += std::to_string(counts[i].second);
  }
  if (counts.size() > 8) out += fmt::format(", +{} more", counts.size() - 8);
  return out;
}

}  // namespace velmor::records_proto
