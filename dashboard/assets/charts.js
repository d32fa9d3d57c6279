// Canvas charts with axes, units, legends and hover details: lines over time, stacked bars of
// cores per time bin, the task stream (one lane per worker thread) and the colour of each key
// prefix, shared by every chart and table of the page.
import { el, clear, bytes, number, seconds, clockNs, keySplit } from "./dom.js";

// Colours of the phases that are not computations; prefixes never get these.
// Task states by their codes (0 Released ... 7 Forgotten) and their colours.
export const STATE_NAMES = ["Released", "Waiting", "Queued", "NoWorker", "Processing", "Memory", "Erred", "Forgotten"];
// Released and forgotten tasks share a colour: neither holds a result.
export const STATE_COLORS = ["#94a3b8", "#cbd5e1", "#a5b4fc", "#f59e0b", "#16a34a", "#2563eb", "#dc2626", "#94a3b8"];

export const ACTION_COLORS = { transfer: "#dc2626", disk: "#78716c", deserialize: "#f59e0b", erred: "#c026d3" };
const PREFIX_PALETTE = [
  "#2563eb", "#16a34a", "#9333ea", "#0891b2", "#ea580c", "#db2777", "#65a30d", "#4f46e5",
  "#0d9488", "#c026d3", "#ca8a04", "#0284c7", "#7c3aed", "#059669", "#e11d48", "#a16207",
  "#1d4ed8", "#15803d", "#be185d", "#0e7490",
];
const WORKER_PALETTE = ["#2563eb", "#16a34a", "#ea580c", "#9333ea", "#0891b2", "#db2777", "#ca8a04", "#4f46e5"];
const prefixColors = new Map();
const workerColors = new Map();

// One colour per name for the page's life, handed out from a palette in the order the names are
// first met.
function colorFrom(assigned, palette, name) {
  let c = assigned.get(name);
  if (!c) {
    c = palette[assigned.size % palette.length];
    assigned.set(name, c);
  }
  return c;
}

// Prefixes: the live stream registers them in the scheduler's own order first.
export function prefixColor(prefix) {
  return colorFrom(prefixColors, PREFIX_PALETTE, prefix);
}

export function workerColor(address) {
  return colorFrom(workerColors, WORKER_PALETTE, address);
}

export function swatch(color, label, { dash = false, title } = {}) {
  return el("span", { class: "key", title }, el("i", { class: dash ? "sw dash" : "sw", style: `--c:${color}` }), label);
}

// ---------------------------------------------------------------------------------------------
// Units of an axis: how a value is written and where the ticks fall.

// A tick label keeps as many decimals as the step between ticks needs.
const decimals = (step) => (step > 0 && step < 1 ? Math.min(3, Math.ceil(-Math.log10(step))) : 0);

export const UNITS = {
  bytes: { fmt: (v) => bytes(v), base: 1024, min: 1024 },
  rate: { fmt: (v) => `${bytes(v)}/s`, base: 1024, min: 1024 },
  percent: { fmt: (v, step) => `${number(v, step === undefined ? 1 : decimals(step))}%` },
  cores: { fmt: (v, step) => number(v, step === undefined ? 2 : decimals(step)) },
  count: { fmt: (v) => number(v, 0) },
};

function niceStep(span, count, base) {
  if (!(span > 0)) return 1;
  const raw = span / count;
  if (base === 1024) {
    // Byte axes step through binary units: 1, 2, 4 ... 512 of B, KiB, MiB, GiB, so that every
    // tick is a round figure of the unit it is written in ("768 B/s", "1.00 KiB/s", never
    // "1.46 KiB/s" after "1000 B/s").
    const unit = 1024 ** Math.max(0, Math.floor(Math.log(raw) / Math.log(1024)));
    let step = 1;
    while (step * unit < raw) step *= 2;
    return step * unit;
  }
  const mag = 10 ** Math.floor(Math.log10(raw));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * mag >= raw) return m * mag;
  return 10 * mag;
}

function valueTicks(max, unit, count = 4) {
  max = Math.max(max, unit.min || 0);
  const step = niceStep(max, count, unit.base);
  const top = Math.max(step, Math.ceil(max / step - 1e-9) * step);
  const ticks = [];
  for (let i = 0; i * step <= top + step / 2; i += 1) ticks.push(i * step);
  return { ticks, top, step };
}

