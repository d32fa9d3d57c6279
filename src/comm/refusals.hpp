// Refused and timed-out peers, made visible: every refusal is counted by kind, and one line
// per kind and peer goes straight to standard error, whatever the log filter, at most once
// a minute, so that an operator sees an attack or a misconfigured peer without turning on
// debug logging.
//
//   VELMOR_REFUSED registration-timeout peer=127.0.0.1 count=3 total=12: sent no registration in time
//
// `count` is the number of refusals of that kind from that peer since its previous line (the
// first refusal writes at once), `total` since the process started. Over all kinds and peers at
// most kMaxRefusalLinesPerMinute lines are written a minute; the first line after a minute that
// left some out says how many:
//
//   VELMOR_REFUSED lines-left-out count=3987: ...
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "comm/comm_error.hpp"

namespace velmor_comm {

enum class RefusalKind : std::uint8_t {
  OverUnregisteredCap,   // displaced by a newer connection: more awaiting registration than allowed
  HandshakeFailed,       // TLS or WebSocket handshake refused or timed out
  RegistrationTimeout,   // no registration before the deadline
  NotARegistration,      // the first message was something else
  UndecodableFrame,      // bytes that do not decode as a frame or message
  FrameOverLimit,        // a frame larger than allowed before registration
  StalledFrame,          // a frame left unfinished for too long
  ZeroThreadWorker,      // a worker registering without threads
  IdentityTaken,         // a registration under an identity whose connection is open
  RoleViolation,         // a message of the other role's kinds
  ForgedSender,          // a message naming another sender, or a forged disconnect notice
  OverUnregisteredBytes, // a frame while unregistered peers already hold what they may together
};
inline constexpr std::size_t kRefusalKinds = 12;
inline constexpr std::size_t kMaxRefusalLinesPerMinute = 100;

// "registration-timeout" and so on: the word the line carries.
std::string_view refusal_name(RefusalKind kind);

// Refusals of `kind` since the process started.
std::uint64_t refusal_total(RefusalKind kind);

// Counts one refusal of `kind` from `peer` (an address as text, already without the port;
// empty for an in-process peer) and writes its line when the pair had none in the last
// minute. True when it wrote the line: a log event about the same refusal is written then
// too, and left out otherwise, so that a flood of refused peers costs a few lines a minute
// rather than one each. Any thread.
bool note_refusal(RefusalKind kind, std::string_view peer);

// The same with the clock given, for tests.
bool note_refusal_at(RefusalKind kind, std::string_view peer, std::chrono::steady_clock::time_point now);

// Whether a log event of kind `what` about `peer` (an address, with or without its port) is
// to be written now: once a minute per kind and source, and at most kMaxRefusalLinesPerMinute
// such events a minute over all; the transports' handshake events go through it. Any thread.
bool peer_event_due(std::string_view what, std::string_view peer);
bool peer_event_due_at(std::string_view what, std::string_view peer, std::chrono::steady_clock::time_point now);

// Forgets which pairs had a line (or an event) recently, for tests (totals stay).
void reset_refusal_lines_for_tests();

// The kind of refusal a failed receive stands for, if it is one: undecodable bytes, a frame
// over the limit before registration, or a frame left stalled.
bool refusal_of_receive_error(const CommError& e, RefusalKind& kind);

}  // namespace velmor_comm
