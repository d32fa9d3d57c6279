/*
 * Supplies the out-of-line parts of the message types: debug text, special members, equality,
 * alternative names, envelope construction and a fingerprint over key lists. The debug_text and
 * debug_append functions pass a record to debug_form, where the Debug specializations at the top
 * give certain field types their own form. Those specializations must stand ahead of the calls
 * that use them, because C++ wants a specialization declared before the first use that would
 * instantiate the general template. A Message wraps an inner message in an envelope, so its name
 * and text begin with the envelope.
 */
#include "core/messages.hpp"

#include <ostream>

#include "core/debug_form.hpp"

namespace velmor_core {
namespace debug_form {

template <>
struct Debug<TaskKey> {
  static void put(std::string& out, const TaskKey& k) { put_quoted(out, k.view()); }
};
// SharedBytes has a debug_text of its own; this adapter lets it appear as a field inside a larger
// record with that same text.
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
  // Uses the plain to_text name without quotes, so the action reads like an enumerator rather than
  // a string.
  static void put(std::string& out, const StartstopAction& a) { out += to_text(a); }
};
template <>
struct Debug<logs::LogLevel> {
  static void put(std::string& out, const logs::LogLevel& l) {
    // Indexed by the numeric value of LogLevel, so the order must follow the enum: Warn is 3 and
    // picks kNames[3], "Warn".
    static constexpr std::string_view kNames[] = {"Trace", "Debug", "Info", "Warn", "Error"};
    auto i = static_cast<std::size_t>(l);
    // The enum has a fixed one-byte underlying type, so a cast can produce a value with no
    // enumerator. Such a value, 7 for example, prints "?" instead of reading past the table.
    out += i < std::size(kNames) ? kNames[i] : std::string_view("?");
  }
};
template <>
struct Debug<logs::LogSource> {
  static void put(std::string& out, const logs::LogSource& s) {
    // The address is printed only for a worker. A scheduler source that happens to hold an address
    // prints as plain "Scheduler", in line with LogSource equality, which ignores the address
    // there.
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
  // Writes the sequence itself instead of calling debug_text, because debug_text for SharedKeyList
  // is built on debug_form::text and so cannot serve as the source of the form.
  static void put(std::string& out, const SharedKeyList& l) { put_seq(out, l.begin(), l.end(), '[', ']'); }
};
template <typename T>
struct Debug<Box<T>> {
  // A boxed value prints exactly as the bare value would. The qualification is needed: inside this
  // struct an unqualified put finds the member of the same name, which hides the namespace
  // function.
  static void put(std::string& out, const Box<T>& b) { debug_form::put(out, *b); }
};

// ToScheduler and QueryResponse hold a single message and nothing beside it, so they are marked
// for tuple form. ToWorker and ToClient also carry the key of their recipient and are not marked
// here.
template <>
inline constexpr bool kTupleForm<envelope::ToScheduler> = true;
template <>
inline constexpr bool kTupleForm<envelope::QueryResponse> = true;

}  // namespace debug_form

// The variants' special members and comparisons, compiled once here.
SchedulerMessage::SchedulerMessage() = default;
SchedulerMessage::SchedulerMessage(const SchedulerMessage&) = default;
// Move stays noexcept only while the variant's own move is. An alternative with a throwing move
// turns this off, and containers such as std::vector then copy messages when they grow, if copying
// is possible.
SchedulerMessage::SchedulerMessage(SchedulerMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
SchedulerMessage& SchedulerMessage::operator=(const SchedulerMessage&) = default;
SchedulerMessage& SchedulerMessage::operator=(SchedulerMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
SchedulerMessage::~SchedulerMessage() = default;
bool operator==(const SchedulerMessage& a, const SchedulerMessage& b) {
  // The casts select the variant's comparison, which needs the same alternative on both sides and
  // equal contents. A plain a == b would choose this very function again and recurse without end.
  return static_cast<const SchedulerMessage::Variant&>(a) == static_cast<const SchedulerMessage::Variant&>(b);
}

WorkerMessage::WorkerMessage() = default;
WorkerMessage::WorkerMessage(const WorkerMessage&) = default;
WorkerMessage::WorkerMessage(WorkerMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
WorkerMessage& WorkerMessage::operator=(const WorkerMessage&) = default;
WorkerMessage& WorkerMessage::operator=(WorkerMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
WorkerMessage::~WorkerMessage() = default;
bool operator==(const WorkerMessage& a, const WorkerMessage& b) {
  return static_cast<const WorkerMessage::Variant&>(a) == static_cast<const WorkerMessage::Variant&>(b);
}

ClientMessage::ClientMessage() = default;
ClientMessage::ClientMessage(const ClientMessage&) = default;
ClientMessage::ClientMessage(ClientMessage&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
ClientMessage& ClientMessage::operator=(const ClientMessage&) = default;
ClientMessage& ClientMessage::operator=(ClientMessage&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
ClientMessage::~ClientMessage() = default;
bool operator==(const ClientMessage& a, const ClientMessage& b) {
  return static_cast<const ClientMessage::Variant&>(a) == static_cast<const ClientMessage::Variant&>(b);
}

SchedulerQueryResponse::SchedulerQueryResponse() = default;
SchedulerQueryResponse::SchedulerQueryResponse(const SchedulerQueryResponse&) = default;
SchedulerQueryResponse::SchedulerQueryResponse(SchedulerQueryResponse&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
SchedulerQueryResponse& SchedulerQueryResponse::operator=(const SchedulerQueryResponse&) = default;
SchedulerQueryResponse& SchedulerQueryResponse::operator=(SchedulerQueryResponse&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
SchedulerQueryResponse::~SchedulerQueryResponse() = default;
bool operator==(const SchedulerQueryResponse& a, const SchedulerQueryResponse& b) {
  return static_cast<const SchedulerQueryResponse::Variant&>(a) == static_cast<const SchedulerQueryResponse::Variant&>(b);
}

Message::Message() = default;
Message::Message(const Message&) = default;
Message::Message(Message&&) noexcept(std::is_nothrow_move_constructible_v<Variant>) = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept(std::is_nothrow_move_assignable_v<Variant>) = default;
Message::~Message() = default;
bool operator==(const Message& a, const Message& b) {
  return static_cast<const Message::Variant&>(a) == static_cast<const Message::Variant&>(b);
}

Message Message::to_scheduler(SchedulerMessage msg) { return ToScheduler{std::move(msg)}; }
// The recipient's key and the message are taken by value and moved into the envelope, so a caller
// that passes temporaries or moved objects pays for no deep copy here.
Message Message::to_worker(TaskKey worker, WorkerMessage msg) { return ToWorker{std::move(worker), std::move(msg)}; }
Message Message::to_client(TaskKey client, ClientMessage msg) { return ToClient{std::move(client), std::move(msg)}; }
Message Message::query_response(SchedulerQueryResponse msg) { return QueryResponse{std::move(msg)}; }

namespace {

// Visits the held alternative and returns the static kName of its RecordFields, so the result does
// not depend on the message staying alive. A variant left valueless by an exception would make
// std::visit throw, which ends the process because this function is noexcept.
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
// Names the envelope, not the message inside it; for the latter, call name() on the inner message.
std::string_view Message::name() const noexcept { return alternative_name(*this); }

std::string debug_text(const Message& r) { return debug_form::text(r); }
// Adds to the end of `out`, so a caller can build a longer line in one string without a temporary
// for each part.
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
// The text is completed before it reaches the stream, so a field width set on the stream pads the
// message as a whole.
std::ostream& operator<<(std::ostream& os, const Message& m) { return os << debug_text(m); }

namespace {

// Start value and multiplier of 64-bit FNV-1a. Changing either changes the fingerprints, so values
// computed with the old constants would no longer match.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Continues the running hash `h` with one key, its length first. The length keeps key boundaries
// apart: without it, the lists "ab", "c" and "a", "bc" would both feed just a, b, c and collide.
uint64_t fnv_key(uint64_t h, std::string_view key) noexcept {
  uint64_t len = key.size();
  for (int i = 0; i < 8; ++i) {
    // Shifts take the length out lowest byte first, always as eight bytes, so the hash does not
    // depend on the machine's byte order or the width of size_t.
    h ^= (len >> (8 * i)) & 0xff;
    h *= kFnvPrime;
  }
  for (char c : key) {
    // Where char is signed, a byte such as 0xE9 would be sign-extended and flip the upper 56 bits
    // as well; the cast keeps the result the same on each platform.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace

// Returns the number of keys and a hash chained through them in order, so reordering the keys
// generally changes the hash, and duplicates count. An empty list gives zero and kFnvOffset; a
// list with one empty key gives one and a different hash, as its eight zero length bytes still
// multiply.
OutputKeyFingerprint output_key_fingerprint(std::span<const TaskKey> keys) noexcept {
  uint64_t h = kFnvOffset;
  for (const auto& k : keys) h = fnv_key(h, k.view());
  return {keys.size(), h};
}

// Must hash exactly like the TaskKey overload, so that a list yields the same fingerprint whether
// it is held as keys or as views; change both together.
OutputKeyFingerprint output_key_fingerprint(std::span<const std::string_view> keys) noexcept {
  uint64_t h = kFnvOffset;
  for (auto k : keys) h = fnv_key(h, k);
  return {keys.size(), h};
}

}  // namespace velmor_core
