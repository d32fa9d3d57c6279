// The dashboard application: a status view fed by the live stream, and views over the JSON
// routes under "/api". Routes are one path segment deep ("/tasks", "/task?key=…") so that the
// page's relative asset paths hold on every route; the server answers the page for all of them.
import {
  el, append, clear, setHook, table, bytes, rate, number, percent, seconds, clockMs, clockNs, ago,
  link, getJson, seg, groupName,
} from "./dom.js";
import { LiveState } from "./live.js";
import {
  chartBox, timeChart, taskStream, activityChart, prefixColor, workerColor, swatch, stackBar, shortAddress,
  UNITS, STATE_NAMES, STATE_COLORS, ACTION_COLORS, hideTip,
} from "./charts.js";
import { drawGroupGraph, stateLegend, MAX_NODES, MAX_NODES_LIMIT } from "./graph.js";

const live = new LiveState();
const app = document.getElementById("app");
let stopView = null;

const VIEWS = {
  "": ["Status", statusView],
  workers: ["Workers", workersView],
  worker: [null, workerView],
  tasks: ["Tasks", tasksView],
  task: [null, taskView],
  groups: ["Groups", groupsView],
  group: [null, groupView],
  graph: ["Graph", graphView],
  erred: ["Erred", erredView],
  transfers: ["Transfers", transfersView],
  logs: ["Logs", logsView],
  spans: ["Spans", spansView],
};

// ---------------------------------------------------------------------------------------------
// The frame: which scheduler this is, the navigation, and the cluster's figures.

function shell() {
  const nav = el("nav", { class: "nav" });
  for (const [path, [title]] of Object.entries(VIEWS)) {
    if (title) nav.append(el("a", { href: `/${path}`, "data-nav": "", text: title }));
  }
  const theme = el("button", {
    class: "theme",
    type: "button",
    text: "Theme",
    title: "Switch between the light and the dark colours",
    onclick: () => {
      const next = document.documentElement.dataset.theme === "dark" ? "light" : "dark";
      document.documentElement.dataset.theme = next;
      live.notify({ force: true });
      try {
        localStorage.setItem("velmor-theme", next);
      } catch (e) {
        /* storage may be off */
      }
    },
  });
  const who = el(
    "div",
    { class: "who", "data-identity": "" },
    el("span", { class: "label", text: "scheduler" }),
    el("b", { "data-live": "scheduler-address", text: "…" }),
    el("span", { class: "label", text: "started" }),
    el("span", { "data-live": "scheduler-started", text: "…" }),
    el("span", { class: "label", text: "dashboard" }),
    el("span", { "data-live": "dashboard-address", text: location.host }),
  );
  const status = el(
    "div",
    { class: "status", "data-status": "" },
    stat("Workers", "workers", "Workers registered with the scheduler"),
    stat("Threads", "threads", "Executor threads of all workers together"),
    stat("Clients", "clients"),
    stat("Tasks", "tasks", "Tasks the scheduler holds (any state but forgotten)"),
    stat("Waiting", "tasks_waiting", "Tasks waiting for their dependencies or for a free thread"),
    stat("Processing", "tasks_processing", "Tasks running or assigned to a worker"),
    stat("In memory", "tasks_memory", "Finished tasks whose results are held by a worker"),
    el(
      "a",
      { class: "stat", href: "/erred", "data-nav": "", title: "Erred tasks the scheduler holds now, and how many tasks erred since it started (their own failure or a failed dependency), released ones included" },
      el("span", { class: "label", text: "Erred" }),
      el("b", { "data-live": "tasks_erred", text: "–" }),
      el("span", { class: "muted", "data-live": "tasks_erred_since_start", text: "" }),
    ),
    stat("Worker memory", "worker_memory", "Memory of the worker processes, against the sum of their memory limits"),
    stat("Error log lines", "error_log_count", "Lines logged at error level by the scheduler and the workers (a failed task logs about two); see Logs"),
    el("span", { class: "stat", "data-cloud": "", hidden: true }, el("span", { class: "label", text: "Cloud" }), el("b", { "data-live": "cloud", text: "–" })),
    el("span", { class: "conn", "data-live": "connection", text: "connecting" }),
  );
  append(app, [el("header", {}, el("h1", { text: "velmor" }), nav, theme), who, status, el("main", { id: "view" })]);
  live.loadIdentity().then(showIdentity);
}

function showIdentity(identity) {
  const root = app.querySelector("[data-identity]");
  if (!identity) {
    setHook(root, "scheduler-address", "unknown");
    setHook(root, "scheduler-started", "unknown");
    root.title = "The scheduler's start line is not in its log (a log capture level above info, or the log buffer overwrote it)";
    return;
  }
  setHook(root, "scheduler-address", identity.address || "unknown");
  const startedMs = identity.startedNs / 1e6;
  const show = () => setHook(root, "scheduler-started", `${clockMs(startedMs)} (${ago(startedMs)})`);
  show().title = clockMs(startedMs, { date: true, ms: true });
  // Each second: "N s ago" counts seconds for the first minute.
  setInterval(show, 1000);
  document.title = `velmor · ${identity.address}`;
}

function stat(label, hook, title) {
  return el("span", { class: "stat", title }, el("span", { class: "label", text: label }), el("b", { "data-live": hook, text: "–" }));
}

// Sums over the per-prefix state counts.
function stateTotals(prefixes) {
  const c = new Array(8).fill(0);
  for (const p of prefixes) for (let i = 0; i < 8; i += 1) c[i] += p.state_counts[i];
  return c;
}

// Worker memory against the limits: workers without a limit count toward the use only.
function memoryFigures(workers) {
  let used = 0;
  let limit = 0;
  let unlimited = 0;
  for (const w of workers) {
    used += w.memory_used;
    const info = live.workerInfo.get(w.address);
    if (info && info.memory_limit !== null && info.memory_limit !== undefined) limit += info.memory_limit;
    else if (info) unlimited += 1;
  }
  return { used, limit, unlimited };
}

function memoryText({ used, limit, unlimited }) {
  if (limit > 0 && unlimited === 0) return `${bytes(used)} of ${bytes(limit)}`;
  if (limit > 0) return `${bytes(used)} (limit ${bytes(limit)} on some workers)`;
  return `${bytes(used)} (no limits)`;
}

function updateStatus(update) {
  const s = update.status;
  const root = app.querySelector("[data-status]");
  const c = stateTotals(update.prefixes);
  for (const k of ["workers", "clients", "tasks", "tasks_processing", "tasks_memory", "error_log_count"]) setHook(root, k, number(s[k]));
  setHook(root, "threads", number(live.threads()));
  const waiting = setHook(root, "tasks_waiting", number(c[1] + c[2] + c[3]));
  waiting.title = `waiting for dependencies ${c[1]}, queued ${c[2]}, no worker ${c[3]}`;
  setHook(root, "tasks_erred", number(c[6]));
  const ever = s.tasks_erred_since_start ?? 0;
  setHook(root, "tasks_erred_since_start", ever > 0 ? ` · ${number(ever)} since start` : "");
  root.querySelector("[data-live=tasks_erred]").parentElement.classList.toggle("bad", c[6] > 0 || ever > 0);
  const mem = setHook(root, "worker_memory", memoryText(memoryFigures(update.workers)));
  mem.title = `The scheduler's host has ${bytes(s.memory_total)} of memory`;
  const cloud = root.querySelector("[data-cloud]");
  cloud.hidden = !s.cloud;
  if (s.cloud) setHook(root, "cloud", `${s.cloud}${s.region ? ` (${s.region})` : ""}`);
  setHook(root, "connection", "live");
  root.dataset.state = "live";
}

// ---------------------------------------------------------------------------------------------
// Status view: live charts and tables from the stream.

