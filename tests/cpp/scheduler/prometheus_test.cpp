/*
 * Compares the scheduler's metrics text byte for byte with expected text, and also reads it back
 * with a small parser of the exposition format. head and cohort_tail build the shared parts of the
 * expected text, while each test adds the per-prefix samples between them. The parser,
 * check_exposition, relies on metric_name and go_float and is itself tested against broken input,
 * so that an empty result from it means something. The expected text must be built after the state
 * is complete, since it reads live counters and the adaptive target.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "observability_fixture.hpp"
#include "scheduler/observability/prometheus.hpp"

namespace velmor_scheduler::obs_testing {
namespace {

using observability::compute_prometheus_metrics;
using observability::kPrometheusContentType;
using observability::label_value;

// A value as Go's ParseFloat reads it: a decimal number, or inf/infinity/nan in any case, signed.
bool go_float(const std::string& v) {
  if (v.empty()) return false;
  std::string body = v[0] == '+' || v[0] == '-' ? v.substr(1) : v;
  std::string lower;
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  // strtod would take hexadecimal such as 0x10, so an x is refused beforehand. An empty body here
  // means the value was a lone sign.
  if (lower.find('x') != std::string::npos || lower.empty()) return false;
  char* end = nullptr;
  std::strtod(v.c_str(), &end);
  // The whole string must be consumed: for 1.2.3 strtod stops at the second dot, so end falls
  // short and the value is refused.
  return end == v.c_str() + v.size();
}

bool metric_name(const std::string& n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (char c : n) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  }
  return true;
}

// Reads text of the 0.0.4 exposition format back: each family opens with HELP then TYPE, every
// sample belongs to the open family, label values use only the three escapes, values parse as Go
// floats, and no series appears twice. Returns the first fault, or "" when there is none.
std::string check_exposition(const std::string& text) {
  // The final line feed is also what the loop below depends on: with it, the search for the end of
  // a line always succeeds and nl is never npos.
  if (text.empty() || text.back() != '\n') return "text must end with a line feed";
  std::set<std::string> families, series;
  // family is the family that samples may currently belong to; pending_help is a name whose HELP
  // was read but whose TYPE was not. HELP fills the second and clears the first, and TYPE does the
  // reverse.
  std::string family, pending_help;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      if (!metric_name(name)) return "bad name in HELP: " + line;
      // The set keeps names for the whole text, so a family that is closed and opened again later
      // is caught too.
      if (!families.insert(name).second) return "family twice: " + name;
      std::string help = sp == std::string::npos ? "" : rest.substr(sp + 1);
      for (size_t i = 0; i < help.size(); ++i) {
        if (help[i] == '\\' && (i + 1 == help.size() || (help[i + 1] != '\\' && help[i + 1] != 'n')))
          return "bad escape in HELP: " + line;
        // Steps over the escaped character, so the second backslash of a pair is not taken as the
        // start of another escape.
        if (help[i] == '\\') ++i;
      }
      pending_help = name;
      // Closing the old family here means that a sample placed between HELP and TYPE is refused
      // instead of being credited to the previous family.
      family.clear();
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      std::string name = rest.substr(0, sp);
      std::string type = sp == std::string::npos ? "" : rest.substr(sp + 1);
      if (name != pending_help) return "TYPE without its HELP first: " + line;
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
        return "bad type: " + line;
      family = name;
      // Once cleared, a second TYPE for the same name no longer matches and is refused.
      pending_help.clear();
      continue;
    }
    // The format itself permits free comments, but the metrics text is expected to have none, so
    // this check is stricter than a scraper.
    if (!line.empty() && line[0] == '#') return "stray comment: " + line;
    if (family.empty()) return "sample outside a family: " + line;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    std::string name = line.substr(0, i);
    // A blank line inside a family also ends here, because its name is empty.
    if (name != family) return "sample of another family: " + line;
    std::string labels;
    if (i < line.size() && line[i] == '{') {
      size_t start = i;
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || !metric_name(line.substr(i, eq - i))) return "bad label name: " + line;
        if (eq + 1 >= line.size() || line[eq + 1] != '"') return "unquoted label value: " + line;
        // Skips the equals sign and the opening quote. For x{l="a"} 1 the equals sign is at 3, so
        // the value starts at 5; the closing quote at 6 and the brace at 7 are then passed, and i
        // stops on the space at 8.
        i = eq + 2;
        // Only an unescaped quote ends the value, so braces, commas and spaces inside it are plain
        // text.
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != 'n' && line[i + 1] != '"'))
              return "bad escape in label value: " + line;
            // Together with the increment below this passes both characters of an escape;
            // otherwise an escaped quote would end the value early.
            ++i;
          }
          ++i;
        }
        if (i >= line.size()) return "unterminated label value: " + line;
        ++i;
        // A comma before the closing brace is accepted, since the loop then sees the brace and
        // stops.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return "unterminated labels: " + line;
      ++i;
      // Keeps the label text as written, braces included, to tell the series of one family apart.
      labels = line.substr(start, i - start);
    }
    if (i >= line.size() || line[i] != ' ') return "no value: " + line;
    // Takes the rest of the line, so a timestamp would show up as a second word after a space.
    std::string value = line.substr(i + 1);
    if (value.find(' ') != std::string::npos) return "timestamps are not written: " + line;
    if (!go_float(value)) return "value is not a Go float: " + line;
    if (!series.insert(name + labels).second) return "series twice: " + line;
  }
  // Catches text that stops right after a HELP line, where no sample or TYPE follows to reveal the
  // gap.
  if (!pending_help.empty()) return "HELP without TYPE: " + pending_help;
  return "";
}

// The event counters come from a free function and not from a Builder, so they may already be
// above zero when a test starts. Reading them here, instead of expecting zeros, keeps the tests
// independent of what ran before. No cohort event may happen between this call and the rendering.
std::string cohort_tail() {
  const auto& ev = vcs::cohort_events();
  std::string out =
      "# HELP velmor_scheduler_cohort_events_total Cohort placement events by kind (claim/route/defer/drain/steal)\n"
      "# TYPE velmor_scheduler_cohort_events_total counter\n";
  const std::pair<const char*, uint64_t> kinds[] = {{"claim", ev.claim.load()}, {"route", ev.route.load()},
                                                    {"defer", ev.defer.load()}, {"drain", ev.drain.load()},
                                                    {"steal", ev.steal.load()}};
  for (const auto& [k, v] : kinds)
    out += std::string("velmor_scheduler_cohort_events_total{kind=\"") + k + "\"} " + std::to_string(v) + "\n";
  return out;
}

// workers and tasks are ready sample lines that end with a line feed, whereas the numbers do not,
// which is why the literals after a number begin with one.
std::string head(uint64_t clients, const char* workers, uint64_t desired, const char* tasks, uint64_t forgotten,
                 uint64_t groups) {
  return std::string(
             "# HELP dask_scheduler_clients Number of clients connected\n"
             "# TYPE dask_scheduler_clients gauge\n"
             "dask_scheduler_clients ") +
         std::to_string(clients) +
         "\n# HELP dask_scheduler_workers Number of workers known by scheduler\n"
         "# TYPE dask_scheduler_workers gauge\n" +
         workers +
         "# HELP dask_scheduler_desired_workers Number of workers scheduler needs for task graph\n"
         "# TYPE dask_scheduler_desired_workers gauge\n"
         "dask_scheduler_desired_workers " +
         std::to_string(desired) +
         "\n# HELP dask_scheduler_tasks Number of tasks known by scheduler\n"
         "# TYPE dask_scheduler_tasks gauge\n" +
         tasks +
         "# HELP dask_scheduler_tasks_forgotten_total Total number of processed tasks no longer in memory and "
         "already removed from the scheduler job queue\n"
         "# TYPE dask_scheduler_tasks_forgotten_total counter\n"
         "dask_scheduler_tasks_forgotten_total " +
         std::to_string(forgotten) +
         "\n# HELP dask_scheduler_task_groups Number of task groups known by scheduler\n"
         "# TYPE dask_scheduler_task_groups gauge\n"
         "dask_scheduler_task_groups " +
         std::to_string(groups) + "\n";
}

// Samples by state are printed even at zero, but the per-prefix families have only HELP and TYPE
// while there are no prefixes. The checker accepts such empty families.
TEST(PrometheusMetrics, FreshScheduler) {
  Builder b;
  const std::string expected =
      head(0,
           "dask_scheduler_workers{state=\"idle\"} 0\n"
           "dask_scheduler_workers{state=\"partially_saturated\"} 0\n"
           "dask_scheduler_workers{state=\"saturated\"} 0\n"
           "dask_scheduler_workers{state=\"paused\"} 0\n"
           "dask_scheduler_workers{state=\"retiring\"} 0\n",
           0,
           "dask_scheduler_tasks{state=\"memory\"} 0\n"
           "dask_scheduler_tasks{state=\"released\"} 0\n"
           "dask_scheduler_tasks{state=\"queued\"} 0\n"
           "dask_scheduler_tasks{state=\"processing\"} 0\n"
           "dask_scheduler_tasks{state=\"waiting\"} 0\n"
           "dask_scheduler_tasks{state=\"no-worker\"} 0\n"
           "dask_scheduler_tasks{state=\"erred\"} 0\n",
           0, 0) +
      "# HELP dask_scheduler_tasks_compute_seconds_total Total amount of compute time spent in each prefix\n"
      "# TYPE dask_scheduler_tasks_compute_seconds_total counter\n"
      "# HELP dask_scheduler_tasks_output_bytes Current number of bytes in memory (without duplicates) for each "
      "prefix\n"
      "# TYPE dask_scheduler_tasks_output_bytes gauge\n" +
      cohort_tail() +
      "# HELP velmor_scheduler_cohort_parked_tasks Tasks currently parked for their cohort's claimed worker\n"
      "# TYPE velmor_scheduler_cohort_parked_tasks gauge\n"
      "velmor_scheduler_cohort_parked_tasks 0\n";
  const std::string text = compute_prometheus_metrics(*b.s);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(check_exposition(text), "");
  EXPECT_EQ(kPrometheusContentType, "text/plain; version=0.0.4");
}

TEST(PrometheusMetrics, FixtureState) {
  Builder b;
  b.s->add_client(W("client-1"));
  b.worker("tcp://a", 1);
  b.worker("tcp://b", 1);
  b.worker("tcp://c", 1);
  // a stays idle and is paused; b and c are busy.
  b.s->worker("tcp://a")->paused = true;
  b.task("inc-1");
  b.task("inc-2");
  b.processing("inc-1", "tcp://b");
  b.processing("inc-2", "tcp://c");
  b.task("sum-1");
  b.in_memory("sum-1", 300, {"tcp://b"});
  b.s->prefixes[b.s->task("sum-1")->prefix_id].memory_bytes = 300;
  b.s->prefixes[b.s->task("sum-1")->prefix_id].total_duration = 3.0;
  b.s->prefixes[b.s->task("inc-1")->prefix_id].total_duration = 0.25;
  // A prefix whose tasks are all Forgotten, with an awkward name, a negative size and an
  // infinite duration.
  b.task(std::string("a\"b\\c\n\xff-1"));
  set_state(b, std::string("a\"b\\c\n\xff-1"), SchedulerTaskState::Forgotten);
  // back() is the prefix that the task call above just created. Its figures must be set before
  // neg-1 is added, because that creates another prefix at the end.
  auto& odd = b.s->prefixes.back();
  odd.memory_bytes = -5;
  odd.total_duration = std::numeric_limits<double>::infinity();
  b.task("neg-1");
  // Negative figures print as 0, for this duration as for the size of -5 above, while an infinite
  // duration prints as inf.
  b.s->prefixes.back().total_duration = -1.0;

  // The idle count in the expected text rests on this, so the test stops here if the setup
  // produced another idle set.
  ASSERT_EQ(b.idle(), std::vector<std::string>{"tcp://a"});
  // Taken from the scheduler, so the test checks that the metric reports this target and not how
  // the target is computed.
  const uint64_t desired = b.s->adaptive_target();
  const std::string expected =
      head(1,
           "dask_scheduler_workers{state=\"idle\"} 1\n"
           "dask_scheduler_workers{state=\"partially_saturated\"} 2\n"
           "dask_scheduler_workers{state=\"saturated\"} 0\n"
           "dask_scheduler_workers{state=\"paused\"} 1\n"
           "dask_scheduler_workers{state=\"retiring\"} 0\n",
           desired,
           "dask_scheduler_tasks{state=\"memory\"} 1\n"
           "dask_scheduler_tasks{state=\"released\"} 1\n"
           "dask_scheduler_tasks{state=\"queued\"} 0\n"
           "dask_scheduler_tasks{state=\"processing\"} 2\n"
           "dask_scheduler_tasks{state=\"waiting\"} 0\n"
           "dask_scheduler_tasks{state=\"no-worker\"} 0\n"
           "dask_scheduler_tasks{state=\"erred\"} 0\n",
           1, 3) +
      "# HELP dask_scheduler_tasks_compute_seconds_total Total amount of compute time spent in each prefix\n"
      "# TYPE dask_scheduler_tasks_compute_seconds_total counter\n"
      "dask_scheduler_tasks_compute_seconds_total{task_prefix_name=\"inc\"} 0.25\n"
      "dask_scheduler_tasks_compute_seconds_total{task_prefix_name=\"sum\"} 3\n"
      "dask_scheduler_tasks_compute_seconds_total{task_prefix_name=\"a\\\"b\\\\c\\n\xef\xbf\xbd\"} inf\n"
      "dask_scheduler_tasks_compute_seconds_total{task_prefix_name=\"neg\"} 0\n"
      "# HELP dask_scheduler_tasks_output_bytes Current number of bytes in memory (without duplicates) for each "
      "prefix\n"
      "# TYPE dask_scheduler_tasks_output_bytes gauge\n"
      "dask_scheduler_tasks_output_bytes{task_prefix_name=\"inc\"} 0\n"
      "dask_scheduler_tasks_output_bytes{task_prefix_name=\"sum\"} 300\n"
      "dask_scheduler_tasks_output_bytes{task_prefix_name=\"a\\\"b\\\\c\\n\xef\xbf\xbd\"} 0\n"
      "dask_scheduler_tasks_output_bytes{task_prefix_name=\"neg\"} 0\n" +
      cohort_tail() +
      "# HELP velmor_scheduler_cohort_parked_tasks Tasks currently parked for their cohort's claimed worker\n"
      "# TYPE velmor_scheduler_cohort_parked_tasks gauge\n"
      "velmor_scheduler_cohort_parked_tasks 0\n";
  const std::string text = compute_prometheus_metrics(*b.s);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(check_exposition(text), "");
}

// Quotes, backslashes and line feeds are escaped, and valid UTF-8 passes unchanged. A lone \xc3
// announces a second byte that never comes, so it turns into the replacement character, bytes ef
// bf bd.
TEST(PrometheusMetrics, LabelValueAndChecker) {
  EXPECT_EQ(label_value("a\"b\\c\n"), "a\\\"b\\\\c\\n");
  EXPECT_EQ(label_value("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(label_value("\xc3"), "\xef\xbf\xbd");
  // The checker itself refuses what a scraper would refuse.
  const char* bad[] = {
      "# TYPE x gauge\nx 1\n",                              // TYPE without HELP
      "# HELP x h\n# TYPE x gauge\nx{l=\"a\\t\"} 1\n",      // unknown escape
      "# HELP x h\n# TYPE x gauge\nx{l=\"a\"} 1\nx{l=\"a\"} 2\n",  // duplicate series
      "# HELP x h\n# TYPE x gauge\nx 1.2.3\n",               // not a float
      "# HELP x h\n# TYPE x gauge\ny 1\n",                   // sample of another family
  };
  // Any non-empty answer passes, so this shows that the text is refused but not for which fault.
  for (const char* t : bad) EXPECT_NE(check_exposition(t), "") << t;
  // Covers signed infinity, an exponent and NaN as values. The label differs on each line because
  // equal labels would be reported as a repeated series.
  EXPECT_EQ(check_exposition("# HELP x h\n# TYPE x gauge\nx{l=\"a\"} +Inf\nx{l=\"b\"} -1.5e3\nx{l=\"c\"} NaN\n"), "");
}

}  // namespace
}  // namespace velmor_scheduler::obs_testing
