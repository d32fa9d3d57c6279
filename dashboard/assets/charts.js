// Canvas 2D charts: line series over time, the task stream as bars per worker thread, and
// stacked bars of cores per activity bin.

const PALETTE = ["#2563eb", "#16a34a", "#d97706", "#dc2626", "#7c3aed", "#0891b2", "#db2777", "#65a30d"];
const ACTION_COLORS = { compute: "#2563eb", transfer: "#dc2626", deserialize: "#d97706", disk: "#7c3aed", erred: "#111827" };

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
  return { ctx, width, height, fg: style.color || "#111" };
}

export function colorOf(name) {
  let h = 0;
  for (let i = 0; i < name.length; i += 1) h = (h * 31 + name.charCodeAt(i)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

// series: [{label, color, values: [[x, y], ...]}]
export function lineChart(canvas, series, { yLabel = "", yMax } = {}) {
  const { ctx, width, height, fg } = prepare(canvas);
  const pad = { left: 48, right: 8, top: 8, bottom: 18 };
  let x0 = Infinity, x1 = -Infinity, y1 = yMax ?? 0;
  for (const s of series) {
    for (const [x, y] of s.values) {
      x0 = Math.min(x0, x);
      x1 = Math.max(x1, x);
      if (yMax === undefined && Number.isFinite(y)) y1 = Math.max(y1, y);
    }
  }
  if (!Number.isFinite(x0) || x1 <= x0) x1 = x0 + 1;
  if (y1 <= 0) y1 = 1;
  const sx = (x) => pad.left + ((x - x0) / (x1 - x0)) * (width - pad.left - pad.right);
  const sy = (y) => height - pad.bottom - (y / y1) * (height - pad.top - pad.bottom);
  ctx.strokeStyle = fg;
  ctx.globalAlpha = 0.3;
  ctx.beginPath();
  ctx.moveTo(pad.left, pad.top);
  ctx.lineTo(pad.left, height - pad.bottom);
  ctx.lineTo(width - pad.right, height - pad.bottom);
  ctx.stroke();
  ctx.globalAlpha = 1;
  ctx.fillStyle = fg;
  ctx.font = "11px system-ui, sans-serif";
  ctx.fillText(formatAxis(y1), 2, pad.top + 10);
  ctx.fillText(yLabel, 2, height - pad.bottom);
  for (const s of series) {
    ctx.strokeStyle = s.color;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let first = true;
    for (const [x, y] of s.values) {
      if (!Number.isFinite(y)) continue;
      if (first) ctx.moveTo(sx(x), sy(y));
      else ctx.lineTo(sx(x), sy(y));
      first = false;
    }
    ctx.stroke();
  }
}

function formatAxis(v) {
  if (v >= 1e9) return `${(v / 1e9).toFixed(1)}G`;
  if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
  if (v >= 1e3) return `${(v / 1e3).toFixed(1)}k`;
  return v.toFixed(v < 10 ? 1 : 0);
}

// Bars of task phases, one lane per worker thread, over the newest `windowNs`.
export function taskStream(canvas, tasks, windowNs = 30e9) {
  const { ctx, width, height, fg } = prepare(canvas);
  if (tasks.length === 0) return;
  let end = 0;
  for (const t of tasks) for (const s of t.startstops) end = Math.max(end, s.stop_ns);
  const start = end - windowNs;
  const lanes = new Map();
  for (const t of tasks) {
    const lane = `${t.worker}#${t.thread_id}`;
    if (!lanes.has(lane)) lanes.set(lane, lanes.size);
  }
  const laneHeight = Math.max(2, Math.min(14, (height - 4) / Math.max(1, lanes.size)));
  const sx = (ns) => ((ns - start) / windowNs) * width;
  for (const t of tasks) {
    const y = 2 + lanes.get(`${t.worker}#${t.thread_id}`) * laneHeight;
    for (const s of t.startstops) {
      if (s.stop_ns < start) continue;
      ctx.fillStyle = s.action === "compute" ? colorOf(prefixOf(t.key)) : ACTION_COLORS[s.action] || fg;
      const x = sx(s.start_ns);
      ctx.fillRect(x, y, Math.max(1, sx(s.stop_ns) - x), laneHeight - 1);
    }
  }
}

// Stacked cores per bin: compute by prefix, then transfer and disk.
export function activityChart(canvas, bins) {
  const { ctx, width, height } = prepare(canvas);
  if (bins.length === 0) return;
  let top = 1;
  for (const b of bins) top = Math.max(top, (b.compute_cores || 0) + (b.transfer_cores || 0) + (b.disk_cores || 0));
  const barWidth = width / Math.max(bins.length, 60);
  bins.forEach((b, i) => {
    let y = height;
    const stack = [...b.prefixes.map((p) => [colorOf(p.prefix), p.cores]), [ACTION_COLORS.transfer, b.transfer_cores], [ACTION_COLORS.disk, b.disk_cores]];
    for (const [color, cores] of stack) {
      if (!cores) continue;
      const h = (cores / top) * (height - 4);
      y -= h;
      ctx.fillStyle = color;
      ctx.fillRect(i * barWidth, y, Math.max(1, barWidth - 1), h);
    }
  });
}

export function prefixOf(key) {
  // The name part of a key: before a dash followed by a hex-like token, as key names are built.
  const m = /^(.*?)-[0-9a-f]{8,}/.exec(key);
  if (m) return m[1];
  const dash = key.lastIndexOf("-");
  return dash > 0 ? key.slice(0, dash) : key;
}