// Redraws at most once per frame, however many snapshots arrive, and with `every` at most
// once in that many milliseconds unless the call says { force: true } (snapshots keep
// arriving, so the newest one is drawn soon enough).
function everyFrame(draw, every = 0) {
  let pending = false;
  let args = null;
  let last = -Infinity;
  return (...a) => {
    args = a;
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      const now = performance.now();
      if (now - last < every && !(args[1] && args[1].force)) return;
      last = now;
      draw(...args);
    });
  };
}

const WINDOWS = [["30 s", 30e9], ["2 min", 120e9], ["10 min", 600e9], ["1 h", 3600e9]];

function statusView(main) {
  const stream = chartBox("task-stream", { tall: true });
  const windowSelect = el("select", { "data-control": "stream-window", title: "Time shown" }, ...WINDOWS.map(([t, ns]) => el("option", { value: ns, text: `last ${t}`, selected: ns === 120e9 })));
  const streamCount = el("span", { "data-live": "stream-tasks", text: "0" });
  const streamNote = el("span", { class: "muted note", "data-live": "stream-note" });
  const progress = el("div", { "data-section": "progress" });
  const finished = el("div", { "data-section": "finished" });
  const errors = el("div", { "data-section": "errors" });
  const workers = el("div", { "data-section": "workers" });
  const memory = chartBox("worker-memory", { caption: "Each worker's process memory (solid), the results it holds (dotted), what it spilled to disk (dashed) and its limit (long dashes); shaded red while it is paused for memory" });
  const cpu = chartBox("worker-cpu", { caption: "CPU of each worker process (100% is one core)" });
  const activity = chartBox("activity", { caption: "Executor threads busy with each prefix's tasks per half second, which stay under the threads line; the workers' transfers and disk work, which run beside those threads, are stacked on top" });
  const transfers = chartBox("transfers", { caption: "Bytes the workers received from each other (their own transfers)" });
  const schedCpu = chartBox("scheduler-cpu");
  const busy = chartBox("scheduler-busy", { caption: "Share of the scheduler thread's time spent on each kind of work" });
  const phases = el("div", { "data-section": "phases" });
  append(main, [
    el("section", {}, el("h2", {}, "Task stream (", streamCount, " tasks shown) ", windowSelect, " ", streamNote), stream.node),
    el("section", {}, el("h2", { text: "Progress" }), progressLegend(), progress, finished),
    errors,
    section("Workers", workers),
    el("div", { class: "row" }, section("Worker memory", memory.node), section("Worker CPU", cpu.node)),
    el("div", { class: "row" }, section("Busy threads by prefix, then transfers and disk", activity.node), section("Transfers between workers", transfers.node)),
    el("div", { class: "row" }, section("Scheduler CPU", schedCpu.node), section("Scheduler time by kind of work", busy.node)),
    phases,
  ]);

  let groups = null;
  let erred = null;
  let erredCount = -1;
  let stopped = false;
  let timer = null;
  let lastTables = 0;
  async function poll() {
    try {
      groups = await getJson("/api/groups?metadata=false");
      const count = live.latest ? `${stateTotals(live.latest.prefixes)[6]}/${live.latest.status.tasks_erred_since_start}` : "0/0";
      if (count !== erredCount) {
        erred = count !== "0/0" ? await getJson("/api/erred?limit=5") : null;
        erredCount = count;
      }
      if (live.latest) drawTables(live.latest);
    } catch (err) {
      /* shown on the next poll */
    }
    if (!stopped) timer = setTimeout(poll, 2000);
  }
  poll();

  function drawTables(update) {
    clear(progress).append(progressRows(update.prefixes, live.threads()));
    clear(finished).append(finishedGroups(groups));
    clear(errors).append(errorSummary(erred));
    clear(workers).append(workerTable(update.workers));
    if (update.active_client_phases.length) {
      clear(phases).append(
        section(
          "Client phases",
          table(
            [
              { title: "Client", value: (p) => p.client },
              { title: "Phase", value: (p) => p.name },
              { title: "Since", value: (p) => clockNs(p.start_ns) },
              { title: "Key", value: (p) => p.key ?? "–" },
            ],
            update.active_client_phases,
            { hook: "phases" },
          ),
        ),
      );
    } else clear(phases);
  }

  // The stream and the activity change only with new tasks; the lines over time are redrawn
  // twice a second and the tables as often: the page's own cost stays small.
  let streamSig = "";
  let activitySig = "";
  let lastCharts = 0;
  let lastActivity = 0;
  const draw = everyFrame((update, extra = {}) => {
    const windowNs = Number(windowSelect.value);
    const last = live.tasks[live.tasks.length - 1];
    const sig = [live.tasks.length, last && last.key, live.activity.length, windowNs, live.threads()].join("|");
    if (sig !== streamSig || extra.force) {
      streamSig = sig;
      const threads = new Map(update.workers.map((w) => [w.address, w.nthreads]));
      const shown = taskStream(stream.canvas, stream.legend, live.tasks, { windowNs, threads });
      streamCount.textContent = String(shown);
      streamNote.textContent = live.backfillNote ?? "";
    }
    const now = performance.now();
    // The live edge moves while tasks run, even when none finishes: redrawn twice a second.
    if (now - lastActivity > 500 || extra.force || sig !== activitySig) {
      lastActivity = now;
      activitySig = sig;
      activityChart(activity.canvas, activity.legend, live.activity, { threads: live.threads(), windowNs, running: live.runningBins(), nowNs: live.now() });
    }
    if (now - lastCharts > 500 || extra.force) {
      lastCharts = now;
      drawWorkerCharts(memory, cpu, update.workers);
      timeChart(transfers.canvas, transfers.legend, [{ label: "received from other workers", color: ACTION_COLORS.transfer, values: live.transferRates() }], { unit: UNITS.rate });
      timeChart(schedCpu.canvas, schedCpu.legend, [{ label: "scheduler process CPU", color: "#2563eb", values: live.points.map((p) => [p.timestamp_ns, p.cpu_percent]) }], { unit: UNITS.percent });
      timeChart(busy.canvas, busy.legend, busySeries(live.points), { unit: UNITS.percent });
    }
    if (now - lastTables > 500 || extra.force) {
      lastTables = now;
      drawTables(update);
    }
  });
  windowSelect.addEventListener("change", () => live.latest && draw(live.latest, { force: true }));
  if (live.latest) draw(live.latest);
  const off = live.onUpdate(draw);
  return () => {
    stopped = true;
    clearTimeout(timer);
    off();
  };
}

// The scheduler's time per kind of work as a share of the time between two points.
function busySeries(points) {
  const kinds = [
    ["busy_ns", "handling messages", "#2563eb"],
    ["graph_ns", "taking in graphs", "#9333ea"],
    ["place_ns", "placing tasks", "#16a34a"],
    ["sender_busy_ns", "sending", "#ea580c"],
    ["observability_ns", "reports", "#0891b2"],
    ["dashboard_update_ns", "dashboard", "#db2777"],
  ];
  return kinds.map(([k, label, color]) => {
    const values = [];
    for (let i = 1; i < points.length; i += 1) {
      const dt = points[i].timestamp_ns - points[i - 1].timestamp_ns;
      if (dt > 0) values.push([points[i].timestamp_ns, (100 * points[i][k]) / dt]);
    }
    return { label, color, values };
  });
}

