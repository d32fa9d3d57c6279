/*
 * Turns the scheduler's event log into two reports, the story of one key and a filtered list of
 * events, and writes both as JSON. compute_story and compute_events walk the log, pick the
 * matching events and pass each to info_of, which flattens the event's variant into an EventInfo
 * of optional fields. The report's write_json later works from those copies alone, so it needs no
 * access to the scheduler state. The kind label that info_of stores also decides which details a
 * story row shows.
 */
#include "scheduler/observability/events.hpp"

#include <array>
#include <deque>
#include <utility>
#include <variant>

#include "core/scheduler/state.hpp"
#include "scheduler/json_fields.hpp"
#include "scheduler/observability/report_common.hpp"

namespace velmor_scheduler::observability {

namespace vs = velmor_core::scheduler;
namespace ev = velmor_core::scheduler::event;

namespace {

std::optional<std::string> opt_key(const std::optional<velmor_core::TaskKey>& k) {
  return k ? std::optional<std::string>(k->str()) : std::nullopt;
}

// Copies one event into a flat record. The visitor picks a branch at compile time for each payload
// type, and a payload without a branch would still compile but yield only the timestamp and kind,
// so a new event kind needs its own branch here.
EventInfo info_of(const vs::Event& e) {
  EventInfo i;
  i.timestamp_us = e.timestamp_us;
  i.kind = std::string(vs::label(e.kind));
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ev::Transition>) {
          i.key = k.key.str();
          i.from_state = std::string(state_name(k.from));
          i.to_state = std::string(state_name(k.to));
        } else if constexpr (std::is_same_v<K, ev::Placed>) {
          i.key = k.key.str();
          i.worker = k.worker.str();
          i.reason = std::string(vs::label(k.reason));
          // The locality figures exist only when the placement reason holds DataLocality. All
          // three are set together, which lets the story writer test deps_local alone.
          if (const auto* d = std::get_if<vs::DataLocality>(&k.reason)) {
            i.deps_local = d->deps_local;
            i.deps_total = d->deps_total;
            i.local_bytes = d->local_bytes;
          }
        } else if constexpr (std::is_same_v<K, ev::TransferStart>) {
          i.key = k.key.str();
          i.from_worker = k.source.str();
          i.to_worker = k.destination.str();
          i.nbytes = as_i64(k.nbytes);
          // A transfer may have no consumer; for_task then stays unset instead of becoming an
          // empty string.
          i.for_task = opt_key(k.consumer);
        } else if constexpr (std::is_same_v<K, ev::TransferComplete>) {
          i.key = k.key.str();
          i.to_worker = k.destination.str();
          i.for_task = opt_key(k.consumer);
        } else if constexpr (std::is_same_v<K, ev::TransferFailed>) {
          i.key = k.key.str();
          i.from_worker = k.source.str();
          i.to_worker = k.destination.str();
          i.reason = k.reason;
        } else if constexpr (std::is_same_v<K, ev::TaskCompleted>) {
          i.key = k.key.str();
          i.worker = k.worker.str();
          i.duration_us = k.compute_us;
          i.nbytes = as_i64(k.nbytes);
        } else if constexpr (std::is_same_v<K, ev::TaskErred> || std::is_same_v<K, ev::DataFreed>) {
          i.key = k.key.str();
          i.worker = k.worker.str();
        } else if constexpr (std::is_same_v<K, ev::DepsErred>) {
          i.key = k.key.str();
          i.cause_key = k.erred_dependency.str();
        } else if constexpr (std::is_same_v<K, ev::WorkerAdded> || std::is_same_v<K, ev::WorkerRemoved>) {
          i.worker = k.worker.str();
        } else if constexpr (std::is_same_v<K, ev::ClientEvent>) {
          i.key = opt_key(k.key);
          i.client = k.client.str();
          i.client_event_kind = k.kind;
          i.metadata = k.metadata;
        }
      },
      e.kind);
  return i;
}

// Tells whether an event concerns worker `w`, by exact address. A transfer start or failure
// matches on either end, a completed transfer on its destination only. Kinds that fall through to
// the last branch, such as Transition, DepsErred and ClientEvent, never pass a worker filter.
bool has_worker(const vs::EventKind& kind, std::string_view w) {
  return std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ev::Placed> || std::is_same_v<K, ev::TaskCompleted> ||
                      std::is_same_v<K, ev::TaskErred> || std::is_same_v<K, ev::DataFreed> ||
                      std::is_same_v<K, ev::WorkerAdded> || std::is_same_v<K, ev::WorkerRemoved>)
          return k.worker.view() == w;
        else if constexpr (std::is_same_v<K, ev::TransferStart> || std::is_same_v<K, ev::TransferFailed>)
          return k.source.view() == w || k.destination.view() == w;
        else if constexpr (std::is_same_v<K, ev::TransferComplete>)
          return k.destination.view() == w;
        else
          return false;
      },
      kind);
}