const TIME_STEPS_S = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 21600];

function timeTicks(t0, t1, widthPx) {
  const spanS = (t1 - t0) / 1e9;
  const wanted = Math.max(2, Math.floor(widthPx / 90));
  const step = TIME_STEPS_S.find((s) => spanS / s <= wanted) ?? TIME_STEPS_S[TIME_STEPS_S.length - 1];
  const stepNs = step * 1e9;
  const ticks = [];
  for (let t = Math.ceil(t0 / stepNs) * stepNs; t <= t1; t += stepNs) ticks.push(t);
  return ticks;
}

// ---------------------------------------------------------------------------------------------
// Canvas set-up and the shared tooltip.

function prepare(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || 600;
  const height = canvas.clientHeight || 160;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const style = getComputedStyle(canvas);
  const fg = style.color || "#111";
  const grid = style.getPropertyValue("--grid").trim() || "rgba(127,127,127,0.25)";
  const muted = style.getPropertyValue("--muted").trim() || fg;
  ctx.font = "11px system-ui, sans-serif";
  return { ctx, width, height, fg, grid, muted };
}

let tip = null;

export function showTip(event, lines) {
  if (!tip) {
    tip = el("div", { class: "tooltip", role: "tooltip", "data-tooltip": "" });
    document.body.append(tip);
  }
  clear(tip);
  for (const line of lines) {
    if (line instanceof Node) tip.append(line);
    else tip.append(el("div", { text: line }));
  }
  tip.hidden = false;
  const pad = 14;
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  let x = event.clientX + pad;
  let y = event.clientY + pad;
  if (x + w > window.innerWidth - 4) x = event.clientX - w - pad;
  if (y + h > window.innerHeight - 4) y = event.clientY - h - pad;
  tip.style.left = `${Math.max(4, x)}px`;
  tip.style.top = `${Math.max(4, y)}px`;
}

export function hideTip() {
  if (tip) tip.hidden = true;
}

// Each chart keeps its latest hit test on its canvas; one pair of handlers per canvas asks it.
function hover(canvas, hit) {
  canvas.__hit = hit;
  if (canvas.__hovered) return;
  canvas.__hovered = true;
  const move = (event) => {
    const r = canvas.getBoundingClientRect();
    const lines = canvas.__hit ? canvas.__hit(event.clientX - r.left, event.clientY - r.top) : null;
    if (lines && lines.length) showTip(event, lines);
    else hideTip();
  };
  canvas.addEventListener("mousemove", move);
  canvas.addEventListener("mouseleave", hideTip);
}

// A chart's frame: the canvas, its legend and its title line (unit of the values).
export function chartBox(hook, { tall = false, caption } = {}) {
  const canvas = el("canvas", { class: tall ? "chart tall" : "chart", "data-chart": hook });
  const legend = el("div", { class: "legend", "data-legend": hook });
  const node = el("figure", { class: "chart-box" }, canvas, legend, caption ? el("figcaption", { class: "muted", text: caption }) : null);
  return { node, canvas, legend };
}

function setLegend(legend, items) {
  if (!legend) return;
  const sig = items.map((i) => `${i.label}|${i.color}|${i.dash ? 1 : 0}`).join(";");
  if (legend.__sig === sig) return;
  legend.__sig = sig;
  clear(legend).append(...items.map((i) => swatch(i.color, i.label, i)));
}

function drawTimeAxis(g, sx, t0, t1, pad) {
  const { ctx, width, height, grid, muted } = g;
  ctx.fillStyle = muted;
  ctx.textAlign = "center";
  ctx.textBaseline = "top";
  for (const t of timeTicks(t0, t1, width - pad.left - pad.right)) {
    const x = sx(t);
    ctx.strokeStyle = grid;
    ctx.beginPath();
    ctx.moveTo(x, pad.top);
    ctx.lineTo(x, height - pad.bottom);
    ctx.stroke();
    const label = clockNs(t);
    const half = ctx.measureText(label).width / 2;
    if (x - half >= 0 && x + half <= width) ctx.fillText(label, x, height - pad.bottom + 3);
  }
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
}