function drawWorkerCharts(memory, cpu, workers) {
  const mem = [];
  const cpus = [];
  const limits = [];
  const bands = [];
  for (const w of workers) {
    const h = live.workerHistory.get(w.address) || [];
    const color = workerColor(w.address);
    const name = shortAddress(w.address);
    mem.push({ label: name, color, values: h.map((p) => [p.t, p.memory]) });
    if (h.some((p) => p.managed !== null)) mem.push({ label: `${name} managed`, color, dash: [2, 3], values: h.filter((p) => p.managed !== null).map((p) => [p.t, p.managed]) });
    if (h.some((p) => p.spilled > 0)) mem.push({ label: `${name} spilled`, color, dash: [8, 3], values: h.map((p) => [p.t, p.spilled]) });
    cpus.push({ label: name, color, values: h.map((p) => [p.t, p.cpu]) });
    const info = live.workerInfo.get(w.address);
    if (info && info.memory_limit) limits.push({ label: `${name} limit`, color, value: info.memory_limit });
    let from = null;
    for (const p of h) {
      if (p.paused && from === null) from = p.t;
      if (!p.paused && from !== null) {
        bands.push({ from_ns: from, to_ns: p.t, color: "#dc2626", label: `${name} paused` });
        from = null;
      }
    }
    if (from !== null) bands.push({ from_ns: from, to_ns: h[h.length - 1].t, color: "#dc2626", label: `${name} paused` });
  }
  timeChart(memory.canvas, memory.legend, mem, { unit: UNITS.bytes, limits, bands });
  timeChart(cpu.canvas, cpu.legend, cpus, { unit: UNITS.percent });
}

function section(title, ...content) {
  return el("section", {}, el("h2", { text: title }), ...content);
}

function workerTable(rows) {
  return table(
    [
      { title: "Worker", value: (w) => link("worker", { address: w.address }, el("span", {}, swatch(workerColor(w.address), w.address))) },
      { title: "Threads", value: (w) => number(w.nthreads), num: true },
      { title: "CPU", value: (w) => percent(w.cpu_percent), num: true, tip: "CPU of the worker's process; 100% is one core" },
      { title: "Memory", value: (w) => memoryCell(w), tip: "Process memory: managed (results held), the rest of the process, spilled to disk; against the memory limit" },
      { title: "Processing", value: (w) => number(w.tasks_processing), num: true },
      { title: "In memory", value: (w) => number(w.tasks_in_memory), num: true },
      { title: "Spilled", value: (w) => bytes(w.spilled_bytes), num: true },
      { title: "Sent", value: (w) => bytes(w.bytes_sent), num: true, tip: "Bytes sent to other workers" },
      { title: "Received", value: (w) => bytes(w.bytes_received), num: true, tip: "Bytes received from other workers" },
      { title: "Paused", value: (w) => workerStateCell({ paused: w.paused, spill_error: live.workerInfo.get(w.address)?.spill_error }), tip: PAUSED_TIP },
    ],
    rows,
    { hook: "workers", rowHook: (w) => w.address },
  );
}

// "1.2 GiB / 4 GiB" with a bar: managed memory, the rest of the process and the spilled
// bytes, against the limit (red while the worker is paused).
function memoryCell(w) {
  const info = live.workerInfo.get(w.address);
  const limit = info ? info.memory_limit : undefined;
  const managed = info ? Math.min(info.managed_memory_bytes, w.memory_used) : 0;
  const text = limit ? `${bytes(w.memory_used)} / ${bytes(limit)}` : `${bytes(w.memory_used)} (no limit)`;
  const bar = stackBar(
    [
      ["managed", managed, w.paused ? "#dc2626" : "#2563eb"],
      ["rest of the process", w.memory_used - managed, w.paused ? "#fca5a5" : "#93c5fd"],
      ["spilled to disk", w.spilled_bytes, "#a8a29e"],
    ],
    limit || 0,
    { title: limit ? `against the limit of ${bytes(limit)}` : "no memory limit" },
  );
  return el("div", { class: "memcell", "data-memory": w.address }, el("span", { class: "num", "data-text": "", text }), bar);
}

// One row per prefix with work left or results held: a bar per state and the time left.
// Done is what finished: results held, failures, and tasks released after they finished (a
// reduction's consumed inputs); released tasks that never ran are not done.
function progressRows(prefixes, threads) {
  const box = el("div", { class: "progress", "data-table": "prefixes" });
  const rows = prefixes.filter((p) => p.state_counts.slice(0, 7).some((n) => n > 0));
  if (rows.length === 0) box.append(el("p", { class: "muted", text: "Nothing to run." }));
  for (const p of rows) {
    const c = p.state_counts;
    const total = c.slice(0, 7).reduce((a, b) => a + b, 0) || 1;
    const done = p.finished ?? c[5] + c[6];
    const releasedDone = Math.min(c[0], Math.max(0, done - c[5] - c[6]));
    const parts = [
      ["memory", c[5], "in memory"],
      ["released", releasedDone, "released after finishing"],
      ["erred", c[6], "erred"],
      ["processing", c[4], "processing"],
      ["queued", c[2] + c[3], "queued"],
      ["waiting", c[1], "waiting"],
      ["released-idle", c[0] - releasedDone, "released before running"],
    ];
    const bar = el("div", { class: "bar" });
    for (const [cls, n, label] of parts) {
      if (n > 0) bar.append(el("span", { class: cls, "data-part": cls, "data-count": String(n), style: `width:${(100 * n) / total}%`, title: `${label}: ${number(n)}` }));
    }
    const left = c[1] + c[2] + c[3] + c[4];
    box.append(
      el(
        "div",
        { class: "prefix", "data-row": p.name, "data-done": String(done), "data-total": String(total) },
        el("span", { class: "name" }, swatch(prefixColor(p.name), p.name)),
        bar,
        el("span", { class: "num", "data-left": "" }, `${number(done)} / ${number(total)}`, c[6] ? el("b", { class: "bad", text: ` · ${c[6]} erred` }) : "", left ? ` · ${timeLeft(p, left, threads)}` : " · done"),
      ),
    );
  }
  return box;
}

// The colours of the progress bars, in their order.
function progressLegend() {
  const keys = [["in memory", "#2563eb"], ["released (finished, result dropped)", "#94a3b8"], ["erred", "#dc2626"], ["processing", "#16a34a"], ["queued", "#a5b4fc"], ["waiting", "#cbd5e1"], ["released before running", "#e2e8f0"]];
  return el("div", { class: "legend", "data-legend": "progress" }, ...keys.map(([label, color]) => swatch(color, label)));
}

// The prefix's remaining compute spread over the threads that can run it at once.
function timeLeft(p, left, threads) {
  if (!(p.duration_average > 0)) return "time left unknown";
  const parallel = Math.max(1, Math.min(threads || 1, left));
  return `≈ ${seconds(p.time_remaining / parallel)} left`;
}

// Groups that have nothing left to run, with what became of their tasks.
function finishedGroups(report) {
  if (!report) return el("div");
  const done = report.groups.filter((g) => g.waiting + g.queued + g.no_worker + g.processing === 0 && g.memory + g.erred + g.forgotten + (g.erred_since_start || 0) + (g.finished || 0) > 0);
  if (done.length === 0) return el("div");
  // Newest first: a group per Dask layer piles up over many computes, and the latest is wanted.
  done.sort((a, b) => (b.order ?? 0) - (a.order ?? 0));
  const shown = done.slice(0, 12);
  return el(
    "details",
    { class: "finished", open: true },
    el("summary", { text: `Finished groups (${done.length})` }),
    table(
      [
        { title: "Group", value: (g) => link("group", { name: g.name }, el("span", {}, swatch(prefixColor(g.prefix), ""), groupName(g.name))) },
        { title: "Tasks run", value: (g) => number(tasksRun(g)), num: true, tip: "Tasks of the group that finished or failed, those whose results were dropped or forgotten since included" },
        { title: "Results held", value: (g) => number(g.memory), num: true },
        { title: "Released", value: (g) => number(releasedAfterRun(g)), num: true, tip: "Finished tasks whose results were dropped once nothing needed them; the scheduler still knows them" },
        { title: "Forgotten", value: (g) => number(g.forgotten), num: true, tip: "Finished tasks whose results nobody needs any more: the scheduler forgot them" },
        { title: "Erred", value: (g) => erredCell(g), num: true, tip: ERRED_TIP },
        { title: "Compute time", value: computeTimeCell, num: true, tip: COMPUTE_TIME_TIP },
        { title: "Output", value: (g) => bytes(g.cumulative_bytes), num: true },
      ],
      shown,
      { hook: "finished", rowHook: (g) => g.name },
    ),
    done.length > shown.length ? link("groups", {}, `all ${done.length} groups…`) : null,
  );
}

