/*
 * Turns a flood of refusals into a bounded number of lines. note_refusal_at raises the kind's
 * total without a lock, then decides under one lock whether the pair is due a line and whether the
 * current minute has room, and writes once the lock is released. peer_event_due_at applies the
 * same two limits to log events, with a table and window of its own, and leaves the writing to its
 * caller. refusal_of_receive_error turns a failed receive into a kind that can be passed to
 * note_refusal.
 */
#include "comm/refusals.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/settings.hpp"
#include "base/text.hpp"
#include "comm/server.hpp"

namespace velmor_comm {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view what;
};

// Indexed by the enum's value, so the entries must stand in RefusalKind's order; a new kind needs
// its entry here and a higher kRefusalKinds.
constexpr std::array<KindInfo, kRefusalKinds> kKinds{{
    {"over-unregistered-cap", "closed to make room for a newer connection: too many connections awaiting "
                              "registration (VELMOR_MAX_UNREGISTERED_CONNECTIONS)"},
    {"handshake-failed", "TLS or WebSocket handshake refused or timed out"},
    {"registration-timeout", "sent no registration in time (VELMOR_REGISTRATION_TIMEOUT)"},
    {"not-a-registration", "first message was not a registration"},
    {"undecodable-frame", "sent bytes that do not decode"},
    {"frame-over-limit", "announced a frame larger than allowed before registration"},
    {"stalled-frame", "left a frame unfinished for too long"},
    {"zero-thread-worker", "worker registered with 0 threads"},
    {"identity-taken", "registered under an identity whose connection is still open"},
    {"role-violation", "sent a message its role may not send"},
    {"forged-sender", "sent a message naming another sender"},
    {"over-unregistered-bytes", "frame refused: peers awaiting registration hold what they may together "
                                "(VELMOR_UNREGISTERED_BYTES_LIMIT)"},
}};

constexpr auto kLineInterval = std::chrono::minutes(1);
// Pairs remembered at once; beyond it the pairs without a line in the last minute are
// forgotten, and if none is, further peers share one entry.
constexpr std::size_t kMaxPairs = 4096;

std::array<std::atomic<std::uint64_t>, kRefusalKinds> g_totals{};

struct PairState {
  std::chrono::steady_clock::time_point last_line;
  std::uint64_t since_line = 0;
  std::uint64_t total = 0;
};

struct Lines {
  std::mutex mu;
  std::unordered_map<std::string, PairState> pairs;  // key: kind byte + peer
  // The overall bound: lines written in the minute that began at window_start, and the lines
  // left out since.
  std::chrono::steady_clock::time_point window_start;
  // Zero also means that no window is open, so the next line starts one whatever window_start
  // holds.
  std::size_t window_lines = 0;
  std::uint64_t left_out_lines = 0;
};

Lines& lines() {
  static Lines l;
  return l;
}

// When each kind of log event about each source was last written, and the overall bound.
struct Events {
  std::mutex mu;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;  // key: kind, NUL, source
  std::chrono::steady_clock::time_point window_start;
  std::size_t window_events = 0;
};

Events& events() {
  static Events e;
  return e;
}

}  // namespace

