// The records blob of a generated task graph, from any client: decoding over any bytes, with
// the layer groups and the identity function a submission brings. Every decoded task has a
// key, its dependencies were named by the blob, and decoding the same bytes twice gives the
// same tasks (the layers decoded in parallel from version 2 on included).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "fuzz_util.hpp"
#include "pynative/blob_builder.hpp"
#include "python/records_proto.hpp"

using velmor_fuzz::Bytes;
namespace rp = velmor::records_proto;

namespace {

// Input: one byte of layer-group count (low 3 bits) and identity flag (bit 3), then the
// group texts (a length byte and the text each, a zero length meaning no group), then the blob.
std::vector<Bytes> seeds() {
  using velmor_test::Chunk;
  Chunk a;
  a.names = {"x", "y"};
  a.dep_names = {"x"};
  a.task(0, {0}, {velmor_test::int_slot(1), velmor_test::text_slot("t")});
  a.task(1, {0, 1}, {velmor_test::dep_slot(0, {0}), velmor_test::list_slot({velmor_test::float_slot(2.5)})});
  a.alias(1, {2}, {velmor_test::dep_slot(0, {0})});
  Chunk b = a;
  b.grammar = 2;
  b.tasks.clear();
  b.task(0, {1}, {velmor_test::dep_slot(0, {0})});
  std::vector<Bytes> out;
  for (const auto& blob : {velmor_test::blob_v1({a.bytes()}), velmor_test::blob_v2({a.bytes(), b.bytes()}),
                           velmor_test::blob_v2(std::vector<velmor_test::Bytes>(9, a.bytes()))}) {
    Bytes in{static_cast<std::uint8_t>(0x08 | 2), 1, 'g', 0};
    in.insert(in.end(), blob.b.begin(), blob.b.end());
    out.push_back(std::move(in));
  }
  return out;
}

// Equality that holds for a NaN argument too: doubles compare by their bits.
bool same_value(const rp::PickleValue& a, const rp::PickleValue& b) {
  if (a.v.index() != b.v.index()) return false;
  const auto same_items = [](const std::vector<rp::PickleValue>& x, const std::vector<rp::PickleValue>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_value);
  };
  if (const auto* d = std::get_if<double>(&a.v)) return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(b.v));
  if (const auto* t = std::get_if<rp::PvTuple>(&a.v)) return same_items(t->items, std::get<rp::PvTuple>(b.v).items);
  if (const auto* l = std::get_if<rp::PvList>(&a.v)) return same_items(l->items, std::get<rp::PvList>(b.v).items);
  return a == b;
}

bool same_args(const rp::ArgPayload& a, const rp::ArgPayload& b) {
  if (a.index() != b.index()) return false;
  if (const auto* v = std::get_if<rp::PickleValue>(&a)) return same_value(*v, std::get<rp::PickleValue>(b));
  return a == b;
}

bool same(const std::vector<rp::Pending>& a, const std::vector<rp::Pending>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].deps != b[i].deps || a[i].coords != b[i].coords || a[i].layer != b[i].layer ||
        a[i].layer_group != b[i].layer_group || a[i].expected_nbytes != b[i].expected_nbytes ||
        !same_args(a[i].args, b[i].args))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmor_fuzz::write_seeds_if_asked(argc, argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmor_fuzz::Cursor c{data, data + size};
  const std::uint8_t head = c.le<std::uint8_t>();
  std::vector<std::optional<std::string>> groups;
  for (int i = 0; i < (head & 7); ++i) {
    const std::size_t n = c.le<std::uint8_t>();
    groups.push_back(n == 0 ? std::nullopt : std::optional<std::string>(c.text(n)));
  }
  const std::string identity = "IDENTITY";
  std::optional<std::span<const std::uint8_t>> id;
  if (head & 8) id = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size());
  const std::span<const std::uint8_t> blob(c.p, c.left());

  auto r = rp::blob_to_pending(blob, groups, id);
  if (!r.ok()) {
    VELMOR_FUZZ_CHECK(!r.error().empty());
    return 0;
  }
  for (const auto& p : *r) VELMOR_FUZZ_CHECK(!p.key.view().empty());
  auto again = rp::blob_to_pending(blob, groups, id);
  VELMOR_FUZZ_CHECK(again.ok() && same(*r, *again));
  return 0;
}
