// The dashboard application: a status view fed by the live stream, and views over the JSON
// routes under "/api". Routes are one path segment deep ("/tasks", "/task?key=…") so that the
// page's relative asset paths hold on every route; the server answers the page for all of them.
import { el, append, clear, setHook, table, bytes, number, seconds, link, getJson, seg } from "./dom.js";
import { LiveState } from "./live.js";
import { lineChart, taskStream, activityChart, colorOf } from "./charts.js";

const live = new LiveState();
const app = document.getElementById("app");
let stopView = null;

const STATE_NAMES = ["Released", "Waiting", "Queued", "NoWorker", "Processing", "Memory", "Erred", "Forgotten"];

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

function shell() {
  const nav = el("nav", { class: "nav" });
  for (const [path, [title]] of Object.entries(VIEWS)) {
    if (title) nav.append(el("a", { href: `/${path}`, "data-nav": "", text: title }));
  }
  const theme = el("button", {
    class: "theme",
    type: "button",
    text: "Theme",
    onclick: () => {
      const next = document.documentElement.dataset.theme === "dark" ? "light" : "dark";
      document.documentElement.dataset.theme = next;
      try {
        localStorage.setItem("velmor-theme", next);
      } catch (e) {
        /* storage may be off */
      }
    },
  });
  const status = el(
    "div",
    { class: "status", "data-status": "" },
    stat("Workers", "workers"),
    stat("Clients", "clients"),
    stat("Tasks", "tasks"),
    stat("Processing", "tasks_processing"),
    stat("In memory", "tasks_memory"),
    stat("Waiting", "tasks_waiting"),
    stat("Memory", "memory_total"),
    stat("Cloud", "cloud"),
    stat("Errors logged", "error_log_count"),
    el("span", { class: "conn", "data-live": "connection", text: "connecting" }),
  );
  append(app, [el("header", {}, el("h1", { text: "velmor" }), nav, theme), status, el("main", { id: "view" })]);
}

function stat(label, hook) {
  return el("span", { class: "stat" }, el("span", { class: "label", text: label }), el("b", { "data-live": hook, text: "–" }));
}

function updateStatus(update) {
  const s = update.status;
  const root = app.querySelector("[data-status]");
  for (const k of ["workers", "clients", "tasks", "tasks_processing", "tasks_memory", "tasks_waiting", "error_log_count"]) {
    setHook(root, k, s[k]);
  }
  setHook(root, "memory_total", bytes(s.memory_total));
  setHook(root, "cloud", s.cloud ? `${s.cloud} (${s.region ?? ""})` : "–");
  setHook(root, "connection", "live");
  root.dataset.state = "live";
}

// ---------------------------------------------------------------------------------------------
// Status view: live charts and tables from the stream.

function statusView(main) {
  const streamCanvas = el("canvas", { class: "chart tall", "data-chart": "task-stream" });
  const activityCanvas = el("canvas", { class: "chart", "data-chart": "activity" });
  const cpuCanvas = el("canvas", { class: "chart", "data-chart": "cpu" });
  const busyCanvas = el("canvas", { class: "chart", "data-chart": "busy" });
  const workers = el("div", { "data-section": "workers" });
  const progress = el("div", { "data-section": "progress" });
  const phases = el("div", { "data-section": "phases" });
  const streamCount = el("span", { "data-live": "stream-tasks", text: String(live.tasks.length) });
  append(main, [
    el("section", {}, el("h2", {}, "Task stream (", streamCount, " tasks)"), streamCanvas),
    section("Progress", progress),
    section("Workers", workers),
    el("div", { class: "row" }, section("Cores by prefix", activityCanvas), section("Scheduler CPU %", cpuCanvas)),
    section("Scheduler time per kind of work (ns per snapshot)", busyCanvas),
    section("Client phases", phases),
  ]);
  const draw = (update) => {
    streamCount.textContent = String(live.tasks.length);
    taskStream(streamCanvas, live.tasks);
    activityChart(activityCanvas, live.activity);
    lineChart(cpuCanvas, [{ label: "cpu", color: "#2563eb", values: live.points.map((p) => [p.timestamp_ns, p.cpu_percent]) }]);
    lineChart(busyCanvas, [
      { label: "busy", color: "#dc2626", values: live.points.map((p) => [p.timestamp_ns, p.busy_ns]) },
      { label: "dashboard", color: "#16a34a", values: live.points.map((p) => [p.timestamp_ns, p.dashboard_update_ns]) },
    ]);
    clear(workers).append(workerTable(update.workers));
    clear(progress).append(progressBars(update.prefixes));
    clear(phases).append(
      table(
        [
          { title: "Client", value: (p) => p.client },
          { title: "Phase", value: (p) => p.name },
          { title: "Key", value: (p) => p.key ?? "–" },
        ],
        update.active_client_phases,
        { hook: "phases" },
      ),
    );
  };
  if (live.latest) draw(live.latest);
  return live.onUpdate(draw);
}