// The left pad that holds the widest value label whole ("192 MiB/s" as well as "0 B/s").
const LABEL_GAP = 4;
function valuePad(g, { ticks, step }, unit) {
  let widest = 0;
  for (const v of ticks) widest = Math.max(widest, g.ctx.measureText(unit.fmt(v, step)).width);
  return Math.max(30, Math.ceil(widest) + LABEL_GAP + 4);
}

function drawValueAxis(g, canvas, sy, { ticks, step }, unit, pad) {
  const { ctx, width, grid, muted } = g;
  ctx.textAlign = "right";
  ctx.textBaseline = "middle";
  // What was drawn where, for whoever checks that no label is cut at the canvas's edge.
  const drawn = [];
  for (const v of ticks) {
    const y = sy(v);
    ctx.strokeStyle = grid;
    ctx.beginPath();
    ctx.moveTo(pad.left, y);
    ctx.lineTo(width - pad.right, y);
    ctx.stroke();
    ctx.fillStyle = muted;
    const label = unit.fmt(v, step);
    ctx.fillText(label, pad.left - LABEL_GAP, y);
    drawn.push({ text: label, left: pad.left - LABEL_GAP - ctx.measureText(label).width });
  }
  canvas.dataset.valueLabels = JSON.stringify(drawn);
  ctx.textAlign = "left";
  ctx.textBaseline = "alphabetic";
}

function nearestIndex(values, t) {
  let lo = 0;
  let hi = values.length - 1;
  if (hi < 0) return -1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid][0] < t) lo = mid + 1;
    else hi = mid;
  }
  if (lo > 0 && Math.abs(values[lo - 1][0] - t) < Math.abs(values[lo][0] - t)) return lo - 1;
  return lo;
}

// ---------------------------------------------------------------------------------------------
// Lines over time.
//
// series: [{label, color, values: [[t_ns, y], ...] ascending, dash (true or a dash pattern)}]
// bands: [{from_ns, to_ns, color, label}] shaded spans (for example a paused worker)
export function timeChart(canvas, legend, series, { unit = UNITS.count, yMax, bands = [], limits = [] } = {}) {
  const g = prepare(canvas);
  const { ctx, width, height } = g;
  const pad = { left: 30, right: 10, top: 8, bottom: 18 };
  let t0 = Infinity;
  let t1 = -Infinity;
  let top = yMax ?? 0;
  for (const s of series) {
    for (const [t, y] of s.values) {
      if (t < t0) t0 = t;
      if (t > t1) t1 = t;
      if (yMax === undefined && Number.isFinite(y) && y > top) top = y;
    }
  }
  // Where the drawn history starts, for whoever checks that a late tab shows the time before it.
  canvas.dataset.firstNs = Number.isFinite(t0) ? String(t0) : "";
  // A limit far above the values would flatten them: it is named as off the scale instead.
  for (const l of limits) if (Number.isFinite(l.value) && l.value > top && l.value <= top * 4) top = l.value;
  const limitItems = limits.map((l) => ({ ...l, dash: true, label: l.value > top ? `${l.label} (above the scale)` : l.label }));
  setLegend(legend, [...series, ...limitItems, ...uniqueBands(bands)]);
  if (!Number.isFinite(t0)) {
    drawEmpty(g, "no samples yet");
    hover(canvas, null);
    return;
  }
  if (t1 - t0 < 10e9) t0 = t1 - 10e9;
  const axis = valueTicks(top || 1, unit);
  const yTop = axis.top;
  pad.left = valuePad(g, axis, unit);
  const sx = (t) => pad.left + ((t - t0) / (t1 - t0)) * (width - pad.left - pad.right);
  const sy = (v) => height - pad.bottom - (v / yTop) * (height - pad.top - pad.bottom);
  for (const b of bands) {
    ctx.fillStyle = b.color;
    ctx.globalAlpha = 0.18;
    const x0 = sx(Math.max(b.from_ns, t0));
    ctx.fillRect(x0, pad.top, Math.max(2, sx(Math.min(b.to_ns, t1)) - x0), height - pad.top - pad.bottom);
    ctx.globalAlpha = 1;
  }
  drawValueAxis(g, canvas, sy, axis, unit, pad);
  drawTimeAxis(g, sx, t0, t1, pad);
  for (const l of limits) {
    if (!Number.isFinite(l.value) || l.value > yTop) continue;
    ctx.strokeStyle = l.color;
    ctx.setLineDash([10, 4]);
    ctx.beginPath();
    ctx.moveTo(pad.left, sy(l.value));
    ctx.lineTo(width - pad.right, sy(l.value));
    ctx.stroke();
    ctx.setLineDash([]);
  }
  for (const s of series) {
    ctx.strokeStyle = s.color;
    ctx.lineWidth = 1.5;
    ctx.setLineDash(Array.isArray(s.dash) ? s.dash : s.dash ? [4, 3] : []);
    ctx.beginPath();
    let first = true;
    for (const [t, y] of s.values) {
      if (!Number.isFinite(y)) {
        first = true;
        continue;
      }
      if (first) ctx.moveTo(sx(t), sy(y));
      else ctx.lineTo(sx(t), sy(y));
      first = false;
    }
    ctx.stroke();
    ctx.setLineDash([]);
  }
  ctx.lineWidth = 1;
  hover(canvas, (x, y) => {
    if (x < pad.left || x > width - pad.right || y > height - pad.bottom) return null;
    const t = t0 + ((x - pad.left) / (width - pad.left - pad.right)) * (t1 - t0);
    const lines = [];
    let at = null;
    for (const s of series) {
      const i = nearestIndex(s.values, t);
      if (i < 0) continue;
      at = at ?? s.values[i][0];
      lines.push(el("div", {}, swatch(s.color, `${s.label}: ${unit.fmt(s.values[i][1])}`)));
    }
    for (const b of bands) if (t >= b.from_ns && t <= b.to_ns) lines.push(el("div", {}, swatch(b.color, b.label)));
    return at === null ? null : [el("b", { text: clockNs(at, { ms: true }) }), ...lines];
  });
}