const COMPUTE_TIME_TIP = "Compute time of the group's tasks that finished; a failed task's time is in its story";

// A group none of whose tasks finished has no compute time counted: "0 s" would contradict the
// failed tasks' stories, which show how long they ran.
function computeTimeCell(g) {
  const failed = g.erred + (g.erred_since_start || 0);
  if (g.cumulative_duration > 0 || failed === 0) return seconds(g.cumulative_duration);
  return el("span", { class: "muted", title: "Only finished tasks are counted; this group's tasks failed (see their stories)", text: "failed" });
}

// Tasks that ran to the end, failures included: those held now (in memory, erred or released
// after finishing) and those forgotten after finishing.
function tasksRun(g) {
  if (g.finished === undefined) return g.memory + g.erred + g.forgotten;
  return g.finished + (g.finished_forgotten || 0);
}

function releasedAfterRun(g) {
  return g.finished === undefined ? 0 : Math.max(0, g.finished - g.memory - g.erred);
}

const ERRED_TIP = "Erred tasks held now, then how many tasks of the group erred since the scheduler started (released ones included)";

// "2 now · 9 since start": failures stay in view after their tasks are released.
function erredCell(g) {
  const ever = g.erred_since_start || 0;
  if (!g.erred && !ever) return "0";
  return el("b", { class: "bad", "data-erred-since-start": String(ever), text: `${number(g.erred)} now · ${number(ever)} since start` });
}

// "3 tasks (2 failed, 1 whose dependencies failed)".
function failedCount(g) {
  const deps = g.count - g.n_root;
  if (deps === 0) return `${plural(g.count, "task")} failed`;
  if (g.n_root === 0) return `${plural(g.count, "task")} whose dependencies failed`;
  return `${plural(g.count, "task")} (${number(g.n_root)} failed, ${number(deps)} whose dependencies failed)`;
}

function errorSummary(report) {
  if (!report || (report.total === 0 && !report.since_start)) return el("div");
  const ever = report.since_start ?? report.total;
  const head = report.total === 0
    ? `Errors: ${plural(ever, "task")} erred since the scheduler started; none is held now (released) `
    : `Errors: ${plural(report.total, "erred task")} held in ${plural(report.n_groups, "kind")} of failure; ${number(ever)} erred since the scheduler started `;
  const box = el("section", { class: "errors", "data-section": "error-summary" }, el("h2", { "data-live": "error-summary-head" }, head, link("erred", {}, "all errors…")));
  for (const g of report.groups.slice(0, 3)) {
    box.append(
      el(
        "details",
        { "data-error-group": g.sample_key },
        el("summary", {}, el("b", { class: "bad", text: g.signature }), ` · ${failedCount(g)} · first: `, link("task", { key: g.sample_key }, g.sample_key)),
        el("pre", { class: "error", text: g.traceback }),
      ),
    );
  }
  return box;
}

// ---------------------------------------------------------------------------------------------
// Views over the API.

function loading(main, path, render) {
  const box = el("div", { "data-loading": "", text: "Loading…" });
  main.append(box);
  getJson(path)
    .then((data) => {
      clear(box);
      box.removeAttribute("data-loading");
      render(box, data);
    })
    .catch((err) => {
      box.textContent = String(err.message || err);
      box.removeAttribute("data-loading");
      box.dataset.error = "";
    });
  return box;
}

function workersView(main) {
  const box = el("div", { "data-section": "workers-report" });
  main.append(box);
  let stopped = false;
  let timer = null;
  async function poll() {
    try {
      const r = await getJson("/api/workers");
      const rows = live.latest ? new Map(live.latest.workers.map((w) => [w.address, w])) : new Map();
      clear(box).append(
        section(
          workersTitle(r.workers),
          table(
            [
              { title: "Worker", value: (w) => link("worker", { address: w.address }, w.address) },
              { title: "Threads", value: (w) => (rows.get(w.address) ? number(rows.get(w.address).nthreads) : "–"), num: true },
              { title: "CPU", value: (w) => percent(w.cpu_percent), num: true },
              { title: "Memory", value: (w) => bytes(w.memory_bytes), num: true, tip: "Memory of the worker process" },
              { title: "Managed", value: (w) => bytes(w.managed_memory_bytes), num: true, tip: "Memory of the results the worker holds" },
              { title: "Limit", value: (w) => (w.memory_limit === null ? "no limit" : bytes(w.memory_limit)), num: true },
              { title: "Spilled", value: (w) => `${bytes(w.spilled_bytes)} (${number(w.spilled_count)})`, num: true },
              { title: "Processing", value: (w) => number(w.processing), num: true },
              { title: "Executing", value: (w) => number(w.executing_count), num: true },
              { title: "Ready", value: (w) => number(w.ready_count), num: true },
              { title: "In memory", value: (w) => number(w.in_memory), num: true },
              { title: "Estimated work", value: (w) => seconds(w.occupancy), num: true, tip: "The scheduler's estimate of the compute time of the tasks assigned to the worker and not finished: each prefix's average duration so far (a default while none of its tasks has finished), whatever time a running task has already taken" },
              { title: "Paused", value: workerStateCell, num: false, tip: PAUSED_TIP },
            ],
            r.workers,
            { hook: "workers", rowHook: (w) => w.address, empty: "No worker is registered." },
          ),
        ),
      );
      box.dataset.loaded = "";
    } catch (err) {
      clear(box).append(el("p", { "data-error": "", text: String(err.message || err) }));
    }
    if (!stopped) timer = setTimeout(poll, 2000);
  }
  poll();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}

const PAUSED_TIP = "A paused worker starts one task at a time until its memory falls; one that cannot spill to disk says why";

// "paused", "paused, cannot spill" or "cannot spill" (the write's error on hover): the Status
// view's table and the Workers view's say the same.
function workerStateCell(w) {
  if (!w.spill_error) return w.paused ? el("b", { class: "bad", text: "paused" }) : "";
  const text = w.paused ? "paused, cannot spill" : "cannot spill";
  return el("b", { class: "bad", title: w.spill_error, text });
}

// "3 workers: 1 executing, 1 paused, 1 idle": what each worker is doing now.
function workersTitle(workers) {
  const paused = workers.filter((w) => w.paused).length;
  const executing = workers.filter((w) => !w.paused && w.executing_count > 0).length;
  const idle = workers.filter((w) => !w.paused && w.executing_count === 0 && w.processing === 0).length;
  const waiting = workers.length - paused - executing - idle;
  const parts = [`${number(executing)} executing`];
  if (waiting) parts.push(`${number(waiting)} with tasks waiting for their inputs`);
  if (paused) parts.push(`${number(paused)} paused`);
  parts.push(`${number(idle)} idle`);
  return `${plural(workers.length, "worker")}: ${parts.join(", ")}`;
}