LogFigures figures(const vs::SchedulerState& s) {
  LogFigures f;
  f.total = s.events.events_total();
  f.retained = s.events.len();
  f.capacity = s.events.capacity();
  // Events dropped are those counted but no longer held: 1500 logged with 1000 retained gives 500.
  // The comparison keeps the unsigned subtraction from wrapping if the total were the smaller.
  f.dropped = f.total >= f.retained ? f.total - f.retained : 0;
  return f;
}

// The total's field name is a parameter because the two reports publish the same figure under
// different names.
void write_figures(velmor_base::JsonWriter& w, const LogFigures& f, std::string_view total_name) {
  w.key(total_name); w.u64(f.total);
  w.key("event_log_retained"); w.u64(f.retained);
  w.key("event_log_capacity"); w.u64(f.capacity);
  w.key("event_log_dropped"); w.u64(f.dropped);
}

}  // namespace

// Collects the events that involve `key`, in the order the log yields them. There is no row limit,
// so the result can be as long as the retained log; an unknown key gives an empty list, not an
// error.
StoryReport compute_story(const vs::SchedulerState& s, std::string_view key) {
  StoryReport r;
  r.timestamp_ms = timestamp_ms();
  r.key = std::string(key);
  s.events.for_each([&](const vs::Event& e) {
    if (vs::involves_key(e.kind, key)) r.events.push_back(info_of(e));
  });
  r.log = figures(s);
  return r;
}

// Filters the log in two passes over the same const state. The counts of the first pass steer the
// second, so the log must not change between them.
EventsReport compute_events(const vs::SchedulerState& s, const EventsQuery& q) {
  EventsReport r;
  r.timestamp_ms = timestamp_ms();
  // A limit of 0 is honoured: total_matching is still counted, but no rows are built.
  const uint64_t limit = q.limit ? std::min<uint64_t>(*q.limit, 2000) : 200;
  const uint64_t since = q.since_us.value_or(0);
  std::vector<std::string> kinds;
  if (q.kind) {
    std::string_view text = *q.kind;
    for (;;) {
      const auto comma = text.find(',');
      // When no comma is left, substr takes the rest of the text, so the last piece goes through
      // the same trimming and lowering before the loop ends.
      std::string piece(trim_ascii(text.substr(0, comma)));
      for (char& c : piece)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      kinds.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  // Which kinds the filter admits, by variant index, worked out once from their labels.
  std::array<bool, std::variant_size_v<vs::EventKind>> kind_ok{};
  // Without a kind filter this fill stands, and every kind passes.
  kind_ok.fill(true);
  if (q.kind) {
    auto admit = [&](const vs::EventKind& sample) {
      const std::string_view lbl = vs::label(sample);
      bool any = false;
      // A piece matches as a prefix: "transfer" admits transfer_start, transfer_complete and
      // transfer_failed. An empty piece, as left by a trailing comma, is a prefix of every label
      // and admits all kinds. Only the pieces were lowered; labels are compared as they are.
      for (const auto& k : kinds) any = any || lbl.substr(0, k.size()) == k;
      kind_ok[sample.index()] = any;
    };
    // Builds a default value of each alternative in the variant to ask for its label, so a new
    // event kind joins the filter without a change here, provided its payload can be
    // default-constructed.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (admit(vs::EventKind(std::in_place_index<I>)), ...);
    }(std::make_index_sequence<std::variant_size_v<vs::EventKind>>{});
  }
  auto matches = [&](const vs::Event& e) {
    // The bound is inclusive: an event stamped exactly `since` is kept.
    if (e.timestamp_us < since) return false;
    if (q.key && !vs::involves_key(e.kind, *q.key)) return false;
    if (!kind_ok[e.kind.index()]) return false;
    if (q.worker && !has_worker(e.kind, *q.worker)) return false;
    return true;
  };
  // Rows are built only for the newest `limit` matches: the first pass counts them, the second
  // skips the older ones.
  s.events.for_each([&](const vs::Event& e) {
    if (matches(e)) ++r.total_matching;
  });
  // With 250 matches and a limit of 200, skip is 50: the second pass passes over the 50 oldest and
  // builds rows for the rest.
  const uint64_t skip = r.total_matching > limit ? r.total_matching - limit : 0;
  uint64_t seen = 0;
  r.events.reserve(static_cast<size_t>(std::min(limit, r.total_matching)));
  s.events.for_each([&](const vs::Event& e) {
    if (!matches(e)) return;
    if (seen++ < skip) return;
    r.events.push_back(info_of(e));
  });
  // The rows were gathered in log order; reversing them puts the newest first.
  std::reverse(r.events.begin(), r.events.end());
  r.log = figures(s);
  return r;
}

// Unset fields are left out of the row. The numeric tests ask whether a value is present, so an
// nbytes of 0 is still written.
void EventInfo::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_us"); w.u64(timestamp_us);
  w.key("kind"); w.string(kind);
  put_string_if(w, "key", key);
  put_string_if(w, "worker", worker);
  put_string_if(w, "client", client);
  put_string_if(w, "client_event_kind", client_event_kind);
  put_metadata_if_any(w, metadata);
  put_string_if(w, "from_worker", from_worker);
  put_string_if(w, "to_worker", to_worker);
  if (nbytes) { w.key("nbytes"); w.i64(*nbytes); }
  if (duration_us) { w.key("duration_us"); w.u64(*duration_us); }
  put_string_if(w, "from_state", from_state);
  put_string_if(w, "to_state", to_state);
  put_string_if(w, "reason", reason);
  put_string_if(w, "for_task", for_task);
  put_string_if(w, "cause_key", cause_key);
  w.end_object();
}