// The start of a time axis: the chosen window before `t1`, or less when the data starts later
// (never under `least`).
export function windowStart(first, t1, windowNs, least = 2e9) {
  return t1 - Math.max(least, Math.min(windowNs, (t1 - first) * 1.05));
}

function uniqueBands(bands) {
  const seen = new Map();
  for (const b of bands) if (!seen.has(b.label)) seen.set(b.label, { label: b.label, color: b.color });
  return [...seen.values()];
}

function drawEmpty(g, text) {
  g.ctx.fillStyle = g.muted;
  g.ctx.textAlign = "center";
  g.ctx.fillText(text, g.width / 2, g.height / 2);
  g.ctx.textAlign = "left";
}

// ---------------------------------------------------------------------------------------------
// Stacked bars of cores per time bin: computations by prefix, then transfers and disk.
//
// bins: [{start_ns, end_ns, compute_cores, transfer_cores, disk_cores, prefixes: [{prefix, cores}]}]
// running: bins of work not finished yet, [{start_ns, end_ns, prefixes: [{prefix, cores}]}],
// drawn light on top; nowNs: the cluster's time now, the chart's right edge.
export function activityChart(canvas, legend, bins, { threads = 0, windowNs = 120e9, running = [], nowNs = 0 } = {}) {
  const g = prepare(canvas);
  const { ctx, width, height } = g;
  const pad = { left: 30, right: 10, top: 8, bottom: 18 };
  const seen = new Set();
  for (const b of bins) for (const p of b.prefixes) seen.add(p.prefix);
  for (const b of running) for (const p of b.prefixes) seen.add(p.prefix);
  const items = [...seen].map((p) => ({ label: p, color: prefixColor(p) }));
  items.push({ label: "transfer", color: ACTION_COLORS.transfer }, { label: "disk", color: ACTION_COLORS.disk });
  if (running.length) items.push({ label: "light: still running", color: g.muted });
  if (threads > 0) items.push({ label: `threads (${threads})`, color: g.fg, dash: true });
  setLegend(legend, items);
  const latest = running.length ? running[running.length - 1] : null;
  canvas.dataset.running = JSON.stringify(latest ? Object.fromEntries(latest.prefixes.map((p) => [p.prefix, p.cores])) : {});
  if (bins.length === 0 && running.length === 0) {
    drawEmpty(g, "no task has run yet");
    hover(canvas, null);
    return;
  }
  const first = Math.min(bins.length ? bins[0].start_ns : Infinity, running.length ? running[0].start_ns : Infinity);
  const t1 = Math.max(bins.length ? bins[bins.length - 1].end_ns : 0, latest ? latest.end_ns : 0, nowNs);
  canvas.dataset.endNs = String(t1);
  const t0 = windowStart(first, t1, windowNs);
  const runningAt = new Map(running.map((b) => [b.start_ns, b]));
  const runningCores = (b) => (runningAt.get(b.start_ns)?.prefixes ?? []).reduce((a, p) => a + p.cores, 0);
  let top = threads;
  for (const b of bins) if (b.end_ns >= t0) top = Math.max(top, (b.compute_cores || 0) + (b.transfer_cores || 0) + (b.disk_cores || 0) + runningCores(b));
  for (const b of running) if (b.end_ns >= t0) top = Math.max(top, runningCores(b));
  const axis = valueTicks(top || 1, UNITS.cores);
  const yTop = axis.top;
  pad.left = valuePad(g, axis, UNITS.cores);
  const sx = (t) => pad.left + ((t - t0) / (t1 - t0)) * (width - pad.left - pad.right);
  const sy = (v) => height - pad.bottom - (v / yTop) * (height - pad.top - pad.bottom);
  drawValueAxis(g, canvas, sy, axis, UNITS.cores, pad);
  drawTimeAxis(g, sx, t0, t1, pad);
  const stackOf = (b) => [
    ...b.prefixes.map((p) => [p.prefix, prefixColor(p.prefix), p.cores]),
    ["transfer", ACTION_COLORS.transfer, b.transfer_cores],
    ["disk", ACTION_COLORS.disk, b.disk_cores],
  ];
  const drawStack = (b, stack, y) => {
    const x = sx(b.start_ns);
    const w = Math.max(1, sx(b.end_ns) - x - 1);
    for (const [, color, cores] of stack) {
      if (!cores) continue;
      const h = sy(0) - sy(cores);
      y -= h;
      ctx.fillStyle = color;
      ctx.fillRect(x, y, w, h);
    }
    return y;
  };
  const tops = new Map();
  for (const b of bins) if (b.end_ns >= t0) tops.set(b.start_ns, drawStack(b, stackOf(b), sy(0)));
  // Running work goes on top of what finished in the same bin, in its prefix's colour, light.
  const runningStack = (b) => b.prefixes.map((p) => [p.prefix, prefixColor(p.prefix), p.cores]);
  ctx.globalAlpha = 0.4;
  for (const b of running) if (b.end_ns >= t0) drawStack(b, runningStack(b), tops.get(b.start_ns) ?? sy(0));
  ctx.globalAlpha = 1;
  if (threads > 0) {
    ctx.strokeStyle = g.fg;
    ctx.setLineDash([5, 4]);
    ctx.beginPath();
    ctx.moveTo(pad.left, sy(threads));
    ctx.lineTo(width - pad.right, sy(threads));
    ctx.stroke();
    ctx.setLineDash([]);
  }
  hover(canvas, (x) => {
    const t = t0 + ((x - pad.left) / (width - pad.left - pad.right)) * (t1 - t0);
    const b = bins.find((bin) => t >= bin.start_ns && t < bin.end_ns);
    const r = running.find((bin) => t >= bin.start_ns && t < bin.end_ns);
    const span = b || r;
    if (!span) return null;
    const lines = [el("b", { text: `${clockNs(span.start_ns, { ms: true })} – ${clockNs(span.end_ns, { ms: true })}` })];
    if (b) for (const [label, color, cores] of stackOf(b)) if (cores > 0) lines.push(el("div", {}, swatch(color, `${label}: ${number(cores, 2)} cores`)));
    if (r) for (const p of r.prefixes) lines.push(el("div", {}, swatch(prefixColor(p.prefix), `${p.prefix}: ${number(p.cores, 2)} cores still running (from the tasks processing)`)));
    if (lines.length === 1) lines.push("idle");
    return lines;
  });
}

