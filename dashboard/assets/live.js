// The live stream: one WebSocket to "/ws", reconnecting, and the history built from the
// snapshots' increments. A tab opened late fills its task stream and activity from the
// scheduler's event log, and its worker, transfer and scheduler charts from the samples the
// scheduler keeps. A new clear_generation (a cluster restart) starts the history over.
import { getJson, keySplit, clockNs } from "./dom.js";
import { prefixColor } from "./charts.js";

const MAX_TASKS = 5000;
// The most finished tasks the event log gives in one answer.
const BACKFILL_LIMIT = 2000;
const MAX_POINTS = 3000;
const MAX_BINS = 720;
const MAX_SPANS = 2000;
const MAX_WORKER_SAMPLES = 1200;
const WORKER_SAMPLE_NS = 500e6;
const BIN_NS = 500e6;
const WORKER_POLL_MS = 2000;

export class LiveState {
  constructor() {
    this.listeners = new Set();
    this.connected = false;
    this.clearGeneration = null;
    this.graphGeneration = null;
    // Which scheduler this page belongs to: its address and when it started, from its log.
    this.identity = null;
    // The workers' rows of the workers report (memory limit, managed memory), by address.
    this.workerInfo = new Map();
    this.reset();
    this.pollWorkers();
  }

  reset() {
    this.latest = null;
    this.tasks = [];
    this.taskKeys = new Set();
    this.activity = [];
    this.schedulerSpans = [];
    this.clientSpans = [];
    this.points = [];
    this.clientPoints = [];
    this.workerHistory = new Map();
    this.transferHistory = [];
    // Threads busy per prefix as each snapshot found them, averaged per half-second bin: the
    // work still running, which the finished tasks' bins show only once it is done.
    this.running = [];
    // Per prefix, the end of the newest finished computation the page knows of.
    this.finishedEdge = new Map();
    this.clock = null;
    this.backfilled = false;
    this.backfillNote = null;
  }