function workerView(main, params) {
  const address = params.get("address") || "";
  main.append(el("h2", { "data-live": "worker-address", text: address }));
  const charts = el("div", { class: "row" });
  const memory = chartBox("worker-memory");
  const cpu = chartBox("worker-cpu");
  charts.append(section("Memory", memory.node), section("CPU", cpu.node));
  main.append(charts);
  const draw = everyFrame((update) => {
    const w = update.workers.find((x) => x.address === address);
    if (w) drawWorkerCharts(memory, cpu, [w]);
  }, 500);
  if (live.latest) draw(live.latest);
  const off = live.onUpdate(draw);
  loading(main, `/api/workers/${seg(address)}`, (box, r) => {
    const w = r.worker;
    box.append(
      section(
        "Figures",
        fieldTable([
          ["CPU", percent(w.cpu_percent)],
          ["Process memory", bytes(w.memory_bytes)],
          ["Managed memory", `${bytes(w.managed_memory_bytes)} in ${number(w.data_count)} values`],
          ["Memory limit", w.memory_limit === null ? "no limit" : bytes(w.memory_limit)],
          ["Spilled", `${bytes(w.spilled_bytes)} in ${number(w.spilled_count)} values; ${number(w.spill_count)} spills, ${number(w.unspill_count)} read back`],
          ["Paused", w.paused ? "yes" : "no"],
          ...(w.spill_error ? [["Spilling to disk", `fails: ${w.spill_error}`]] : []),
          ["Expected work", seconds(w.occupancy)],
          ["Sent to other workers", bytes(w.bytes_sent)],
          ["Received from other workers", bytes(w.bytes_received)],
          ["Results produced", bytes(w.bytes_produced)],
        ]),
      ),
    );
    const keys = (list, memoryText = "Memory") =>
      table(
        [
          { title: "Key", value: (t) => link("task", { key: t.key }, t.key) },
          { title: "State", value: (t) => (t.state === "Memory" ? memoryText : t.state) },
          { title: "Bytes", value: (t) => bytes(t.nbytes), num: true },
          { title: "Usual duration", value: (t) => seconds(t.duration_avg), num: true },
        ],
        list,
      );
    box.append(section(`Processing (${r.processing_total})`, keys(r.processing)));
    // The scheduler knows that a worker holds a result, not whether it is in memory or on disk.
    box.append(section(
      w.spilled_count > 0 ? `Results held (${number(r.in_memory_total)}; ${number(w.spilled_count)} of them spilled to disk)` : `Results held (${number(r.in_memory_total)})`,
      keys(r.in_memory, w.spilled_count > 0 ? "held, in memory or on disk" : "in memory"),
    ));
    box.append(section(`Erred (${r.erred_total})`, keys(r.erred)));
  });
  return off;
}

function fieldTable(pairs, hook) {
  return table(
    [
      { title: "Field", value: (x) => x[0] },
      { title: "Value", value: (x) => x[1] },
    ],
    pairs,
    { hook },
  );
}

const STATE_FILTERS = ["", "waiting", "queued", "no-worker", "processing", "memory", "erred", "released"];

function tasksView(main, params) {
  const form = el("form", { class: "filters" });
  const state = el("select", { name: "state", title: "State" }, ...STATE_FILTERS.map((s) => el("option", { value: s.replace("-", ""), text: s ? s.replace("-", " ") : "any state", selected: (params.get("state") || "") === s.replace("-", "") })));
  const prefix = el("input", { name: "prefix", placeholder: "prefix", value: params.get("prefix") || "" });
  const worker = el("input", { name: "worker", placeholder: "worker address", value: params.get("worker") || "" });
  form.append(state, prefix, worker, el("button", { type: "submit", text: "Filter" }));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const q = {};
    if (state.value) q.state = state.value;
    if (prefix.value) q.prefix = prefix.value;
    if (worker.value) q.worker = worker.value;
    navigate(`/tasks?${new URLSearchParams(q)}`);
  });
  main.append(form);
  const q = new URLSearchParams();
  for (const k of ["state", "prefix", "worker"]) if (params.get(k)) q.set(k, params.get(k));
  q.set("limit", "100");
  loading(main, `/api/tasks?${q}`, (box, r) => {
    box.append(el("p", { "data-live": "tasks-matching", text: `${number(r.total_matching)} matching${r.total_matching > r.tasks.length ? `, the first ${r.tasks.length} shown` : ""}` }));
    box.append(
      table(
        [
          { title: "Key", value: (t) => link("task", { key: t.key }, t.key) },
          { title: "Prefix", value: (t) => swatch(prefixColor(t.prefix), t.prefix) },
          { title: "State", value: (t) => stateBadge(t.state) },
          { title: "Worker", value: (t) => (t.worker ? link("worker", { address: t.worker }, t.worker) : "–") },
          { title: "Bytes", value: (t) => bytes(t.nbytes), num: true },
          { title: "Usual duration", value: (t) => seconds(t.duration_avg), num: true, tip: "Average compute time of the prefix's tasks" },
        ],
        r.tasks,
        { hook: "tasks", empty: "No task matches." },
      ),
    );
  });
}

function stateBadge(name) {
  const i = STATE_NAMES.indexOf(name);
  return el("span", { class: "state" }, el("i", { class: "sw", style: `--c:${STATE_COLORS[i] ?? "#999"}` }), name === "Memory" ? "in memory" : String(name).toLowerCase());
}

function taskView(main, params) {
  const key = params.get("key") || "";
  main.append(el("h2", { "data-live": "task-key", text: key }));
  let started = null;
  loading(main, `/api/task/${seg(key)}`, (box, r) => {
    const t = r.task;
    if (t.exception_text) box.append(section("Error", el("pre", { class: "error", "data-traceback": "", text: t.exception_text })));
    const rows = [
      ["State", stateBadge(t.state)],
      ["Prefix", swatch(prefixColor(t.prefix), t.prefix)],
      ["Group", t.group ? link("group", { name: t.group }, groupName(t.group)) : "–"],
      ["Worker", t.worker ? link("worker", { address: t.worker }, t.worker) : "–"],
      ["Size", bytes(t.nbytes)],
      ["Usual duration", seconds(t.duration_avg)],
      ["Dependencies", number(t.n_dependencies)],
      ["Dependents", number(t.n_dependents)],
    ];
    if (t.group_metadata) rows.push(["Group metadata", t.group_metadata]);
    box.append(section("Task", fieldTable(rows, "task")));
    const tree = (nodes, title) =>
      nodes.length
        ? section(
            title,
            table(
              [
                { title: "Key", value: (n) => el("span", { style: `padding-left:${n.depth * 1.2}em` }, link("task", { key: n.task.key }, n.task.key)) },
                { title: "State", value: (n) => stateBadge(n.task.state) },
                { title: "Bytes", value: (n) => bytes(n.task.nbytes), num: true },
              ],
              nodes,
            ),
          )
        : null;
    append(box, [tree(r.dependency_tree, "Depends on"), tree(r.dependents_tree, "Needed by")]);
    if (r.waiting_on.length) box.append(section("Waiting for", table([{ title: "Key", value: (x) => link("task", { key: x.key }, x.key) }, { title: "State", value: (x) => stateBadge(x.state) }], r.waiting_on)));
  });
  // Event times count from the scheduler's start; its start time places them on the clock.
  live.loadIdentity().then((id) => {
    started = id ? id.startedNs : null;
    loading(main, `/api/story/${seg(key)}`, (box, r) => {
      let prev = null;
      box.append(
        section(
          `Story (${r.events.length} events)`,
          table(
            [
              { title: "Time", value: (e) => (started ? clockNs(started + e.timestamp_us * 1e3, { ms: true }) : "–"), tip: "Local time (to within a few milliseconds)" },
              { title: "Since start", value: (e) => seconds(e.timestamp_us / 1e6), num: true, tip: "Time since the scheduler started" },
              {
                title: "Step",
                value: (e) => {
                  const d = prev === null ? "" : `+${seconds((e.timestamp_us - prev) / 1e6)}`;
                  prev = e.timestamp_us;
                  return d;
                },
                num: true,
              },
              { title: "Event", value: (e) => e.event_type.replace(/_/g, " ") },
              { title: "Details", value: (e) => storyDetails(e) },
            ],
            r.events,
            { hook: "story", empty: "No event of this task is left in the scheduler's event log." },
          ),
        ),
      );
    });
  });
}