function section(title, ...content) {
  return el("section", {}, el("h2", { text: title }), ...content);
}

function workerTable(rows) {
  return table(
    [
      { title: "Worker", value: (w) => link("worker", { address: w.address }, w.address) },
      { title: "Threads", value: (w) => w.nthreads, num: true },
      { title: "CPU %", value: (w) => number(w.cpu_percent), num: true },
      { title: "Memory", value: (w) => `${bytes(w.memory_used)} / ${bytes(w.memory_total)}`, num: true },
      { title: "Processing", value: (w) => w.tasks_processing, num: true },
      { title: "In memory", value: (w) => w.tasks_in_memory, num: true },
      { title: "Spilled", value: (w) => bytes(w.spilled_bytes), num: true },
      { title: "Sent", value: (w) => bytes(w.bytes_sent), num: true },
      { title: "Received", value: (w) => bytes(w.bytes_received), num: true },
      { title: "Paused", value: (w) => (w.paused ? "yes" : ""), num: false },
    ],
    rows,
    { hook: "workers", rowHook: (w) => w.address },
  );
}

function progressBars(prefixes) {
  const box = el("div", { class: "progress", "data-table": "prefixes" });
  for (const p of prefixes) {
    const c = p.state_counts;
    const total = c.slice(0, 7).reduce((a, b) => a + b, 0) || 1;
    const bar = el("div", { class: "bar" });
    for (const [i, cls] of [[5, "memory"], [4, "processing"], [2, "queued"], [1, "waiting"], [6, "erred"]]) {
      if (c[i] > 0) bar.append(el("span", { class: cls, style: `width:${(100 * c[i]) / total}%`, title: `${STATE_NAMES[i]}: ${c[i]}` }));
    }
    box.append(
      el(
        "div",
        { class: "prefix", "data-row": p.name },
        el("span", { class: "name", text: p.name }),
        bar,
        el("span", { class: "num", text: `${c[5]} / ${total} · ${seconds(p.time_remaining)} left` }),
      ),
    );
  }
  return box;
}

// ---------------------------------------------------------------------------------------------
// Views over the API.

function loading(main, path, render) {
  const box = el("div", { "data-loading": "" , text: "Loading…" });
  main.append(box);
  getJson(path)
    .then((data) => {
      clear(box);
      box.removeAttribute("data-loading");
      render(box, data);
    })
    .catch((err) => {
      box.textContent = String(err.message || err);
      box.dataset.error = "";
    });
}

function workersView(main) {
  loading(main, "/api/progress", (box, r) => box.append(section("Workers", workerTable(r.workers.map(toRow)))));
  function toRow(w) {
    return { ...w, memory_used: w.memory_bytes, memory_total: w.memory_limit ?? 0, tasks_in_memory: w.in_memory ?? w.tasks_in_memory, tasks_processing: w.processing ?? w.tasks_processing };
  }
}

