/*
 * Holds the behaviour a connection, listener or transport gets when it does not override the
 * virtual defaults. Each default is built on the pure virtual calls: accept on accept_from,
 * recv_raw on recv, and send_precompressed on send, after turning the compressed buffers back into
 * an ordinary message. Errors from those calls are handed on to the caller. Two helpers for the
 * injected send delay read the setting and sleep for it.
 */
#include "comm/comm.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/keys.hpp"
#include "core/messages.hpp"
#include "core/spans.hpp"

namespace velmor_comm {

namespace settings = velmor_base::settings;

Comm::~Comm() = default;
Listener::~Listener() = default;
Transport::~Transport() = default;

std::string Transport::new_address() { return "127.0.0.1:0"; }

// The by-value parameter lives in the coroutine frame, which owns the connection until the result
// is taken.
PendingConnection ready_connection(std::unique_ptr<Comm> comm) { co_return std::move(comm); }

Task<CommResult<PendingConnection>> Listener::accept() {
  auto a = co_await accept_from();
  if (!a.ok()) co_return velmor_base::Err(std::move(a).error());
  // The peer, `abort` and `heard` are dropped here, so a caller that must end a stuck handshake
  // needs accept_from.
  co_return std::move(a.value().pending);
}

Task<CommResult<RawMessage>> Comm::recv_raw() {
  auto r = co_await recv();
  if (!r.ok()) co_return velmor_base::Err(std::move(r).error());
  RawMessage raw;
  // This default fills only the decoded alternative, so is_decoded() is true for what it returns.
  raw.v = std::make_unique<Message>(std::move(r).value());
  co_return raw;
}

namespace {

// Everything the default send_precompressed checks and decodes before anything is sent.
CommResult<velmor_core::to_worker::ReceiveData> rebuild_receive_data(
    std::span<const velmor_core::KeyedValue> keys, std::span<const TaskKey> consumer_prefixes,
    std::span<const TaskKey> consumer_groups, std::span<const TaskKey> source_groups,
    const PreCompressedReceiveData& pre) {
  // The loop indexes pre.compressed by key position without a bounds check and relies on this
  // test. It holds for as_values too, where the lists are empty but there must still be one per
  // key.
  if (keys.size() != pre.compressed.size())
    return velmor_base::Err(CommError::serialization(fmt::format(
        "precompressed key count mismatch: keys={} compressed={}", keys.size(), pre.compressed.size())));
  velmor_core::to_worker::ReceiveData rd;
  rd.keys.reserve(keys.size());
  rd.consumer_prefixes.reserve(keys.size());
  rd.consumer_groups.reserve(keys.size());
  rd.source_groups.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& [key, value, nbytes] = keys[i];
    // The three name lists may be shorter than `keys`; positions past their end get names derived
    // from the key. With two keys and one prefix, key 0 takes the given prefix and key 1 the split
    // of its own name.
    TaskKey prefix = i < consumer_prefixes.size() ? consumer_prefixes[i] : TaskKey(velmor_core::key_split(key.view()));
    TaskKey group = i < consumer_groups.size() ? consumer_groups[i] : velmor_core::unassigned_group_name(prefix.view());
    // The fallback splits the key itself, not `prefix`, which may be a name the consumer side
    // supplied.
    TaskKey source = i < source_groups.size() ? source_groups[i]
                                              : velmor_core::unassigned_group_name(velmor_core::key_split(key.view()));
    velmor_core::SerializedValue out;
    out.header = value.header;
    if (pre.as_values) {
      // The value itself, its buffers shared (in process nothing is framed or copied).
      out = value;
    } else {
      out.buffers.reserve(pre.compressed[i].size());
      for (const Frame& frame : pre.compressed[i]) {
        auto d = decompress_frame(frame);
        // One bad frame fails the whole transfer, and as nothing has been sent yet the peer sees
        // no partial data.
        if (!d.ok()) return velmor_base::Err(CommError::serialization("LZ4 decompress: " + d.error().display()));
        out.buffers.push_back(std::move(d).value());
      }
    }
    rd.keys.emplace_back(key, std::move(out), nbytes);
    // `prefix` may be moved only now, since `group` was derived from it above. The four lists grow
    // together, so index i means the same key in each.
    rd.consumer_prefixes.push_back(std::move(prefix));
    rd.consumer_groups.push_back(std::move(group));
    rd.source_groups.push_back(std::move(source));
  }
  return rd;
}

}  // namespace

Task<CommResult<WriteTimes>> Comm::send_precompressed(const TaskKey& worker,
                                                     std::span<const velmor_core::KeyedValue> keys,
                                                     std::span<const TaskKey> consumer_prefixes,
                                                     std::span<const TaskKey> consumer_groups,
                                                     std::span<const TaskKey> source_groups,
                                                     const TaskKey& from_worker, std::uint64_t send_start_ns,
                                                     std::uint64_t metrics_epoch,
                                                     const PreCompressedReceiveData& precompressed) {
  WriteTimes t;
  // Taken before the rebuild, so the reported write time includes decompression.
  t.write_start_ns = velmor_core::spans::now_ns();
  auto rd = rebuild_receive_data(keys, consumer_prefixes, consumer_groups, source_groups, precompressed);
  if (!rd.ok()) co_return velmor_base::Err(std::move(rd).error());
  rd->from_worker = from_worker;
  rd->send_start_ns = send_start_ns;
  rd->write_start_ns = t.write_start_ns;
  rd->metrics_epoch = metrics_epoch;
  auto sent = co_await send(Message::to_worker(worker, velmor_core::WorkerMessage(std::move(rd).value())));
  if (!sent.ok()) co_return velmor_base::Err(std::move(sent).error());
  // Read only after send succeeded; a failed send returns its error and no times.
  t.write_end_ns = velmor_core::spans::now_ns();
  co_return t;
}

std::optional<settings::Duration> comm_latency() {
  static constinit settings::Once<std::optional<settings::Duration>> latency{
      [] { return settings::read_latency("VELMOR_COMM_LATENCY_MS"); }};
  return latency.get();
}

Task<void> sleep_latency(settings::Duration d) {
  // 876000 hours are about 3.15e18 ns, which fits the signed 64-bit range of about 9.22e18, so the
  // cast below cannot overflow.
  constexpr auto kMax = std::chrono::hours(24 * 365 * 100);
  auto ns = d.to_chrono();
  co_await velmor_base::rt::sleep_for(ns > kMax ? std::chrono::duration_cast<std::chrono::nanoseconds>(kMax) : ns);
}

}  // namespace velmor_comm
