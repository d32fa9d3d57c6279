// Small DOM helpers and the formatting of figures. Every text from the cluster goes in through
// textContent, never as markup: task keys, tracebacks and log lines come from other machines.

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = String(value);
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// Sets a live value's text by its data hook, inside `root`.
export function setHook(root, name, value) {
  const node = root.querySelector(`[data-live="${name}"]`);
  if (node) node.textContent = value === null || value === undefined ? "–" : String(value);
  return node;
}

// columns: [{title, value(row) -> text or Node, num, tip}]
export function table(columns, rows, { hook, rowHook, empty } = {}) {
  const head = el("tr", {}, columns.map((c) => el("th", { text: c.title, title: c.tip, class: c.num ? "num" : undefined })));
  const body = el("tbody");
  for (const row of rows) {
    const tr = el("tr", rowHook ? { "data-row": rowHook(row) } : {});
    for (const c of columns) {
      const value = c.value(row);
      tr.append(el("td", { class: c.num ? "num" : undefined }, value instanceof Node ? value : String(value ?? "–")));
    }
    body.append(tr);
  }
  const out = el("table", { "data-table": hook }, el("thead", {}, head), body);
  if (rows.length === 0 && empty) return el("div", {}, out, el("p", { class: "muted", "data-empty": hook, text: empty }));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Figures.

const BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function bytes(n) {
  if (n === null || n === undefined || !Number.isFinite(Number(n))) return "–";
  let v = Number(n);
  let i = 0;
  while (Math.abs(v) >= 1024 && i < BYTE_UNITS.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${i === 0 ? v.toFixed(0) : v.toFixed(Math.abs(v) < 10 ? 2 : 1)} ${BYTE_UNITS[i]}`;
}

export function rate(bytesPerSecond) {
  const b = bytes(bytesPerSecond);
  return b === "–" ? b : `${b}/s`;
}

// A plain number with at most `digits` decimals and no trailing zeros; integers as they are.
export function number(n, digits = 1) {
  if (n === null || n === undefined || !Number.isFinite(Number(n))) return "–";
  const v = Number(n);
  if (Number.isInteger(v)) return v.toLocaleString("en-US");
  return v.toLocaleString("en-US", { maximumFractionDigits: digits, minimumFractionDigits: 0 });
}

export function percent(n) {
  return n === null || n === undefined || !Number.isFinite(Number(n)) ? "–" : `${Number(n).toFixed(Number(n) < 10 ? 1 : 0)}%`;
}

// A duration in seconds: "850 µs", "12 ms", "4.20 s", "3 min 05 s", "2 h 04 min". Each unit is
// chosen after rounding, so 0.9996 s reads "1.00 s" and never "1000 ms"; anything that rounds to
// no microsecond (float residue of sums, such as an idle worker's estimated work) is "0 s", never
// "0 µs".
export function seconds(s) {
  if (s === null || s === undefined || !Number.isFinite(Number(s)) || s < 0) return "–";
  const v = Number(s);
  if (v === 0) return "0 s";
  const us = Math.round(v * 1e6);
  if (us === 0) return "0 s";
  if (us < 1000) return `${us} µs`;
  const ms = Number((v * 1000).toFixed(1));
  if (ms < 10) return `${ms.toFixed(1)} ms`;
  if (Math.round(v * 1000) < 1000) return `${Math.round(v * 1000)} ms`;
  const secs = Number(v.toFixed(2));
  if (secs < 10) return `${secs.toFixed(2)} s`;
  if (Number(v.toFixed(1)) < 60) return `${v.toFixed(1)} s`;
  const wholeS = Math.round(v);
  if (wholeS < 3600) return `${Math.floor(wholeS / 60)} min ${String(wholeS % 60).padStart(2, "0")} s`;
  const wholeMin = Math.round(v / 60);
  return `${Math.floor(wholeMin / 60)} h ${String(wholeMin % 60).padStart(2, "0")} min`;
}

// Wall-clock nanoseconds (or milliseconds) as local time of day, with milliseconds when asked.
export function clockNs(ns, { ms = false } = {}) {
  return clockMs(Number(ns) / 1e6, { ms });
}

export function clockMs(msSinceEpoch, { ms = false, date = false } = {}) {
  if (!Number.isFinite(msSinceEpoch) || msSinceEpoch <= 0) return "–";
  const d = new Date(msSinceEpoch);
  const p = (n, w = 2) => String(n).padStart(w, "0");
  let out = `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  if (ms) out += `.${p(d.getMilliseconds(), 3)}`;
  if (date) out = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${out}`;
  return out;
}

// "4 min ago"
export function ago(msSinceEpoch, now = Date.now()) {
  const s = Math.max(0, (now - msSinceEpoch) / 1000);
  if (s < 60) return `${Math.round(s)} s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${(s / 3600).toFixed(1)} h ago`;
  return `${(s / 86400).toFixed(1)} days ago`;
}

// ---------------------------------------------------------------------------------------------
// Names as the scheduler derives them.

const UNASSIGNED = "__velmor_unassigned__:";

// The key prefix of a task key, derived as the scheduler derives it: a tuple key's name part,
// without quotes, cut before the first "-" that is followed by a word that is not all letters.
export function keySplit(key) {
  let s = String(key);
  if (s === "") return s;
  if (s[0] === "(") {
    const comma = s.indexOf(",");
    if (comma >= 0) s = s.slice(0, comma);
  }
  let a = 0;
  while (a < s.length && (s[a] === "(" || s[a] === "'" || s[a] === '"')) a += 1;
  let b = s.length;
  while (b > a && (s[b - 1] === "'" || s[b - 1] === '"')) b -= 1;
  s = s.slice(a, b);
  if (s === "" || s[0] === "-") return s;
  let end = s.indexOf("-");
  if (end < 0) return s;
  while (end < s.length) {
    const start = end + 1;
    let wordEnd = s.indexOf("-", start);
    if (wordEnd < 0) wordEnd = s.length;
    if (wordEnd === start) break;
    if (!/^[A-Za-z]+$/.test(s.slice(start, wordEnd))) break;
    end = wordEnd;
  }
  return s.slice(0, end);
}

// Groups the scheduler makes for tasks submitted without a group carry an internal name.
export function groupLabel(name) {
  const n = String(name);
  return n.startsWith(UNASSIGNED) ? { text: n.slice(UNASSIGNED.length), note: "tasks without a group" } : { text: n, note: null };
}

export function groupName(name) {
  const { text, note } = groupLabel(name);
  return el("span", { class: "gname", title: String(name) }, text, note ? el("small", { class: "muted", text: ` (${note})` }) : null);
}

// ---------------------------------------------------------------------------------------------
// Routing and fetching.

// A link to one of the page's own views; the route stays one level deep so that the relative
// asset paths of the page keep working.
export function link(view, params, text) {
  const query = new URLSearchParams(params).toString();
  const href = `/${view}${query ? "?" + query : ""}`;
  return el("a", { href, "data-nav": "" }, text);
}

// A report of the API. A scheduler too busy to answer within the route's limit (503, 504) is
// asked again, twice, a second apart, before the error is shown.
export async function getJson(path) {
  for (let attempt = 0; ; attempt += 1) {
    const response = await fetch(path, { headers: { accept: "application/json" } });
    if (response.ok) return response.json();
    if ((response.status !== 503 && response.status !== 504) || attempt >= 2) {
      throw new Error(`${path}: HTTP ${response.status}${response.status === 504 ? " (the scheduler did not answer in time)" : ""}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

// Path segment for a key or an address: percent-encoded, so "/" and "?" stay inside it.
export function seg(text) {
  return encodeURIComponent(text);
}