function workerView(main, params) {
  const address = params.get("address") || "";
  main.append(el("h2", { text: address }));
  loading(main, `/api/workers/${seg(address)}`, (box, r) => {
    const keys = (list) => table([{ title: "Key", value: (t) => link("task", { key: t.key ?? t }, t.key ?? t) }], list);
    box.append(section(`Processing (${r.processing_total})`, keys(r.processing)));
    box.append(section(`In memory (${r.in_memory_total})`, keys(r.in_memory)));
    box.append(section(`Erred (${r.erred_total})`, keys(r.erred)));
  });
}

function tasksView(main, params) {
  const form = el("form", { class: "filters" });
  const state = el("input", { name: "state", placeholder: "state (e.g. processing,memory)", value: params.get("state") || "" });
  const prefix = el("input", { name: "prefix", placeholder: "prefix", value: params.get("prefix") || "" });
  form.append(state, prefix, el("button", { type: "submit", text: "Filter" }));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const q = {};
    if (state.value) q.state = state.value;
    if (prefix.value) q.prefix = prefix.value;
    navigate(`/tasks?${new URLSearchParams(q)}`);
  });
  main.append(form);
  const q = new URLSearchParams();
  for (const k of ["state", "prefix", "worker"]) if (params.get(k)) q.set(k, params.get(k));
  q.set("limit", "100");
  loading(main, `/api/tasks?${q}`, (box, r) => {
    box.append(el("p", { text: `${r.total_matching} matching` }));
    box.append(
      table(
        [
          { title: "Key", value: (t) => link("task", { key: t.key }, t.key) },
          { title: "State", value: (t) => t.state },
          { title: "Worker", value: (t) => t.worker ?? "–" },
          { title: "Bytes", value: (t) => bytes(t.nbytes), num: true },
        ],
        r.tasks,
        { hook: "tasks" },
      ),
    );
  });
}

function taskView(main, params) {
  const key = params.get("key") || "";
  main.append(el("h2", { "data-live": "task-key", text: key }));
  loading(main, `/api/task/${seg(key)}`, (box, r) => {
    const t = r.task;
    box.append(
      table(
        [
          { title: "Field", value: (x) => x[0] },
          { title: "Value", value: (x) => x[1] },
        ],
        Object.entries(t).map(([k, v]) => [k, typeof v === "object" && v !== null ? JSON.stringify(v) : v]),
      ),
    );
    if (t.exception_text) box.append(el("pre", { class: "error", text: t.exception_text }));
  });
  loading(main, `/api/story/${seg(key)}`, (box, r) => {
    box.append(
      section(
        "Story",
        table(
          [
            { title: "µs", value: (e) => e.timestamp_us, num: true },
            { title: "Event", value: (e) => e.event_type },
            { title: "Details", value: (e) => JSON.stringify(e.details) },
          ],
          r.events,
        ),
      ),
    );
  });
}

function groupsView(main) {
  loading(main, "/api/groups", (box, r) => {
    box.append(
      table(
        [
          { title: "Group", value: (g) => link("group", { name: g.name }, g.name) },
          { title: "Total", value: (g) => g.total, num: true },
          { title: "Memory", value: (g) => bytes(g.memory_bytes), num: true },
          { title: "Waiting", value: (g) => g.waiting + g.queued + g.no_worker, num: true },
          { title: "Processing", value: (g) => g.processing, num: true },
          { title: "In memory", value: (g) => g.memory, num: true },
          { title: "Erred", value: (g) => g.erred, num: true },
        ],
        r.groups,
        { hook: "groups" },
      ),
    );
  });
  // The graph of groups in dependency order: each group with the groups it reads from and the
  // bytes received over those edges.
  loading(main, "/api/groups/graph", (box, r) => {
    const rows = r.names.map((name, i) => {
      const ups = [];
      for (let e = r.dep_indptr[i]; e < r.dep_indptr[i + 1]; e += 1) {
        ups.push(`${r.names[r.dep_indices[e]]} (${bytes(r.dep_transfer_recv_logical_bytes[e])})`);
      }
      return { name, total: r.total[i], ups: ups.join(", ") };
    });
    box.append(
      section(
        "Group graph",
        table(
          [
            { title: "Group", value: (g) => g.name },
            { title: "Tasks", value: (g) => g.total, num: true },
            { title: "Reads from", value: (g) => g.ups || "–" },
          ],
          rows,
          { hook: "group-graph" },
        ),
      ),
    );
  });
}

