#include "core/messages.hpp"

#include <ostream>

#include "core/debug_form.hpp"

namespace velmor_core {
namespace debug_form {

template <>
struct Debug<TaskKey> {
  static void put(std::string& out, const TaskKey& k) { put_quoted(out, k.view()); }
};
template <>
struct Debug<SharedBytes> {
  static void put(std::string& out, const SharedBytes& b) { out += debug_text(b); }
};
template <>
struct Debug<RunSpec> {
  static void put(std::string& out, const RunSpec& r) { out += debug_text(r); }
};
template <>
struct Debug<SerializedValue> {
  static void put(std::string& out, const SerializedValue& v) { out += debug_text(v); }
};
template <>
struct Debug<Priority> {
  static void put(std::string& out, const Priority& p) { out += debug_text(p); }
};
template <>
struct Debug<StartstopAction> {
  static void put(std::string& out, const StartstopAction& a) { out += to_text(a); }
};
template <>
struct Debug<logs::LogLevel> {
  static void put(std::string& out, const logs::LogLevel& l) {
    static constexpr std::string_view kNames[] = {"Trace", "Debug", "Info", "Warn", "Error"};
    auto i = static_cast<std::size_t>(l);
    out += i < std::size(kNames) ? kNames[i] : std::string_view("?");
  }
};
template <>
struct Debug<logs::LogSource> {
  static void put(std::string& out, const logs::LogSource& s) {
    if (s.kind == logs::LogSource::Kind::Worker) {
      out += "Worker { address: ";
      put_quoted(out, s.address);
      out += " }";
    } else {
      out += "Scheduler";
    }
  }
};
template <>
struct Debug<SharedKeyList> {
  static void put(std::string& out, const SharedKeyList& l) { put_seq(out, l.begin(), l.end(), '[', ']'); }
};
template <typename T>
struct Debug<Box<T>> {
  static void put(std::string& out, const Box<T>& b) { debug_form::put(out, *b); }
};

template <>
inline constexpr bool kTupleForm<envelope::ToScheduler> = true;
template <>
inline constexpr bool kTupleForm<envelope::QueryResponse> = true;

}  // namespace debug_form

namespace {

template <typename F>
std::string_view alternative_name(const F& f) noexcept {
  return std::visit(
      [](const auto& a) { return RecordFields<std::remove_cvref_t<decltype(a)>>::kName; },
      static_cast<const typename F::Variant&>(f));
}

}  // namespace

std::string_view SchedulerMessage::name() const noexcept { return alternative_name(*this); }
std::string_view WorkerMessage::name() const noexcept { return alternative_name(*this); }
std::string_view ClientMessage::name() const noexcept { return alternative_name(*this); }
std::string_view SchedulerQueryResponse::name() const noexcept { return alternative_name(*this); }
std::string_view Message::name() const noexcept { return alternative_name(*this); }

std::string debug_text(const Message& r) { return debug_form::text(r); }
void debug_append(std::string& out, const Message& r) { debug_form::put(out, r); }
std::string debug_text(const SchedulerMessage& r) { return debug_form::text(r); }
void debug_append(std::string& out, const SchedulerMessage& r) { debug_form::put(out, r); }
std::string debug_text(const WorkerMessage& r) { return debug_form::text(r); }
void debug_append(std::string& out, const WorkerMessage& r) { debug_form::put(out, r); }
std::string debug_text(const ClientMessage& r) { return debug_form::text(r); }
void debug_append(std::string& out, const ClientMessage& r) { debug_form::put(out, r); }
std::string debug_text(const SchedulerQueryResponse& r) { return debug_form::text(r); }
void debug_append(std::string& out, const SchedulerQueryResponse& r) { debug_form::put(out, r); }
std::string debug_text(const TaskSpec& r) { return debug_form::text(r); }
void debug_append(std::string& out, const TaskSpec& r) { debug_form::put(out, r); }
std::string debug_text(const ComputeTaskSpec& r) { return debug_form::text(r); }
void debug_append(std::string& out, const ComputeTaskSpec& r) { debug_form::put(out, r); }
std::string debug_text(const TaskFinishedSpec& r) { return debug_form::text(r); }
void debug_append(std::string& out, const TaskFinishedSpec& r) { debug_form::put(out, r); }
std::string debug_text(const ScatterDataSpec& r) { return debug_form::text(r); }
void debug_append(std::string& out, const ScatterDataSpec& r) { debug_form::put(out, r); }
std::string debug_text(const DataForClientSpec& r) { return debug_form::text(r); }
void debug_append(std::string& out, const DataForClientSpec& r) { debug_form::put(out, r); }
std::string debug_text(const OutputKeyFingerprint& r) { return debug_form::text(r); }
void debug_append(std::string& out, const OutputKeyFingerprint& r) { debug_form::put(out, r); }
std::string debug_text(const ClientEventWire& r) { return debug_form::text(r); }
void debug_append(std::string& out, const ClientEventWire& r) { debug_form::put(out, r); }
std::string debug_text(const TaskStateInfo& r) { return debug_form::text(r); }
void debug_append(std::string& out, const TaskStateInfo& r) { debug_form::put(out, r); }
std::string debug_text(const WorkerStateInfo& r) { return debug_form::text(r); }
void debug_append(std::string& out, const WorkerStateInfo& r) { debug_form::put(out, r); }
std::string debug_text(const SchedulerStateInfo& r) { return debug_form::text(r); }
void debug_append(std::string& out, const SchedulerStateInfo& r) { debug_form::put(out, r); }
std::string debug_text(const CodecBuckets& r) { return debug_form::text(r); }
void debug_append(std::string& out, const CodecBuckets& r) { debug_form::put(out, r); }
std::string debug_text(const TransferPrefixMetrics& r) { return debug_form::text(r); }
void debug_append(std::string& out, const TransferPrefixMetrics& r) { debug_form::put(out, r); }
std::string debug_text(const SpillPrefixMetrics& r) { return debug_form::text(r); }
void debug_append(std::string& out, const SpillPrefixMetrics& r) { debug_form::put(out, r); }
std::string debug_text(const WorkerMetrics& r) { return debug_form::text(r); }
void debug_append(std::string& out, const WorkerMetrics& r) { debug_form::put(out, r); }
std::string debug_text(const ClientMetricsPoint& r) { return debug_form::text(r); }
void debug_append(std::string& out, const ClientMetricsPoint& r) { debug_form::put(out, r); }
std::string debug_text(const SharedKeyList& r) { return debug_form::text(r); }
void debug_append(std::string& out, const SharedKeyList& r) { debug_form::put(out, r); }
std::ostream& operator<<(std::ostream& os, const Message& m) { return os << debug_text(m); }

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t fnv_key(uint64_t h, std::string_view key) noexcept {
  uint64_t len = key.size();
  for (int i = 0; i < 8; ++i) {
    h ^= (len >> (8 * i)) & 0xff;
    h *= kFnvPrime;
  }
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

OutputKeyFingerprint output_key_fingerprint(std::span<const TaskKey> keys) noexcept {
  uint64_t h = kFnvOffset;
  for (const auto& k : keys) h = fnv_key(h, k.view());
  return {keys.size(), h};
}

OutputKeyFingerprint output_key_fingerprint(std::span<const std::string_view> keys) noexcept {
  uint64_t h = kFnvOffset;
  for (auto k : keys) h = fnv_key(h, k);
  return {keys.size(), h};
}

}  // namespace velmor_core