// Nests the details under their own object and chooses them by comparing `kind` with label text.
// These strings must stay equal to the labels info_of stores: a label that matches no branch lands
// in the last one and shows at most a worker.
void EventInfo::write_story_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_us"); w.u64(timestamp_us);
  w.key("event_type"); w.string(kind);
  w.key("details");
  w.begin_object();
  if (kind == "transition") {
    put_string_if(w, "from_state", from_state);
    put_string_if(w, "to_state", to_state);
  } else if (kind == "placed") {
    put_string_if(w, "worker", worker);
    put_string_if(w, "reason", reason);
    if (deps_local) {
      w.key("deps_local"); w.u64(*deps_local);
      // info_of sets these two along with deps_local, so the zero fallbacks only matter for a
      // record filled in elsewhere.
      w.key("deps_total"); w.u64(deps_total.value_or(0));
      w.key("local_bytes"); w.i64(local_bytes.value_or(0));
    }
  } else if (kind == "transfer_start") {
    put_string_if(w, "key", key);
    put_string_if(w, "from_worker", from_worker);
    put_string_if(w, "to_worker", to_worker);
    // Unlike the flat row, the story writes this number even when it is unset, as 0, so the field
    // is present in every transfer_start row.
    w.key("nbytes"); w.i64(nbytes.value_or(0));
    put_string_if(w, "for_task", for_task);
  } else if (kind == "transfer_complete") {
    put_string_if(w, "key", key);
    put_string_if(w, "to_worker", to_worker);
    put_string_if(w, "for_task", for_task);
  } else if (kind == "transfer_failed") {
    put_string_if(w, "key", key);
    put_string_if(w, "from_worker", from_worker);
    put_string_if(w, "to_worker", to_worker);
    put_string_if(w, "reason", reason);
  } else if (kind == "task_completed") {
    put_string_if(w, "worker", worker);
    w.key("duration_us"); w.u64(duration_us.value_or(0));
    w.key("nbytes"); w.i64(nbytes.value_or(0));
  } else if (kind == "deps_erred") {
    put_string_if(w, "cause_key", cause_key);
  } else if (kind == "client_event") {
    put_string_if(w, "client", client);
    put_string_if(w, "client_event_kind", client_event_kind);
    put_metadata_if_any(w, metadata);
  } else {
    put_string_if(w, "worker", worker);  // task_erred, worker_added, worker_removed, data_freed
  }
  w.end_object();
  w.end_object();
}

void StoryReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("key"); w.string(key);
  w.key("events");
  w.begin_array();
  for (const auto& e : events) e.write_story_json(w);
  w.end_array();
  write_figures(w, log, "total_events_in_log");
  w.end_object();
}

void EventsReport::write_json(velmor_base::JsonWriter& w) const {
  w.begin_object();
  w.key("timestamp_ms"); w.u64(timestamp_ms);
  w.key("events");
  w.begin_array();
  for (const auto& e : events) e.write_json(w);
  w.end_array();
  w.key("total_matching"); w.u64(total_matching);
  write_figures(w, log, "event_log_total");
  w.end_object();
}

}  // namespace velmor_scheduler::observability