// ---------------------------------------------------------------------------------------------
// The task stream: each task's phases as bars, one lane per task slot of a worker over the
// chosen window. Lanes are packed per worker from the tasks' extents, so tasks taken from the
// event log (which carry no thread) and streamed ones share them.
//
// tasks: [{key, worker, thread_id, startstops: [{action, start_ns, stop_ns}], erred}]
export function taskStream(canvas, legend, tasks, { windowNs = 120e9, threads = new Map() } = {}) {
  const g = prepare(canvas);
  const { ctx, width, height } = g;
  const pad = { left: 120, right: 10, top: 4, bottom: 18 };
  let end = 0;
  let first = Infinity;
  for (const t of tasks) {
    for (const s of t.startstops) {
      if (s.stop_ns > end) end = s.stop_ns;
      if (s.start_ns < first) first = s.start_ns;
    }
  }
  const start = windowStart(first, end, windowNs);
  const span = end - start;
  const visible = [];
  for (const t of tasks) {
    if (t.startstops.length === 0) continue;
    let a = Infinity;
    let b = -Infinity;
    // The part that held a thread: its compute (and the failure mark); transfers and waits do not.
    let ca = Infinity;
    let cb = -Infinity;
    for (const s of t.startstops) {
      if (s.start_ns < a) a = s.start_ns;
      if (s.stop_ns > b) b = s.stop_ns;
      if (s.action === "compute" || s.action === "erred") {
        ca = Math.min(ca, s.start_ns);
        cb = Math.max(cb, s.stop_ns);
      }
    }
    if (ca > cb) [ca, cb] = [a, b];
    if (b >= start) visible.push({ t, a, b, ca, cb });
  }
  const prefixes = new Set();
  for (const v of visible) prefixes.add(keySplit(v.t.key));
  const items = [...prefixes].map((p) => ({ label: p, color: prefixColor(p) }));
  items.push(
    { label: "transfer", color: ACTION_COLORS.transfer },
    { label: "deserialize", color: ACTION_COLORS.deserialize },
    { label: "disk", color: ACTION_COLORS.disk },
    { label: "erred", color: ACTION_COLORS.erred },
  );
  setLegend(legend, items);
  if (visible.length === 0) {
    drawEmpty(g, "no task has finished yet");
    hover(canvas, null);
    return 0;
  }
  // A lane is a thread: each worker's tasks are packed by the time they held a thread into the
  // fewest lanes, never more than the worker's threads.
  visible.sort((x, y) => x.ca - y.ca);
  const workers = new Map();
  for (const v of visible) {
    let w = workers.get(v.t.worker);
    if (!w) {
      w = [];
      workers.set(v.t.worker, w);
    }
    let lane = w.findIndex((freeAt) => freeAt <= v.ca);
    if (lane < 0) {
      // Times a few milliseconds off (the event log's, or clocks read on two threads) share
      // the lane freed first rather than open a lane the worker never had.
      const n = threads.get(v.t.worker) || 0;
      if (n > 0 && w.length >= n) {
        lane = w.indexOf(Math.min(...w));
      } else {
        lane = w.length;
        w.push(0);
      }
    }
    w[lane] = Math.max(w[lane], v.cb);
    v.lane = lane;
  }
  const order = [...workers.keys()].sort();
  // The lanes drawn per worker, for whoever checks them against the threads.
  canvas.dataset.lanes = JSON.stringify(Object.fromEntries(order.map((w) => [w, workers.get(w).length])));
  const laneStart = new Map();
  let lanes = 0;
  for (const w of order) {
    laneStart.set(w, lanes);
    lanes += workers.get(w).length;
  }
  // The canvas grows with the lanes (up to a point) rather than leave most of it empty.
  const wanted = `${Math.max(120, Math.min(420, lanes * 16 + pad.top + pad.bottom))}px`;
  if (canvas.style.height !== wanted) canvas.style.height = wanted;
  const laneHeight = Math.max(3, Math.min(18, (height - pad.top - pad.bottom) / lanes));
  const sx = (ns) => pad.left + ((ns - start) / span) * (width - pad.left - pad.right);
  drawTimeAxis(g, sx, start, end, pad);
  ctx.fillStyle = g.muted;
  ctx.textBaseline = "middle";
  for (const w of order) {
    const y0 = pad.top + laneStart.get(w) * laneHeight;
    const h = workers.get(w).length * laneHeight;
    ctx.strokeStyle = g.grid;
    ctx.beginPath();
    ctx.moveTo(0, y0 + h);
    ctx.lineTo(width, y0 + h);
    ctx.stroke();
    ctx.fillText(shortAddress(w), 4, y0 + h / 2, pad.left - 8);
  }
  ctx.textBaseline = "alphabetic";
  for (const v of visible) v.y = pad.top + (laneStart.get(v.t.worker) + v.lane) * laneHeight;
  // Transfers and disk reads come before the thread is taken and may lie under the previous
  // task of the lane: the threads' own work is drawn over them.
  for (const onThread of [false, true]) {
    for (const v of visible) {
      for (const s of v.t.startstops) {
        if ((s.action === "compute" || s.action === "erred") !== onThread) continue;
        ctx.fillStyle = s.action === "compute" ? prefixColor(keySplit(v.t.key)) : ACTION_COLORS[s.action] || g.fg;
        const x = Math.max(pad.left, sx(s.start_ns));
        ctx.fillRect(x, v.y + 1, Math.max(s.action === "erred" ? 3 : 1, sx(s.stop_ns) - x), laneHeight - 2);
      }
    }
  }
  hover(canvas, (x, y) => {
    const t = start + ((x - pad.left) / (width - pad.left - pad.right)) * span;
    const slack = (3 / (width - pad.left - pad.right)) * span;
    // The bar under the pointer, else the nearest one within a few pixels.
    let hit = null;
    let best = slack;
    for (const v of visible) {
      if (y < v.y || y >= v.y + laneHeight) continue;
      const d = t < v.ca ? v.ca - t : t > v.cb ? t - v.cb : 0;
      if (d <= best) {
        best = d;
        hit = v;
        if (d === 0) break;
      }
    }
    if (!hit) return null;
    const task = hit.t;
    const lines = [el("b", { text: task.key }), `worker ${task.worker}`];
    const phases = task.startstops.reduce((n, s) => n + (s.action === "erred" ? 0 : s.stop_ns - s.start_ns), 0);
    lines.push(`started ${clockNs(hit.a, { ms: true })}, phases took ${seconds(phases / 1e9)} in all`);
    if (hit.b - hit.a > phases * 1.05 + 1e6) lines.push(el("div", { class: "muted", text: `${seconds((hit.b - hit.a - phases) / 1e9)} between them waiting (for a thread or for inputs)` }));
    for (const s of task.startstops) {
      if (s.action === "erred") continue;
      lines.push(el("div", {}, swatch(s.action === "compute" ? prefixColor(keySplit(task.key)) : ACTION_COLORS[s.action] || g.fg, `${s.action}: ${seconds((s.stop_ns - s.start_ns) / 1e9)}`)));
    }
    if (task.erred) lines.push(el("div", { class: "bad", text: `failed: ${firstLine(task.exception_text || "error")}` }));
    if (task.estimated) lines.push(el("div", { class: "muted", text: "from the event log (times within a few ms)" }));
    return lines;
  });
  return visible.length;
}

export function shortAddress(address) {
  return String(address).replace(/^[a-z]+:\/\//, "");
}

function firstLine(text) {
  const lines = String(text).trim().split("\n");
  return lines[lines.length - 1].slice(0, 200);
}

// A horizontal bar of parts against a total, for a worker's memory: each part [label, value,
// color]; `limit` draws the mark the parts are measured against.
export function stackBar(parts, total, { title } = {}) {
  const bar = el("div", { class: "bar", title });
  const sum = parts.reduce((a, p) => a + Math.max(0, p[1]), 0);
  const scale = Math.max(total || 0, sum) || 1;
  for (const [label, value, color] of parts) {
    if (!(value > 0)) continue;
    bar.append(el("span", { style: `width:${(100 * value) / scale}%;background:${color}`, title: `${label}: ${bytes(value)}` }));
  }
  return bar;
}