function storyDetails(e) {
  const d = e.details || {};
  switch (e.event_type) {
    case "transition":
      return `${d.from_state} → ${d.to_state}`;
    case "placed":
      return `on ${d.worker} (${String(d.reason).replace(/_/g, " ")}${d.deps_total !== undefined ? `, ${d.deps_local} of ${d.deps_total} inputs there, ${bytes(d.local_bytes)}` : ""})`;
    case "task_completed":
      return `on ${d.worker} in ${seconds(d.duration_us / 1e6)}, ${bytes(d.nbytes)}`;
    case "transfer_start":
      return `${d.key}: ${d.from_worker} → ${d.to_worker}, ${bytes(d.nbytes)}${d.for_task ? ` for ${d.for_task}` : ""}`;
    case "transfer_complete":
      return `${d.key} at ${d.to_worker}`;
    case "transfer_failed":
      return `${d.key}: ${d.from_worker} → ${d.to_worker}: ${d.reason}`;
    case "deps_erred":
      return `because ${d.cause_key} failed`;
    default:
      return Object.entries(d)
        .map(([k, v]) => `${k.replace(/_/g, " ")} ${typeof v === "object" ? JSON.stringify(v) : v}`)
        .join(", ");
  }
}

function groupsView(main) {
  loading(main, "/api/groups?metadata=false", (box, r) => {
    box.append(
      section(
        `Groups (${number(r.groups.length)})`,
        table(
        [
          { title: "Group", value: (g) => link("group", { name: g.name }, groupName(g.name)) },
          { title: "Prefix", value: (g) => swatch(prefixColor(g.prefix), g.prefix) },
          { title: "Progress", value: (g) => groupBar(g) },
          { title: "Tasks", value: (g) => number(g.total), num: true, tip: "Tasks the scheduler holds (not counting forgotten ones)" },
          { title: "Waiting", value: (g) => number(g.waiting + g.queued + g.no_worker), num: true },
          { title: "Processing", value: (g) => number(g.processing), num: true },
          { title: "In memory", value: (g) => number(g.memory), num: true },
          { title: "Erred", value: (g) => erredCell(g), num: true, tip: ERRED_TIP },
          { title: "Forgotten", value: (g) => number(g.forgotten), num: true, tip: "Finished tasks whose results nobody needs any more: the scheduler forgot them" },
          { title: "Held", value: (g) => bytes(g.memory_bytes), num: true, tip: "Bytes of the group's results in memory" },
          { title: "Compute time", value: computeTimeCell, num: true, tip: COMPUTE_TIME_TIP },
        ],
        r.groups,
        { hook: "groups", rowHook: (g) => g.name, empty: "No group yet." },
        ),
      ),
    );
  });
}

function groupBar(g) {
  const parts = [[g.memory, 5], [g.forgotten, 7], [g.erred, 6], [g.processing, 4], [g.queued + g.no_worker, 2], [g.waiting, 1], [g.released, 0]];
  const total = parts.reduce((a, [v]) => a + v, 0) || 1;
  const bar = el("div", { class: "bar small" });
  for (const [v, s] of parts) if (v > 0) bar.append(el("span", { style: `width:${(100 * v) / total}%;background:${STATE_COLORS[s]}`, title: `${STATE_NAMES[s]}: ${v}` }));
  return bar;
}

function groupView(main, params) {
  const name = params.get("name") || "";
  main.append(el("h2", { "data-live": "group-name" }, groupName(name)));
  loading(main, `/api/groups/detail?${new URLSearchParams({ name })}`, (box, g) => {
    const rows = [
      ["Prefix", swatch(prefixColor(g.prefix), g.prefix)],
      ["Progress", groupBar(g)],
      ["Tasks held", number(g.total)],
      ["Waiting", number(g.waiting + g.queued + g.no_worker)],
      ["Processing", number(g.processing)],
      ["In memory", number(g.memory)],
      ["Tasks run", number(tasksRun(g))],
      ["Released after finishing", number(releasedAfterRun(g))],
      ["Erred now", number(g.erred)],
      ["Erred since the scheduler started", number(g.erred_since_start ?? 0)],
      ["Forgotten", number(g.forgotten)],
      ["Results held", bytes(g.memory_bytes)],
      ["Compute time", computeTimeCell(g)],
      ["Output", bytes(g.cumulative_bytes)],
      ["Example task", link("task", { key: g.example_key }, g.example_key)],
      ["Tasks of this prefix", link("tasks", { prefix: g.prefix }, `list ${g.prefix} tasks`)],
    ];
    if (g.metadata) rows.push(["Metadata", g.metadata]);
    if (g.graph_generation) rows.push(["Built by", g.graph_generation]);
    box.append(fieldTable(rows, "group"));
  });
}

// The graph of groups, reloaded every two seconds, and within half a second when the stream
// reports a new graph: one reload at a time, however many graphs a busy client submits.
function graphView(main, params) {
  // "/graph?max=N" draws at most N groups.
  const asked = Number.parseInt(params.get("max") ?? "", 10);
  const limit = asked > 0 ? Math.min(asked, MAX_NODES_LIMIT) : MAX_NODES;
  const info = el("p", { "data-section": "graph-info" }, "Loading…");
  const box = el("div", { class: "graph-box", "data-section": "graph" });
  const all = el("input", { type: "checkbox", "data-control": "graph-all" });
  all.addEventListener("change", () => {
    changed = true;
  });
  main.append(el("div", { class: "graph-head" }, info, el("label", { class: "muted" }, all, " with groups whose tasks are all forgotten"), stateLegend()), box);
  let stopped = false;
  let timer = null;
  let shownSig = "";
  let changed = false;
  let last = 0;
  async function reload() {
    changed = false;
    last = performance.now();
    try {
      // Groups whose tasks are all forgotten stay out unless asked for: after a run they would fill
      // the view with boxes of no task.
      const [graph, groups, cluster] = await Promise.all([getJson(`/api/groups/graph?metadata=false&all=${all.checked}`), getJson("/api/groups?metadata=false"), getJson("/api/cluster")]);
      const forgottenOnly = groups.groups.filter((g) => g.total === 0).length;
      const counts = new Map(groups.groups.map((g) => [g.name, g]));
      const sig = JSON.stringify([graph.names, graph.state, graph.total, graph.dep_indices, graph.dep_transfer_recv_logical_bytes, groups.groups]);
      if (sig !== shownSig && !stopped) {
        shownSig = sig;
        clear(box);
        const drawn = drawGroupGraph(box, graph, counts, { limit, onOpen: (name) => navigate(`/group?${new URLSearchParams({ name })}`) });
        clear(info).append(
          el("span", { "data-live": "graph-tasks", text: String(cluster.tasks_total) }),
          " tasks in ",
          el("span", { "data-live": "graph-groups", text: String(graph.names.length) }),
          graph.names.length === 1 ? " group" : " groups",
          drawn < graph.names.length ? el("span", { class: "muted", "data-live": "graph-bound", text: ` (showing ${drawn}: the groups with work left, then the largest)` }) : "",
          graph.names.length === 0 && !all.checked
            ? el("span", { class: "muted", "data-live": "graph-empty", text: forgottenOnly > 0 ? ` — every task is finished and forgotten; tick the box to see the ${plural(forgottenOnly, "group")} that ran` : " — no graph has been submitted" })
            : "",
        );
      }
    } catch (err) {
      info.textContent = String(err.message || err);
    }
  }
  async function loop() {
    if (stopped) return;
    if (changed || performance.now() - last >= 2000) await reload();
    if (!stopped) timer = setTimeout(loop, 500);
  }
  loop();
  const off = live.onUpdate((_, { graphChanged }) => {
    if (graphChanged) changed = true;
  });
  return () => {
    stopped = true;
    clearTimeout(timer);
    off();
  };
}