function groupView(main, params) {
  const name = params.get("name") || "";
  main.append(el("h2", { "data-live": "group-name", text: name }));
  loading(main, `/api/groups/detail?${new URLSearchParams({ name })}`, (box, g) => {
    box.append(
      table(
        [
          { title: "Field", value: (x) => x[0] },
          { title: "Value", value: (x) => x[1] },
        ],
        Object.entries(g).map(([k, v]) => [k, typeof v === "object" && v !== null ? JSON.stringify(v) : v]),
        { hook: "group" },
      ),
    );
    if (g.example_key) box.append(el("p", {}, "Example task: ", link("task", { key: g.example_key }, g.example_key)));
  });
}

// The task graph as counts per state, kept current from the transitions since its cursor;
// reloaded when the stream reports another graph generation or the cursor was dropped.
function graphView(main) {
  const info = el("div", { "data-section": "graph" });
  const canvas = el("canvas", { class: "chart", "data-chart": "graph" });
  main.append(info, canvas);
  let graph = null;
  let timer = null;
  let stopped = false;
  async function reload() {
    try {
      graph = await getJson("/api/graph");
      render();
    } catch (err) {
      info.textContent = String(err.message || err);
    }
  }
  async function poll() {
    if (stopped) return;
    if (graph) {
      try {
        const t = await getJson(`/api/graph/transitions?since=${graph.cursor}`);
        if (t.dropped || (t.generation !== undefined && t.generation !== graph.generation)) return reload().then(schedule);
        const index = new Map(graph.keys.map((k, i) => [k, i]));
        t.keys.forEach((k, i) => {
          const at = index.get(k);
          if (at !== undefined) graph.state[at] = t.states[i];
        });
        graph.cursor = t.cursor;
        render();
      } catch (err) {
        info.textContent = String(err.message || err);
      }
    }
    schedule();
  }
  function schedule() {
    if (!stopped) timer = setTimeout(poll, 1000);
  }
  function render() {
    const counts = new Array(8).fill(0);
    for (const s of graph.state) counts[s] += 1;
    clear(info).append(
      el("p", {}, el("span", { "data-live": "graph-tasks", text: String(graph.keys.length) }), ` tasks, generation ${graph.generation}`),
      table(
        [
          { title: "State", value: (x) => x[0] },
          { title: "Tasks", value: (x) => x[1], num: true },
        ],
        STATE_NAMES.map((n, i) => [n, counts[i]]),
      ),
    );
    lineChart(canvas, [{ label: "state", color: colorOf("graph"), values: graph.state.map((s, i) => [i, s]) }], { yMax: 7 });
  }
  reload().then(schedule);
  const off = live.onUpdate((_, { graphChanged }) => {
    if (graphChanged) reload();
  });
  return () => {
    stopped = true;
    clearTimeout(timer);
    off();
  };
}

function erredView(main) {
  loading(main, "/api/erred", (box, r) => {
    box.append(el("p", { text: `${r.total} erred tasks in ${r.n_groups} groups` }));
    for (const g of r.groups) {
      box.append(el("details", {}, el("summary", { text: `${g.count} × ${g.signature}` }), el("pre", { class: "error", text: JSON.stringify(g, null, 2) })));
    }
    box.append(
      table(
        [
          { title: "Key", value: (t) => link("task", { key: t.key }, t.key) },
          { title: "Blocked", value: (t) => t.n_dependents_blocked, num: true },
          { title: "Error", value: (t) => t.exception_text ?? t.error ?? "" },
        ],
        r.tasks,
        { hook: "erred" },
      ),
    );
  });
}

