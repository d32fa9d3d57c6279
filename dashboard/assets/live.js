// The live stream: one WebSocket to "/ws", reconnecting, and the history built from the
// snapshots' increments. A new clear_generation (a cluster restart) starts the history over.

const MAX_TASKS = 5000;
const MAX_POINTS = 3000;
const MAX_BINS = 720;
const MAX_SPANS = 2000;

export class LiveState {
  constructor() {
    this.listeners = new Set();
    this.connected = false;
    this.reset();
    this.clearGeneration = null;
    this.graphGeneration = null;
  }

  reset() {
    this.latest = null;
    this.tasks = [];
    this.activity = [];
    this.schedulerSpans = [];
    this.clientSpans = [];
    this.points = [];
    this.clientPoints = [];
  }

  onUpdate(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  apply(update) {
    if (this.clearGeneration !== null && update.clear_generation !== this.clearGeneration) this.reset();
    const graphChanged = this.graphGeneration !== null && update.graph_generation !== this.graphGeneration;
    this.clearGeneration = update.clear_generation;
    this.graphGeneration = update.graph_generation;
    this.latest = update;
    push(this.tasks, update.task_stream, MAX_TASKS);
    push(this.activity, update.worker_activity, MAX_BINS);
    push(this.schedulerSpans, update.scheduler_stream, MAX_SPANS);
    push(this.clientSpans, update.client_stream, MAX_SPANS);
    push(this.points, update.scheduler_timeseries, MAX_POINTS);
    push(this.clientPoints, update.client_timeseries, MAX_POINTS);
    for (const fn of this.listeners) fn(update, { graphChanged });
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

function push(list, items, max) {
  if (!items || items.length === 0) return;
  for (const item of items) list.push(item);
  if (list.length > max) list.splice(0, list.length - max);
}
