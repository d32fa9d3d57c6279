// Every message variant, written byte by byte from the wire layout (little-endian fixed widths,
// u64 lengths and counts, u8 presence tags, u32 variant indexes, records inline), decoded and
// encoded again. A field added, dropped, moved or retyped anywhere in the message set changes
// these bytes, and a peer built to the same layout could no longer talk to us.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/messages.hpp"

namespace wire_bytes_test {

// A small writer of the wire's primitive forms. Kept apart from the codec on purpose.
struct W {
  // Each writer appends here and returns the object itself, so a message is written as one chain
  // in field order; the case lists then copy the finished bytes out.
  std::vector<uint8_t> b;

  // Writes the low byte first: le(0x0102, 4) gives 02 01 00 00. The width must not exceed 8, as a
  // shift by 64 or more bits is undefined.
  W& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  W& u8(uint8_t v) { return le(v, 1); }
  W& boolean(bool v) { return u8(v ? 1 : 0); }
  W& u32(uint32_t v) { return le(v, 4); }
  // Passing through the unsigned type of the same width keeps the two's complement bits: -1
  // becomes four FF bytes.
  W& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  W& u64(uint64_t v) { return le(v, 8); }
  W& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  // Writes the bit pattern of the double, not its value converted to an integer.
  W& f64(double v) { return le(std::bit_cast<uint64_t>(v), 8); }
  W& variant(uint32_t i) { return u32(i); }
  // The length counts bytes and no terminator follows: "k" takes nine bytes, 01, seven times 00,
  // then 6B.
  W& text(std::string_view s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Same form on the wire as text; the separate name keeps the kind of field visible in the cases.
  W& bytes(std::string_view s) { return text(s); }
  W& count(uint64_t n) { return u64(n); }
  // One zero byte and nothing after it. After present() the value itself must follow, or each
  // later field would be read from the wrong place.
  W& absent() { return u8(0); }
  W& present() { return u8(1); }
  // An empty list is just its count, eight zero bytes.
  W& texts(std::initializer_list<std::string_view> ks) {
    count(ks.size());
    for (auto k : ks) text(k);
    return *this;
  }
  // Twelve bytes without padding, as the pair is written field by field.
  W& priority(int64_t a, int32_t b2) { return i64(a).i32(b2); }
  // Two neighbouring ids, trace(9) giving 9 and 10, so that swapping them would change the bytes.
  W& trace(uint64_t t) { return u64(t).u64(t + 1); }
  // The header, then the number of buffers, then each buffer with its own length; both header and
  // list may be empty.
  W& value(std::string_view header, std::initializer_list<std::string_view> buffers) {
    bytes(header);
    count(buffers.size());
    for (auto x : buffers) bytes(x);
    return *this;
  }
  // The stop time is the start plus 5, so the two times cannot be confused.
  W& startstop(uint32_t action, uint64_t start) { return variant(action).u64(start).u64(start + 5); }
  // Fifteen counters in a row with rising values, so each place has its own number.
  W& codecs(uint64_t base) {
    for (int i = 0; i < 15; ++i) u64(base + i);
    return *this;
  }
  // Writes 31 fields of 8 bytes. With base 100 they are 0.5, 100 to 107, 1.25, 110 to 115, then
  // the codecs 120 to 134; the gaps between the groups show where one ends. The heartbeat case
  // looks for 0.5, 100, 1.25 and 115 by field name.
  W& transfer_prefix(uint64_t base) {
    f64(0.5);
    for (int i = 0; i < 8; ++i) u64(base + i);
    f64(1.25);
    for (int i = 0; i < 6; ++i) u64(base + 10 + i);
    return codecs(base + 20);
  }
  // With base 500 this gives 500 to 510 and then the codecs 520 to 534, so the last figure before
  // the codecs must show as 510.
  W& spill_prefix(uint64_t base) {
    for (int i = 0; i < 11; ++i) u64(base + i);
    return codecs(base + 20);
  }
  // The flag switches the optional worker list before the trace ids. Both shapes are needed, since
  // a wrongly handled tag shifts what follows it.
  W& task_spec(std::string_view key, bool restricted) {
    text(key).bytes("run-spec").texts({"dep-1", "dep-2"}).priority(-3, 7).i64(4096).u32(2);
    if (restricted) present().texts({"tcp://w1"});
    else absent();
    return trace(9);
  }
  // The size at the end is negative, which shows that the field is signed and travels unchanged.
  W& compute_task_spec(std::string_view key) {
    return text(key).priority(5, -1).bytes("blob").texts({"x-0"}).trace(11).texts({"x-0", "y-1"}).i64(-2);
  }
  // The two timed actions use indexes 0 and 4, which must show as Compute and Erred in the debug
  // form.
  W& task_finished_spec(std::string_view key) {
    text(key).i64(800).trace(13).u64(140000);
    count(2).startstop(0, 100).startstop(4, 200);
    return texts({"in-1"});
  }
  // The source is a variant: index 1 carries the worker's address, index 0 has nothing after it.
  W& log_entry(uint32_t level, bool from_worker) {
    u64(1700000000000000000).variant(level).text("spill").text("Spill failed: disk full");
    if (from_worker) variant(1).text("tcp://w1");
    else variant(0);
    return *this;
  }
  // The optional count sits between the times and the keys, so both settings of the flag are
  // needed to check that the keys are still found.
  W& span(bool with_count) {
    u64(1).u64(2).u64(3).text("client.gather").u64(4).u64(5);
    if (with_count) present().u64(6);
    else absent();
    texts({"k1", "k2"});
    return count(1).text("codec").text("lz4");
  }
  // Five text lists stand side by side, and their lengths and contents differ, the second being
  // empty, so that a changed order changes the bytes. The optional address comes after them.
  W& task_row(bool processing) {
    text("t-1").text("Processing").texts({"client-1"}).texts({}).texts({"t-2"}).texts({"t-0"}).texts({"t-2", "t-3"});
    if (processing) present().text("tcp://w1");
    else absent();
    return i64(64).i64(0);
  }
  // The fractions 37.5 and 0.25 are exact in binary, so the debug form shows them without rounding
  // digits.
  W& worker_row() {
    text("tcp://w1").texts({"t-1"}).texts({"t-0", "t-9"}).u64(4).f64(37.5).u64(1 << 30).u64(1 << 20);
    return u64(7).u64(2).u64(4096).u64(1).f64(0.25);
  }
  // Fields 1 to 78 of the heartbeat record, in order: every number is its field's position
  // (plus a half for the floats), so a field read at another position shows another number.
  W& worker_metrics() {
    // One letter for each of the fields 1 to 72, u for u64, f for f64 and b for bool; the compiler
    // joins the pieces into one string. A field added to the record needs its letter at the same
    // position here and a new length in the check below, which subtracts the terminating zero.
    static const char kKinds[] =
        "ufuuufuuu"   // 1-9: timestamp .. exec_call_ns
        "ffffuuuuff"  // 10-19: bandwidths and network totals
        "ffffuuuuuuuuuu"  // 20-33: disk and spill
        "uuuuuuuuuubub"   // 34-46: transfers and task counts, paused, deferrals, active_io
        "uuuuuuuu"        // 47-54: in-flight memory
        "uuuuuuuu"        // 55-62: host memory and allocator
        "uuuuuuuuuu";     // 63-72: transfer totals and clear_generation
    static_assert(sizeof(kKinds) - 1 == 72);
    for (int i = 0; i < 72; ++i) {
      // The loop counts from 0 and the fields from 1. At i = 1 the letter is f, so 2.5 is written,
      // and the heartbeat case expects cpu_percent: 2.5.
      const uint64_t n = static_cast<uint64_t>(i + 1);
      switch (kKinds[i]) {
        case 'u': u64(n); break;
        case 'f': f64(static_cast<double>(n) + 0.5); break;
        // A bool cannot carry its position, so fields 44 and 46 are simply true, with the number
        // 45 between them.
        case 'b': boolean(true); break;
      }
    }
    // Fields 73 to 77 are maps with one entry each. The bases 100 to 500 tell them apart, and the
    // second and fourth have two texts as their key instead of one.
    count(1).text("inc").transfer_prefix(100);                       // 73
    count(1).text("inc").text("add").transfer_prefix(200);           // 74
    count(1).text("inc-g").transfer_prefix(300);                     // 75
    count(1).text("inc-g").text("add-g").transfer_prefix(400);       // 76
    count(1).text("inc").spill_prefix(500);                          // 77
    return u64(78);                                                  // 78
  }
};

// Starts a message: the envelope's index, then the index of the variant inside it. The caller
// appends the fields.
W to_scheduler(uint32_t v) { return W{}.variant(0).variant(v); }
// This envelope has a field of its own, the address, which stands between the two indexes. The
// client envelope does the same with the client's id.
W to_worker(uint32_t v) { return W{}.variant(1).text("tcp://w1").variant(v); }
W to_client(uint32_t v) { return W{}.variant(2).text("client-1").variant(v); }
// No address here: the inner index follows the envelope's directly.
W query_response(uint32_t v) { return W{}.variant(3).variant(v); }

// One message as expected on the wire, together with what its decoded form must show.
struct Case {
  std::string name;  // the variant's name, which its debug form shows
  std::vector<uint8_t> bytes;
  std::vector<std::string> fragments = {};  // pieces of the debug form that must appear, in order
};

// The cases stand in the order of their variant indexes, 0 to 25, so a new variant goes at the
// place its index gives it.
std::vector<Case> scheduler_cases() {
  std::vector<Case> c;
  {
    W w = to_scheduler(0);
    // One task with a worker restriction and one without, so the second is found only if the
    // optional list of the first was read to its exact end.
    w.count(2).task_spec("a-1", true).task_spec("b-2", false);
    w.texts({"a-1", "b-2"}).text("client-1").present().text("grp").present().text("meta").absent();
    c.push_back({"UpdateGraph", w.b, {"priority: (-3, 7)", "expected_nbytes: 4096", "retries: 2"}});
  }
  c.push_back({"SubmitExpression", to_scheduler(1).bytes("\x80\x05" "pickle").u64(3).u64(0xcbf29ce484222325).u64(77).text("client-1").b,
               {"count: 3", "submission_id: 77"}});
  {
    W w = to_scheduler(2);
    // The second buffer is empty: it still counts as one of the two and has a length of its own.
    w.count(1).text("s-1").value("hdr", {"buf-a", ""}).i64(5).text("client-1").present().texts({"tcp://w1", "tcp://w2"});
    c.push_back({"ScatterData", w.b, {"nbytes: 5"}});
  }
  c.push_back({"Restart", to_scheduler(3).text("client-1").u64(42).b, {"request_id: 42"}});
  c.push_back({"StateCleared", to_scheduler(4).text("tcp://w1").u64(3).u64(8).b, {"data_count: 3", "spilled_count: 8"}});
  {
    W w = to_scheduler(5);
    // A size of -1 must come back as -1, and action index 2 must show as Transfer.
    w.text("t-1").text("tcp://w1").i64(-1).trace(21).u64(99).count(1).startstop(2, 10).texts({"r-1"});
    c.push_back({"TaskFinished", w.b, {"nbytes: -1", "thread_id: 99", "Transfer"}});
  }
  {
    W w = to_scheduler(6);
    w.text("tcp://w1").count(2).task_finished_spec("t-1").task_finished_spec("t-2");
    c.push_back({"TasksFinished", w.b, {"nbytes: 800", "thread_id: 140000", "Compute", "Erred"}});
  }
  c.push_back({"ClientDesires", to_scheduler(7).texts({"k"}).text("client-1").b});
  c.push_back({"DataForClient", to_scheduler(8).text("k").value("h", {"b1"}).text("client-1").b});
  {
    W w = to_scheduler(9);
    // The first record has no buffers and the second an empty header, so zero lengths occur in the
    // middle of the message and not just at its end.
    w.count(2).text("k1").value("h1", {}).text("client-1").trace(31).text("k2").value("", {"x"}).text("client-2").trace(33);
    c.push_back({"DataForClients", w.b});
  }
  // The literal is split because a hex escape takes in all hex digits after it: written together,
  // the e of "exc" would become part of the \x05 escape.
  c.push_back({"TaskErred", to_scheduler(10).text("t-1").text("tcp://w1").bytes("\x80\x05" "exc").text("Traceback ...").b});
  {
    W w = to_scheduler(11);
    // The ull suffix is needed because 8 << 30 does not fit an int. Of the three optional fields
    // the middle one is absent, so the third is found only if that tag takes exactly one byte.
    w.text("tcp://127.0.0.1:4000").u64(4).u64(8ull << 30).present().u64(4ull << 30).absent().present().text("{\"x\":1}");
    c.push_back({"RegisterWorker", w.b, {"nthreads: 4", "memory_bytes: 8589934592", "memory_limit: Some(4294967296)"}});
  }
  c.push_back({"RegisterClient", to_scheduler(12).text("client-1").b});
  c.push_back({"ClientReleasesKeys", to_scheduler(13).texts({"a", "b"}).text("client-1").b});
  c.push_back({"CloseWorker", to_scheduler(14).text("tcp://w1").text("scale down").b});
  c.push_back({"QueryTaskState", to_scheduler(15).text("k").u64(6).b});
  c.push_back({"QueryAllTaskStates", to_scheduler(16).u64(7).b});
  c.push_back({"QueryDumpState", to_scheduler(17).u64(8).b});
  // The two flags differ, so exchanging them would show.
  c.push_back({"QuerySchedulerState", to_scheduler(18).u64(9).texts({"k"}).boolean(true).boolean(false).b,
               {"include_tasks: true", "include_workers: false"}});
  c.push_back({"PeerDisconnected", to_scheduler(19).text("tcp://w1").text("io error: early eof").b});
  {
    W w = to_scheduler(20);
    // Level indexes 4 and 2 must show as Error and Info, and the two entries cover both kinds of
    // source.
    w.u64(10).text("tcp://w1").count(2).log_entry(4, true).log_entry(2, false).u64(250);
    c.push_back({"LogsResponse", w.b, {"Error", "Info", "total_in_buffer: 250"}});
  }
  {
    W w = to_scheduler(21);
    w.u64(11).text("tcp://w1").count(2).span(true).span(false).u64(12);
    c.push_back({"SpansResponse", w.b, {"count: Some(6)", "count: None", "total_in_buffer: 12"}});
  }
  c.push_back({"DataReceived", to_scheduler(22).texts({"k"}).text("client:client-1").text("tcp://w2").b});
  c.push_back({"TransferFailed", to_scheduler(23).texts({"k"}).text("tcp://w1").text("tcp://w2").text("data not found on source worker").b});
  // The pieces are searched in this order, so they check the positions of the fields as well as
  // their values: each number is the field's place in the record, apart from the two flags and the
  // map entries.
  c.push_back({"Heartbeat", to_scheduler(24).text("tcp://w1").worker_metrics().b,
               {"timestamp_ns: 1", "cpu_percent: 2.5", "gil_wait_pct: 6.5", "exec_call_ns: 9", "send_bandwidth: 10.5",
                "cumulative_net_send_bytes: 14", "logical_recv_bandwidth: 19.5", "spill_bandwidth: 20.5",
                "device_read_bandwidth: 23.5", "spilled_count: 24", "unspill_compressed_bytes: 33", "bytes_sent: 34",
                "waiting_count: 43", "paused: true", "admission_deferrals: 45", "active_io: true",
                "inbound_in_flight_bytes: 47", "transient_memory_bytes: 54", "cgroup_current_bytes: 55",
                "allocator_releasable_top_bytes: 62", "keys_sent: 63", "decompress_ns: 71", "clear_generation: 72",
                "send_msgs: 0.5", "send_keys: 100", "recv_msgs: 1.25", "recv_deserialize_ns: 115", "\"add\"",
                "spill_keys: 500", "unspill_deserialize_ns: 510", "error_log_count: 78"}});
  {
    W w = to_scheduler(25);
    w.text("client-1").count(1).span(true);
    // The first event has a key and one pair of metadata; the second has neither, which leaves an
    // absent tag directly before a zero count.
    w.count(2).text("phase").present().text("k").count(1).text("a").text("b").text("note").absent().count(0);
    w.count(1).u64(5).f64(12.5).u64(1 << 20);
    c.push_back({"ClientTelemetry", w.b, {"kind: \"phase\"", "cpu_percent: 12.5", "memory_bytes: 1048576"}});
  }
  return c;
}

std::vector<Case> worker_cases() {
  std::vector<Case> c;
  c.push_back({"ComputeTask", to_worker(0).compute_task_spec("x-1").b, {"priority: (5, -1)", "expected_nbytes: -2"}});
  c.push_back({"ComputeTasks", to_worker(1).count(2).compute_task_spec("x-1").compute_task_spec("x-2").b});
  c.push_back({"CancelCompute", to_worker(2).text("x-1").b});
  c.push_back({"FreeKeys", to_worker(3).texts({"a"}).b});
  c.push_back({"GetData", to_worker(4).texts({"a", "b"}).text("client-1").b});
  c.push_back({"Close", to_worker(5).text("").b});
  c.push_back({"ClearState", to_worker(6).u64(3).b, {"metrics_epoch: 3"}});
  // Four text lists follow each other, and the last is empty. The address after them is read
  // correctly only if its zero count was consumed.
  c.push_back({"SendData", to_worker(7).texts({"a", "b"}).texts({"inc"}).texts({"g"}).texts({}).text("tcp://w2").u64(4).b,
               {"metrics_epoch: 4"}});
  {
    W w = to_worker(8);
    // The second value has neither header nor buffers, so it is just two zero words followed by
    // its size of 0.
    w.count(2).text("a").value("h", {"1234"}).i64(4).text("b").value("", {}).i64(0);
    w.texts({"inc"}).texts({}).texts({"g", "h"}).text("tcp://w2").u64(100).u64(200).u64(5);
    c.push_back({"ReceiveData", w.b, {"send_start_ns: 100", "write_start_ns: 200", "metrics_epoch: 5"}});
  }
  // The level is an optional single byte here, unlike the four-byte level index in a log entry.
  c.push_back({"QueryLogs", to_worker(9).u64(5).present().u8(2).present().text("spill").absent().u64(10).b,
               {"min_level: Some(2)", "limit: 10"}});
  {
    W w = to_worker(10);
    // Seven optional fields in a row, with the absent ones scattered among texts and numbers, so a
    // tag read one place off would not fit what follows it.
    w.u64(6).present().text("worker.").absent().present().text("k").present().u64(1).absent().present().u64(50).absent();
    c.push_back({"QuerySpans", w.b, {"start_ns: Some(1)", "limit: Some(50)"}});
  }
  return c;
}

std::vector<Case> client_cases() {
  std::vector<Case> c;
  c.push_back({"KeyInMemory", to_client(0).text("k").b});
  c.push_back({"KeysInMemory", to_client(1).texts({"k", "l"}).b});
  c.push_back({"TaskErred", to_client(2).text("k").bytes("\x80\x05" "boom").b});
  c.push_back({"TaskResult", to_client(3).text("k").value("hdr", {"a", "bc"}).b});
  c.push_back({"TaskResults", to_client(4).count(2).text("k").value("h", {}).text("l").value("", {"z"}).b});
  c.push_back({"SubmissionIngested", to_client(5).u64(12).b});
  c.push_back({"RestartComplete", to_client(6).u64(13).b});
  // Has no fields, so the message ends with its index; the name check in the test treats it
  // separately for that reason.
  c.push_back({"ClusterRestarted", to_client(7).b});
  c.push_back({"SubmissionFailed", to_client(8).u64(7).bytes("no").boolean(true).b, {"fallback: true"}});
  return c;
}

std::vector<Case> query_cases() {
  std::vector<Case> c;
  c.push_back({"TaskState", query_response(0).u64(1).text("k").present().text("Memory").b});
  c.push_back({"AllTaskStates", query_response(1).u64(2).count(2).text("k").text("Memory").text("l").text("Erred").b});
  c.push_back({"DumpState", query_response(2).u64(3).text("=== Scheduler State ===\n").b});
  {
    W w = query_response(3);
    // One row with a processing worker and one without; the single worker row and three totals
    // follow.
    w.u64(4).count(2).task_row(true).task_row(false).count(1).worker_row().u64(1).u64(4).u64(1 << 30);
    c.push_back({"SchedulerState", w.b,
                 {"processing_on: Some(\"tcp://w1\")", "processing_on: None", "nthreads: 4", "cpu_percent: 37.5",
                  "last_seen_secs: 0.25", "n_workers: 1", "total_threads: 4", "total_memory: 1073741824"}});
  }
  return c;
}

TEST(WireBytes, EveryVariantDecodesAndEncodesToTheSameBytes) {
  std::vector<std::vector<Case>> families = {scheduler_cases(), worker_cases(), client_cases(), query_cases()};
  // Runs parallel to the families, as does the list of envelope names below. A new variant needs
  // its case and a higher number here; the sum is also the 50 checked at the end.
  const size_t sizes[] = {26, 11, 9, 4};
  std::set<std::string> seen;
  for (size_t f = 0; f < families.size(); ++f) {
    ASSERT_EQ(families[f].size(), sizes[f]) << "family " << f;
    for (size_t v = 0; v < families[f].size(); ++v) {
      const Case& c = families[f][v];
      SCOPED_TRACE(c.name);
      auto decoded = velmor_core::decode_message(c.bytes);
      // Stops the test before a failed result is dereferenced.
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      const std::string debug = velmor_core::debug_text(*decoded);
      // The variant's name follows its envelope's: the index chose this variant, not a neighbour.
      static const char* const kEnvelopes[] = {"ToScheduler(", "ToWorker {", "ToClient {", "QueryResponse("};
      EXPECT_TRUE(debug.starts_with(kEnvelopes[f])) << debug;
      // The brace after the name matters: without it, ComputeTask would also be found in the debug
      // form of ComputeTasks.
      EXPECT_NE(debug.find(c.name + (c.name == "ClusterRestarted" ? "" : " {")), std::string::npos) << debug;
      size_t at = 0;
      for (const auto& piece : c.fragments) {
        const size_t found = debug.find(piece, at);
        EXPECT_NE(found, std::string::npos) << piece << " in " << debug;
        // The next piece has to start after this one. If a piece is missing the position stays
        // where it was, so the remaining ones are still checked and reported.
        if (found != std::string::npos) at = found + piece.size();
      }
      // Encodes the decoded object, so a field that was read but not kept, or written in another
      // form, shows up as different bytes.
      EXPECT_EQ(velmor_core::encode_message(*decoded), c.bytes);
      // One byte short of the whole never decodes: every byte belongs to the message.
      std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.end() - 1);
      EXPECT_FALSE(velmor_core::decode_message(cut).ok());
      // The family number is part of the entry because TaskErred occurs both for the scheduler and
      // for clients; by name alone the set would hold 49.
      seen.insert(std::to_string(f) + c.name);
    }
  }
  // 50 inner variants under the 4 envelope variants: all 54 forms.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace wire_bytes_test