function transfersView(main, params) {
  loading(main, "/api/transfers", (box, r) => {
    const n = r.live_network;
    box.append(el("p", { text: `in ${bytes(n.incoming_bps)}/s · between workers ${bytes(n.inter_worker_bps)}/s · out ${bytes(n.outgoing_bps)}/s` }));
    box.append(
      table(
        [
          { title: "Key", value: (t) => t.data_key },
          { title: "From", value: (t) => t.from_worker },
          { title: "To", value: (t) => (t.to_workers || []).join(", ") },
          { title: "For", value: (t) => t.for_task ?? "–" },
          { title: "Bytes", value: (t) => bytes(t.nbytes), num: true },
        ],
        r.transfers,
        { hook: "transfers" },
      ),
    );
  });
  loading(main, "/api/transfers/prefixes", (box, r) => {
    const rows = r.prefixes || r;
    box.append(
      section(
        "By prefix",
        table(
          [
            { title: "Prefix", value: (p) => p.prefix },
            { title: "Received", value: (p) => bytes(p.recv_logical_bytes), num: true },
            { title: "Sent", value: (p) => bytes(p.send_logical_bytes), num: true },
          ],
          Array.isArray(rows) ? rows : [],
        ),
      ),
    );
  });
  const demo = params.get("demo") === "1";
  main.append(el("p", {}, link("transfers", demo ? {} : { demo: "1" }, demo ? "Show live compression" : "Show the sample compression figures")));
  loading(main, demo ? "/demo-compression-prefixes.json" : "/api/compression/prefixes", (box, r) => {
    const ratio = (c) => {
      if (!c || !c.codecs) return "–";
      const logical = c.codecs.logical.reduce((a, b) => a + b, 0);
      const wire = c.codecs.wire.reduce((a, b) => a + b, 0);
      return wire > 0 ? `${number(logical / wire, 2)}×` : "–";
    };
    box.append(
      section(
        demo ? "Compression (sample)" : "Compression",
        table(
          [
            { title: "Prefix", value: (p) => p.prefix },
            { title: "Network ratio", value: (p) => ratio(p.net), num: true },
            { title: "Disk ratio", value: (p) => ratio(p.disk), num: true },
          ],
          r.prefixes,
          { hook: "compression" },
        ),
      ),
    );
  });
}

function logsView(main) {
  loading(main, "/api/logs?limit=500", (box, r) => {
    box.append(
      table(
        [
          { title: "Time", value: (l) => new Date(l.timestamp_ns / 1e6).toISOString() },
          { title: "Level", value: (l) => l.level },
          { title: "Source", value: (l) => (l.source.type === "Worker" ? l.source.address : "scheduler") },
          { title: "Target", value: (l) => l.target },
          { title: "Message", value: (l) => l.message },
        ],
        r.logs,
        { hook: "logs" },
      ),
    );
  });
}

function spansView(main) {
  loading(main, "/api/spans?limit=500", (box, r) => {
    box.append(
      table(
        [
          { title: "Span", value: (s) => s.name },
          { title: "Duration", value: (s) => seconds((s.duration_ns ?? s.end_ns - s.start_ns) / 1e9), num: true },
          { title: "Count", value: (s) => s.count ?? "", num: true },
          { title: "Source", value: (s) => s.source ?? s.worker ?? "" },
        ],
        r.spans,
        { hook: "spans" },
      ),
    );
  });
}

// ---------------------------------------------------------------------------------------------
// Routing.

function route() {
  if (stopView) stopView();
  stopView = null;
  const name = location.pathname.replace(/^\/+/, "").split("/")[0];
  const [, view] = VIEWS[name] || VIEWS[""];
  const main = clear(document.getElementById("view"));
  main.dataset.view = name || "status";
  for (const a of app.querySelectorAll("nav a")) a.classList.toggle("active", a.getAttribute("href") === `/${name}`);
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

shell();
live.onUpdate(updateStatus);
live.connect();
route();