  onUpdate(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  notify(extra = {}) {
    if (!this.latest) return;
    for (const fn of this.listeners) fn(this.latest, extra);
  }

  apply(update) {
    if (this.clearGeneration !== null && update.clear_generation !== this.clearGeneration) {
      this.reset();
      this.backfilled = true;
    }
    const graphChanged = this.graphGeneration !== null && update.graph_generation !== this.graphGeneration;
    this.clearGeneration = update.clear_generation;
    this.graphGeneration = update.graph_generation;
    this.latest = update;
    for (const p of update.prefixes) prefixColor(p.name);
    for (const t of update.task_stream) {
      this.taskKeys.add(t.key);
      this.tasks.push(t);
      this.noteFinished(t);
    }
    trim(this.tasks, MAX_TASKS, (t) => this.taskKeys.delete(t.key));
    addBins(this.activity, update.worker_activity, MAX_BINS);
    push(this.schedulerSpans, update.scheduler_stream, MAX_SPANS);
    push(this.clientSpans, update.client_stream, MAX_SPANS);
    push(this.points, update.scheduler_timeseries, MAX_POINTS);
    push(this.clientPoints, update.client_timeseries, MAX_POINTS);
    this.sampleWorkers(update);
    this.sampleRunning(update);
    if (!this.backfilled) {
      this.backfilled = true;
      this.backfill();
      this.loadHistory();
    }
    for (const fn of this.listeners) fn(update, { graphChanged });
  }

  // The time of this snapshot on the cluster's clock: its process sample's timestamp.
  static stamp(update) {
    const p = update.scheduler_timeseries;
    return p && p.length ? p[p.length - 1].timestamp_ns : Date.now() * 1e6;
  }

  // The cluster's clock now: its newest sample's time plus what passed here since it came.
  now() {
    return this.clock ? this.clock.ns + (performance.now() - this.clock.at) * 1e6 : Date.now() * 1e6;
  }

  noteFinished(t) {
    const prefix = keySplit(t.key);
    for (const s of t.startstops) {
      if (s.action === "compute" && s.stop_ns > (this.finishedEdge.get(prefix) ?? 0)) this.finishedEdge.set(prefix, s.stop_ns);
    }
  }

  // The threads each prefix keeps busy now: its tasks processing on workers, scaled down
  // together when they outnumber the threads (the rest wait on their workers for a thread).
  sampleRunning(update) {
    const p = update.scheduler_timeseries;
    if (p && p.length) this.clock = { ns: p[p.length - 1].timestamp_ns, at: performance.now() };
    const t = this.now();
    const processing = update.prefixes.filter((x) => x.state_counts[4] > 0).map((x) => [x.name, x.state_counts[4]]);
    const total = processing.reduce((a, [, n]) => a + n, 0);
    const scale = total > 0 ? Math.min(1, this.threads() / total) : 0;
    const start = Math.floor(t / BIN_NS) * BIN_NS;
    let bin = this.running[this.running.length - 1];
    if (!bin || bin.start_ns !== start) {
      bin = { start_ns: start, end_ns: start + BIN_NS, samples: 0, sums: new Map() };
      this.running.push(bin);
      trim(this.running, MAX_BINS);
    }
    bin.samples += 1;
    for (const [name, n] of processing) bin.sums.set(name, (bin.sums.get(name) || 0) + n * scale);
  }

  // Work still running at the live edge, per bin: for each prefix, from the bin of its newest
  // finished computation on, the threads it kept busy less what its finished tasks already
  // account for there. [{start_ns, end_ns, prefixes: [{prefix, cores}]}]
  runningBins() {
    const finished = new Map(this.activity.map((b) => [b.start_ns, b]));
    const out = [];
    for (const b of this.running) {
      const prefixes = [];
      for (const [prefix, sum] of b.sums) {
        const edge = this.finishedEdge.get(prefix) ?? 0;
        if (b.end_ns <= edge) continue;
        const done = finished.get(b.start_ns)?.prefixes.find((p) => p.prefix === prefix)?.cores ?? 0;
        const cores = sum / b.samples - done;
        if (cores > 0.01) prefixes.push({ prefix, cores });
      }
      if (prefixes.length) out.push({ start_ns: b.start_ns, end_ns: b.end_ns, prefixes });
    }
    return out;
  }

  sampleWorkers(update) {
    const t = LiveState.stamp(update);
    let received = 0;
    for (const w of update.workers) {
      received += w.bytes_received;
      let h = this.workerHistory.get(w.address);
      if (!h) {
        h = [];
        this.workerHistory.set(w.address, h);
      }
      if (h.length && t - h[h.length - 1].t < WORKER_SAMPLE_NS) continue;
      const info = this.workerInfo.get(w.address);
      h.push({
        t,
        cpu: w.cpu_percent,
        memory: w.memory_used,
        managed: info ? info.managed_memory_bytes : null,
        spilled: w.spilled_bytes,
        paused: w.paused,
      });
      if (h.length > MAX_WORKER_SAMPLES) h.splice(0, h.length - MAX_WORKER_SAMPLES);
    }
    for (const address of this.workerHistory.keys()) {
      if (!update.workers.some((w) => w.address === address)) this.workerHistory.delete(address);
    }
    const th = this.transferHistory;
    if (!th.length || t - th[th.length - 1].t >= WORKER_SAMPLE_NS) {
      th.push({ t, received });
      if (th.length > MAX_WORKER_SAMPLES) th.splice(0, th.length - MAX_WORKER_SAMPLES);
    }
  }

  // Bytes per second the workers received from each other over the samples' span, as
  // [t, rate] points: the workers' own transfer counters, not the hosts' interfaces.
  transferRates() {
    const out = [];
    const th = this.transferHistory;
    for (let i = 1; i < th.length; i += 1) {
      const dt = (th[i].t - th[i - 1].t) / 1e9;
      if (dt > 0) out.push([th[i].t, Math.max(0, th[i].received - th[i - 1].received) / dt]);
    }
    return out;
  }

  threads() {
    return this.latest ? this.latest.workers.reduce((a, w) => a + w.nthreads, 0) : 0;
  }

  async pollWorkers() {
    try {
      const r = await getJson("/api/workers");
      this.workerInfo = new Map(r.workers.map((w) => [w.address, w]));
    } catch (err) {
      /* the next poll tries again */
    }
    setTimeout(() => this.pollWorkers(), WORKER_POLL_MS);
  }

  // The scheduler's address and start time, from the line it logs when it starts listening.
  async loadIdentity() {
    if (this.identity) return this.identity;
    try {
      const q = new URLSearchParams({ worker: "scheduler", message_contains: "Scheduler listening on ", limit: "1" });
      const r = await getJson(`/api/logs?${q}`);
      const line = r.logs[0];
      if (line) {
        const m = /Scheduler listening on (\S+)/.exec(line.message);
        this.identity = { address: m ? m[1] : null, startedNs: line.timestamp_ns };
      }
    } catch (err) {
      /* shown as unknown */
    }
    return this.identity;
  }

  // A tab opened after work ran: the newest finished and failed tasks of the scheduler's
  // event log become the history the stream would have shown. Event times count from the
  // scheduler's start; its start line in the log places them on the clock.
  async backfill() {
    const identity = await this.loadIdentity();
    const generation = this.clearGeneration;
    let events;
    let matching;
    try {
      const r = await getJson(`/api/events?kind=task&limit=${BACKFILL_LIMIT}`);
      events = r.events;
      matching = r.total_matching;
    } catch (err) {
      return;
    }
    if (this.clearGeneration !== generation) return;
    if (!identity) {
      this.backfillNote = "the scheduler's start is not in its log any more: earlier tasks are not shown";
      this.notify();
      return;
    }
    const rows = [];
    for (const e of events) {
      if (!e.key || this.taskKeys.has(e.key)) continue;
      // Tasks the stream brought are skipped by key: one that finished while the oldest streamed
      // ones ran, but reached the stream earlier, is still wanted.
      const stop = identity.startedNs + e.timestamp_us * 1e3;
      const erred = e.kind === "task_erred";
      const start = erred ? stop : stop - (e.duration_us || 0) * 1e3;
      rows.push({
        key: e.key,
        worker: e.worker || "?",
        thread_id: 0,
        startstops: [{ action: erred ? "erred" : "compute", start_ns: start, stop_ns: stop }],
        erred,
        estimated: true,
      });
    }
    // The event log answers with its newest events only: say how many older ones are left out,
    // or the time before the oldest shown would look idle.
    const left = matching - events.length;
    if (left > 0) {
      const oldest = events.length ? identity.startedNs + events[events.length - 1].timestamp_us * 1e3 : null;
      this.backfillNote = `${left.toLocaleString("en-US")} older tasks${oldest ? ` (finished before ${clockNs(oldest)})` : ""} are not shown: the event log gives a tab opened late its newest ${BACKFILL_LIMIT.toLocaleString("en-US")} only.`;
    }
    rows.reverse();
    for (const r of rows) {
      this.taskKeys.add(r.key);
      this.noteFinished(r);
    }
    this.tasks = rows.concat(this.tasks);
    trim(this.tasks, MAX_TASKS, (t) => this.taskKeys.delete(t.key));
    const firstBin = this.activity.length ? this.activity[0].start_ns : Infinity;
    this.activity = binTasks(rows, firstBin).concat(this.activity);
    trim(this.activity, MAX_BINS);
    this.notify();
  }

  // A tab opened after work ran: the scheduler's own samples from before the first snapshot
  // this tab received go in front of what the stream brought since.
  async loadHistory() {
    const generation = this.clearGeneration;
    let h;
    try {
      h = await getJson("/api/dashboard/history");
    } catch (err) {
      return;
    }
    if (this.clearGeneration !== generation) return;
    const firstPoint = this.points.length ? this.points[0].timestamp_ns : Infinity;
    const older = h.scheduler_timeseries.filter((p) => p.timestamp_ns < firstPoint);
    this.points = older.concat(this.points);
    trim(this.points, MAX_POINTS);
    const known = new Set(this.latest ? this.latest.workers.map((w) => w.address) : []);
    const earlier = new Map();
    const transfers = [];
    const firstTransfer = this.transferHistory.length ? this.transferHistory[0].t : Infinity;
    for (const sample of h.worker_samples) {
      const t = sample.timestamp_ns;
      let received = 0;
      for (const w of sample.workers) {
        received += w.bytes_received;
        if (!known.has(w.address)) continue;
        const live = this.workerHistory.get(w.address);
        if (live && live.length && t >= live[0].t) continue;
        if (!earlier.has(w.address)) earlier.set(w.address, []);
        earlier.get(w.address).push({ t, cpu: w.cpu_percent, memory: w.memory_used, managed: w.managed_bytes, spilled: w.spilled_bytes, paused: w.paused });
      }
      if (t < firstTransfer) transfers.push({ t, received });
    }
    for (const [address, rows] of earlier) {
      const h2 = rows.concat(this.workerHistory.get(address) || []);
      if (h2.length > MAX_WORKER_SAMPLES) h2.splice(0, h2.length - MAX_WORKER_SAMPLES);
      this.workerHistory.set(address, h2);
    }
    this.transferHistory = transfers.concat(this.transferHistory);
    trim(this.transferHistory, MAX_WORKER_SAMPLES);
    this.historyLoaded = { points: older.length, workerSamples: [...earlier.values()].reduce((a, r) => a + r.length, 0), transferSamples: transfers.length };
    document.documentElement.dataset.history = JSON.stringify(this.historyLoaded);
    this.notify({ force: true });
  }

  connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}/ws`);
    socket.onopen = () => {
      this.connected = true;
      this.notifyConnection();
    };
    socket.onmessage = (event) => {
      try {
        this.apply(JSON.parse(event.data));
      } catch (err) {
        console.warn("dashboard: bad snapshot", err);
      }
    };
    socket.onclose = () => {
      this.connected = false;
      this.notifyConnection();
      setTimeout(() => this.connect(), 1000);
    };
  }

  notifyConnection() {
    document.documentElement.dataset.connected = this.connected ? "yes" : "no";
  }
}

// Activity bins of computations from tasks, for the time before `before_ns`.
function binTasks(tasks, beforeNs) {
  const bins = new Map();
  for (const t of tasks) {
    for (const s of t.startstops) {
      if (s.action !== "compute") continue;
      const prefix = keySplit(t.key);
      for (let b = Math.floor(s.start_ns / BIN_NS) * BIN_NS; b < s.stop_ns && b + BIN_NS <= beforeNs; b += BIN_NS) {
        const busy = Math.min(s.stop_ns, b + BIN_NS) - Math.max(s.start_ns, b);
        if (busy <= 0) continue;
        let bin = bins.get(b);
        if (!bin) {
          bin = { start_ns: b, end_ns: b + BIN_NS, compute_cores: 0, transfer_cores: 0, disk_cores: 0, byPrefix: new Map() };
          bins.set(b, bin);
        }
        bin.compute_cores += busy / BIN_NS;
        bin.byPrefix.set(prefix, (bin.byPrefix.get(prefix) || 0) + busy / BIN_NS);
      }
    }
  }
  return [...bins.values()]
    .sort((a, b) => a.start_ns - b.start_ns)
    .map(({ byPrefix, ...b }) => ({ ...b, prefixes: [...byPrefix].map(([prefix, cores]) => ({ prefix, cores })).sort((x, y) => y.cores - x.cores) }));
}

// A half-second bin comes again when tasks that finish later ran in it: its work is added to
// the bin held, so that every bin is drawn once with all of it. The list stays in time order.
function addBins(list, items, max) {
  if (!items || items.length === 0) return;
  for (const bin of items) {
    let i = list.length;
    while (i > 0 && list[i - 1].start_ns > bin.start_ns) i -= 1;
    const held = i > 0 ? list[i - 1] : null;
    if (!held || held.start_ns !== bin.start_ns) {
      list.splice(i, 0, { ...bin, prefixes: bin.prefixes.map((p) => ({ ...p })) });
      continue;
    }
    held.compute_cores = (held.compute_cores || 0) + (bin.compute_cores || 0);
    held.transfer_cores = (held.transfer_cores || 0) + (bin.transfer_cores || 0);
    held.disk_cores = (held.disk_cores || 0) + (bin.disk_cores || 0);
    for (const p of bin.prefixes) {
      const same = held.prefixes.find((q) => q.prefix === p.prefix);
      if (same) same.cores += p.cores;
      else held.prefixes.push({ ...p });
    }
    held.prefixes.sort((a, b) => b.cores - a.cores);
  }
  trim(list, max);
}

function push(list, items, max) {
  if (!items || items.length === 0) return;
  for (const item of items) list.push(item);
  trim(list, max);
}

function trim(list, max, dropped) {
  if (list.length <= max) return;
  const gone = list.splice(0, list.length - max);
  if (dropped) for (const item of gone) dropped(item);
}