function erredView(main) {
  loading(main, "/api/erred?limit=200", (box, r) => {
    const ever = r.since_start ?? r.total;
    box.append(el("p", { "data-live": "erred-total", text: `${plural(r.total, "erred task")} held now, ${plural(r.n_groups, "kind")} of failure${r.n_secondary ? `, ${r.n_secondary} without a traceback` : ""}` }));
    box.append(el("p", { "data-live": "erred-since-start", text: `${plural(ever, "task")} erred since the scheduler started, released ones included (a task that erred twice counts twice).` }));
    r.groups.forEach((g, i) => {
      box.append(
        el(
          "details",
          { open: i === 0, "data-error-group": g.sample_key },
          el("summary", {}, el("b", { class: "bad", text: g.signature }), g.n_messages > 1 ? ` and ${plural(g.n_messages - 1, "other message")}` : "", ` · ${failedCount(g)}, in ${g.prefixes.map((p) => `${p.name} (${p.count})`).join(", ")}`),
          el("p", {}, "First: ", link("task", { key: g.sample_key }, g.sample_key), g.sample_worker ? ` on ${g.sample_worker}` : ""),
          el("pre", { class: "error", text: g.traceback }),
        ),
      );
    });
    box.append(el("h2", { text: `Erred tasks${r.returned < r.total ? ` (the first ${r.returned})` : ""}` }));
    box.append(
      table(
        [
          { title: "Key", value: (t) => link("task", { key: t.key }, t.key) },
          { title: "Worker", value: (t) => t.worker ?? "–" },
          { title: "Blocked dependents", value: (t) => number(t.n_dependents_blocked), num: true },
          { title: "Error", value: (t) => lastLine(t.exception_text) },
        ],
        r.tasks,
        { hook: "erred", empty: ever > 0 ? "No erred task is held now." : "No task has failed." },
      ),
    );
  });
  // Per group, the failures since the start: still there after the tasks are released.
  loading(main, "/api/groups?metadata=false", (box, r) => {
    const failed = r.groups.filter((g) => (g.erred_since_start || 0) > 0).sort((a, b) => b.erred_since_start - a.erred_since_start);
    box.append(
      section(
        "Groups with failures since the scheduler started",
        table(
          [
            { title: "Group", value: (g) => link("group", { name: g.name }, groupName(g.name)) },
            { title: "Erred since start", value: (g) => number(g.erred_since_start), num: true },
            { title: "Erred now", value: (g) => number(g.erred), num: true },
          ],
          failed,
          { hook: "erred-groups", rowHook: (g) => g.name, empty: "No task has failed." },
        ),
      ),
    );
  });
}

// The host part of an address: what comes before the port, without the scheme.
function hostOf(address) {
  const a = shortAddress(address);
  const colon = a.lastIndexOf(":");
  return colon > 0 && !a.endsWith("]") ? a.slice(0, colon) : a;
}

function plural(n, word) {
  return `${number(n)} ${word}${n === 1 ? "" : "s"}`;
}

function lastLine(text) {
  if (!text) return "–";
  const lines = String(text).trim().split("\n");
  return lines[lines.length - 1];
}

function transfersView(main, params) {
  const own = el("section", { "data-section": "own-transfers" }, el("h2", { text: "Between workers" }));
  const ownFigures = el("p", { "data-live": "own-transfers" });
  const chart = chartBox("transfers", { caption: "The workers' own transfers of task data to each other" });
  own.append(ownFigures, chart.node);
  main.append(own);
  const draw = everyFrame((update) => {
    const rates = live.transferRates();
    const now = rates.length ? rates[rates.length - 1][1] : 0;
    const received = update.workers.reduce((a, w) => a + w.bytes_received, 0);
    ownFigures.textContent = `now ${rate(now)}; received in all since the workers started: ${bytes(received)}`;
    timeChart(chart.canvas, chart.legend, [{ label: "received from other workers", color: ACTION_COLORS.transfer, values: rates }], { unit: UNITS.rate });
  }, 500);
  if (live.latest) draw(live.latest);
  const off = live.onUpdate(draw);
  loading(main, "/api/transfers", (box, r) => {
    const n = r.live_network;
    const c = r.cumulative_network;
    // The hosts, told apart by the workers' addresses: the interfaces count no traffic between
    // hosts of its own, so the page only says how many hosts there are.
    const hosts = new Set((live.latest ? live.latest.workers : []).map((w) => hostOf(w.address)));
    box.append(
      section(
        "Host network traffic",
        el("p", { class: "muted", "data-live": "hosts", text: hosts.size === 1 ? "The workers share one host: none of this traffic goes between hosts." : `The workers run on ${plural(hosts.size, "host")}.` }),
        el("p", { class: "muted", text: "The network interfaces of the workers' hosts, every process on them included, summed over the workers: workers that share a host each count the same traffic. The workers' own connections are those to the scheduler, the clients and each other, wherever they run; a transfer between two workers counts at both ends." }),
        fieldTable(
          [
            ["Coming in, not on the workers' own connections", `${rate(n.incoming_bps)} (${bytes(c.incoming_bytes)} in all)`],
            ["On the workers' own connections", `${rate(n.inter_worker_bps)} (${bytes(c.inter_worker_bytes)} in all)`],
            ["Going out, not on the workers' own connections", `${rate(n.outgoing_bps)} (${bytes(c.outgoing_bytes)} in all)`],
          ],
          "host-network",
        ),
      ),
    );
    box.append(
      section(
        `Pending transfers (${r.total}, ${bytes(r.total_bytes)})`,
        table(
          [
            { title: "Key", value: (t) => link("task", { key: t.data_key }, t.data_key) },
            { title: "From", value: (t) => t.from_worker ?? "–" },
            { title: "To", value: (t) => (t.to_workers || []).join(", ") },
            { title: "For", value: (t) => t.for_task ?? "–" },
            { title: "Bytes", value: (t) => bytes(t.total_bytes), num: true },
            { title: "Waiting", value: (t) => (t.oldest_age_ms === undefined ? "–" : seconds(t.oldest_age_ms / 1000)), num: true },
          ],
          r.transfers,
          { hook: "transfers", empty: "No transfer is pending." },
        ),
      ),
    );
  });
  loading(main, "/api/transfers/prefixes", (box, r) => {
    box.append(
      section(
        "Transfers by prefix",
        table(
          [
            { title: "Prefix", value: (p) => swatch(prefixColor(p.prefix), p.prefix) },
            { title: "Received", value: (p) => bytes(p.recv_logical_bytes), num: true, tip: "Bytes of this prefix's inputs received from other workers" },
            { title: "Messages", value: (p) => number(p.recv_msgs, 0), num: true },
            { title: "Sent", value: (p) => bytes(p.send_logical_bytes), num: true },
            { title: "On the wire", value: (p) => bytes(p.send_wire_bytes), num: true, tip: "Bytes written, after compression" },
            { title: "From", value: (p) => (p.sources || []).map((s) => `${s.prefix} (${bytes(s.recv_logical_bytes)})`).join(", ") || "–" },
          ],
          r.prefixes,
          { hook: "transfer-prefixes", empty: "No transfer yet." },
        ),
      ),
    );
  });
  loading(main, "/api/compression/prefixes", (box, r) => {
    box.append(
      section(
        "Compression",
        el("p", { class: "muted", text: "What compression did to the bytes of the values sent (network) or written (disk): \"2.00× smaller\" halves them; \"1.50× larger\" means the frames carried more bytes than the values held (small values, whose headers outweigh them)." }),
        table(
          [
            { title: "Prefix", value: (p) => p.prefix },
            { title: "Network", value: (p) => compressionCell(p.net), num: true, tip: "Bytes of the values against the bytes sent" },
            { title: "Disk", value: (p) => compressionCell(p.disk), num: true, tip: "Bytes of the values against the bytes written" },
          ],
          r.prefixes,
          { hook: "compression", empty: "Nothing was compressed yet." },
        ),
      ),
    );
  });
  return off;
}