std::string_view refusal_name(RefusalKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::uint64_t refusal_total(RefusalKind kind) {
  return g_totals[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

bool note_refusal(RefusalKind kind, std::string_view peer) {
  return note_refusal_at(kind, peer, std::chrono::steady_clock::now());
}

// Refusals of one pair at 0, 10, 20 and 70 seconds write two lines while the overall bound has
// room: count=1 total=1 at once, then count=3 total=4 at 70.
bool note_refusal_at(RefusalKind kind, std::string_view peer, std::chrono::steady_clock::time_point now) {
  const auto k = static_cast<std::size_t>(kind);
  g_totals[k].fetch_add(1, std::memory_order_relaxed);
  const std::string shown_peer = peer.empty() ? std::string("in-process") : velmor_base::escape_line_cut(peer, 256);
  std::string key(1, static_cast<char>(k));
  key += shown_peer;

  std::string summary, line;
  {
    Lines& l = lines();
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.pairs.size() >= kMaxPairs && !l.pairs.contains(key)) {
      std::erase_if(l.pairs, [&](const auto& p) { return now - p.second.last_line >= kLineInterval; });
      if (l.pairs.size() >= kMaxPairs) key.resize(1);  // the shared entry of this kind
    }
    auto [it, fresh] = l.pairs.try_emplace(key);
    PairState& st = it->second;
    ++st.since_line;
    ++st.total;
    // A new pair's last_line is only the default value, so fresh has to bypass the interval test.
    if (!fresh && now - st.last_line < kLineInterval) return false;
    if (l.window_lines == 0 || now - l.window_start >= kLineInterval) {
      if (l.left_out_lines != 0)
        summary = fmt::format("VELMOR_REFUSED lines-left-out count={}: refusal lines left out over the last minute "
                              "(at most {} a minute); their peers' counts carry over to their next lines",
                              l.left_out_lines, kMaxRefusalLinesPerMinute);
      l.window_start = now;
      // The summary takes one of the window's 100 lines, leaving 99 for pairs.
      l.window_lines = summary.empty() ? 0 : 1;
      l.left_out_lines = 0;
    }
    if (l.window_lines >= kMaxRefusalLinesPerMinute) {
      // The pair keeps its count for the line it gets once the bound allows.
      ++l.left_out_lines;
      // Marked as if a line had been written: the pair's further refusals within the next minute
      // return earlier, so left_out_lines counts lines, not refusals.
      st.last_line = now;
      return false;
    }
    ++l.window_lines;
    st.last_line = now;
    line = fmt::format("VELMOR_REFUSED {} peer={} count={} total={}: {}", kKinds[k].name,
                       key.size() == 1 ? std::string("other") : shown_peer, st.since_line, st.total, kKinds[k].what);
    st.since_line = 0;
  }
  // Written after the lock is released, so a slow standard error does not keep other threads from
  // counting their refusals.
  if (!summary.empty()) velmor_base::settings::write_stderr(summary);
  velmor_base::settings::write_stderr(line);
  return true;
}

bool peer_event_due(std::string_view what, std::string_view peer) {
  return peer_event_due_at(what, peer, std::chrono::steady_clock::now());
}

// A true result also takes one of the window's places, so ask once per event. A single colon marks
// a port, as in host:80; a bare IPv6 address has several and stays whole. peer_source then folds
// IPv6 addresses into their /64.
bool peer_event_due_at(std::string_view what, std::string_view peer, std::chrono::steady_clock::time_point now) {
  // "host:port" and "[v6]:port" count as their host's source.
  if (auto colon = peer.rfind(':'); colon != std::string_view::npos && peer.find(':') == colon) {
    peer = peer.substr(0, colon);
  } else if (peer.starts_with('[')) {
    peer = peer.substr(1, peer.find(']') - 1);
  }
  std::string key(what);
  // The NUL keeps "ab" with "c" apart from "a" with "bc".
  key += '\0';
  key += peer_source(peer);
  Events& e = events();
  std::lock_guard<std::mutex> lock(e.mu);
  if (e.last.size() >= kMaxPairs && !e.last.contains(key))
    std::erase_if(e.last, [&](const auto& p) { return now - p.second >= kLineInterval; });
  if (auto it = e.last.find(key); it != e.last.end() && now - it->second < kLineInterval) return false;
  if (e.window_events == 0 || now - e.window_start >= kLineInterval) {
    e.window_start = now;
    e.window_events = 0;
  }
  // There is no shared entry here: a full table turns the event down, which holds e.last to 4096
  // entries.
  if (e.window_events >= kMaxRefusalLinesPerMinute || e.last.size() >= kMaxPairs) return false;
  ++e.window_events;
  // Set only for a granted event, so a source turned down by the overall bound may get through on
  // a later call.
  e.last[key] = now;
  return true;
}

void reset_refusal_lines_for_tests() {
  {
    Lines& l = lines();
    std::lock_guard<std::mutex> lock(l.mu);
    l.pairs.clear();
    l.window_lines = 0;
    l.left_out_lines = 0;
  }
  Events& e = events();
  std::lock_guard<std::mutex> lock(e.mu);
  e.last.clear();
  e.window_events = 0;
}

// Writes kind only when it returns true. The text tests come before the error's own kind, so a
// serialization error whose text names a stall is filed as a stalled frame. They depend on the
// wording of those errors: changing it changes the result here.
bool refusal_of_receive_error(const CommError& e, RefusalKind& kind) {
  if (e.kind == CommError::Kind::ChannelClosed) return false;
  // The reader names these refusals in its error text.
  const std::string t = velmor_base::ascii_lower(e.text);
  // Tested first because this text also contains "registration" and would pass for a frame over
  // the limit if it mentioned a limit.
  if (t.find("awaiting registration would hold") != std::string::npos) {
    kind = RefusalKind::OverUnregisteredBytes;
    return true;
  }
  if (t.find("registration") != std::string::npos &&
      (t.find("limit") != std::string::npos || t.find("larger") != std::string::npos ||
       t.find("exceed") != std::string::npos)) {
    kind = RefusalKind::FrameOverLimit;
    return true;
  }
  if (t.find("stall") != std::string::npos || t.find("in the middle of a frame") != std::string::npos) {
    kind = RefusalKind::StalledFrame;
    return true;
  }
  if (e.kind == CommError::Kind::Serialization) {
    kind = RefusalKind::UndecodableFrame;
    return true;
  }
  return false;
}

}  // namespace velmor_comm