// "2.00× smaller" or "1.50× larger", with the bytes before and after on hover: a bare ratio
// below 1 reads backwards.
function compressionCell(c) {
  if (!c || !c.codecs) return "–";
  const logical = c.codecs.logical.reduce((a, b) => a + b, 0);
  const wire = c.codecs.wire.reduce((a, b) => a + b, 0);
  if (!(wire > 0) || !(logical > 0)) return "–";
  const title = `${bytes(logical)} of values, ${bytes(wire)} after compression`;
  const r = logical / wire;
  if (number(r, 2) === "1") return el("span", { title, text: "unchanged" });
  return el("span", { title, text: r > 1 ? `${r.toFixed(2)}× smaller` : `${(1 / r).toFixed(2)}× larger` });
}

const LEVELS = [["error", "errors"], ["warn", "warnings and errors"], ["info", "info and above"], ["debug", "debug and above"], ["trace", "everything"]];

function logsView(main, params) {
  const form = el("form", { class: "filters", "data-form": "logs" });
  const level = el("select", { name: "level", title: "Lowest level shown" }, ...LEVELS.map(([v, t]) => el("option", { value: v, text: t, selected: (params.get("level") || "warn") === v })));
  const source = el("select", { name: "worker", title: "Where the lines were logged" }, el("option", { value: "", text: "scheduler and workers" }), el("option", { value: "scheduler", text: "scheduler", selected: params.get("worker") === "scheduler" }));
  for (const w of live.latest ? live.latest.workers : []) source.append(el("option", { value: w.address, text: w.address, selected: params.get("worker") === w.address }));
  if (params.get("worker") && ![...source.options].some((o) => o.value === params.get("worker"))) source.append(el("option", { value: params.get("worker"), text: params.get("worker"), selected: true }));
  const text = el("input", { name: "message_contains", placeholder: "message contains", value: params.get("message_contains") || "" });
  form.append(level, source, text, el("button", { type: "submit", text: "Show" }));
  const apply = (e) => {
    if (e) e.preventDefault();
    const q = { level: level.value };
    if (source.value) q.worker = source.value;
    if (text.value) q.message_contains = text.value;
    navigate(`/logs?${new URLSearchParams(q)}`);
  };
  form.addEventListener("submit", apply);
  level.addEventListener("change", apply);
  source.addEventListener("change", apply);
  main.append(form);
  const q = new URLSearchParams({ level: level.value, limit: "500" });
  if (params.get("worker")) q.set("worker", params.get("worker"));
  if (params.get("message_contains")) q.set("message_contains", params.get("message_contains"));
  loading(main, `/api/logs?${q}`, (box, r) => {
    const rows = r.logs.slice().reverse();
    box.append(el("p", { class: "muted", "data-live": "logs-count", text: `${rows.length} lines, newest first; ${r.workers_responded} of ${r.workers_queried} workers answered` }));
    box.append(
      table(
        [
          { title: "Time", value: (l) => clockNs(l.timestamp_ns, { ms: true }) },
          { title: "Level", value: (l) => el("span", { class: `level ${l.level}`, text: l.level }) },
          { title: "Where", value: (l) => (l.source.type === "Worker" ? l.source.address : "scheduler") },
          { title: "Target", value: (l) => l.target },
          { title: "Message", value: (l) => el("span", { class: "msg", text: unescapeLog(l.message) }) },
        ],
        rows,
        { hook: "logs", rowHook: (l) => l.level, empty: "No line matches." },
      ),
    );
  });
}
// A captured message keeps its control characters escaped (\n, \t, \", \u{1b}):
// A captured message keeps its control characters escaped ("\\n", "\\t", "\\\"", "\\u{1b}"):
// the page shows what they stand for, so that a traceback reads as lines.
const LOG_ESCAPES = { n: "\n", r: "", t: "\t", '"': '"', "\\": "\\", 0: "\u2400" };
function unescapeLog(text) {
  return String(text).replace(/\\(u\{([0-9a-fA-F]{1,6})\}|[nrt"\\0])/g, (_, e, hex) => {
    if (hex === undefined) return LOG_ESCAPES[e];
    const c = Number.parseInt(hex, 16);
    // Other control characters stay visible as their escape.
    return c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff ? `\\u{${hex}}` : String.fromCodePoint(c);
  });
}

function spansView(main, params) {
  const form = el("form", { class: "filters" });
  const name = el("input", { name: "name", placeholder: "name starts with", value: params.get("name") || "" });
  form.append(name, el("button", { type: "submit", text: "Show" }));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    navigate(`/spans?${new URLSearchParams(name.value ? { name: name.value } : {})}`);
  });
  main.append(form);
  const q = new URLSearchParams({ limit: "200" });
  if (params.get("name")) q.set("name", params.get("name"));
  loading(main, `/api/spans?${q}`, (box, r) => {
    const rows = r.spans.slice().reverse();
    box.append(el("p", { class: "muted", text: `${rows.length} spans, newest first, of ${number(r.total_in_buffer)} recorded` }));
    box.append(
      table(
        [
          { title: "Start", value: (s) => clockNs(s.start_ns, { ms: true }) },
          { title: "Span", value: (s) => s.name },
          { title: "Duration", value: (s) => seconds(s.duration_ns / 1e9), num: true },
          { title: "Count", value: (s) => (s.count === null ? "" : number(s.count)), num: true },
          { title: "Where", value: (s) => s.worker },
          { title: "Keys", value: (s) => (s.keys.length ? `${s.keys[0]}${s.keys.length > 1 ? ` and ${s.keys.length - 1} more` : ""}` : "") },
        ],
        rows,
        { hook: "spans", empty: "No span recorded." },
      ),
    );
  });
}

// ---------------------------------------------------------------------------------------------
// Routing.

function route() {
  if (stopView) stopView();
  stopView = null;
  hideTip();
  const name = location.pathname.replace(/^\/+/, "").split("/")[0];
  const [, view] = VIEWS[name] || VIEWS[""];
  const main = clear(document.getElementById("view"));
  main.dataset.view = name || "status";
  const parent = { worker: "workers", task: "tasks", group: "groups" }[name] ?? name;
  for (const a of app.querySelectorAll("nav a")) a.classList.toggle("active", a.getAttribute("href") === `/${parent}`);
  stopView = view(main, new URLSearchParams(location.search)) || null;
}

function navigate(href) {
  history.pushState(null, "", href);
  route();
}

document.addEventListener("click", (e) => {
  const a = e.target.closest("a[data-nav]");
  if (!a || e.ctrlKey || e.metaKey || e.shiftKey) return;
  e.preventDefault();
  navigate(a.getAttribute("href"));
});
window.addEventListener("popstate", route);
window.addEventListener("resize", () => live.notify({ force: true }));

shell();
live.onUpdate(updateStatus);
live.connect();
// The first view waits for the first snapshot (a tenth of a second) so that the prefixes get
// their colours in the scheduler's own order, the same in every view and every tab.
new Promise((resolve) => {
  const off = live.onUpdate(() => {
    off();
    resolve();
  });
  setTimeout(resolve, 2000);
}).then(route);
