// Small DOM helpers. Every text from the cluster goes in through textContent, never as markup:
// task keys, tracebacks and log lines come from other machines.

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
}

export function table(columns, rows, { hook, rowHook } = {}) {
  const head = el("tr", {}, columns.map((c) => el("th", { text: c.title })));
  const body = el("tbody");
  for (const row of rows) {
    const tr = el("tr", rowHook ? { "data-row": rowHook(row) } : {});
    for (const c of columns) {
      const value = c.value(row);
      tr.append(el("td", { class: c.num ? "num" : undefined }, value instanceof Node ? value : String(value ?? "–")));
    }
    body.append(tr);
  }
  return el("table", { "data-table": hook }, el("thead", {}, head), body);
}

export function bytes(n) {
  if (n === null || n === undefined || !Number.isFinite(Number(n))) return "–";
  let v = Number(n);
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(i === 0 ? 0 : 1)} ${units[i]}`;
}

export function number(n, digits = 1) {
  if (n === null || n === undefined || !Number.isFinite(Number(n))) return "–";
  return Number(n).toFixed(digits);
}

export function seconds(s) {
  if (s === null || s === undefined || s < 0) return "–";
  if (s < 1) return `${(s * 1000).toFixed(0)} ms`;
  if (s < 120) return `${s.toFixed(1)} s`;
  return `${(s / 60).toFixed(1)} min`;
}

// A link to one of the page's own views; the route stays one level deep so that the relative
// asset paths of the page keep working.
export function link(view, params, text) {
  const query = new URLSearchParams(params).toString();
  const href = `/${view}${query ? "?" + query : ""}`;
  return el("a", { href, "data-nav": "", text });
}

export async function getJson(path) {
  const response = await fetch(path, { headers: { accept: "application/json" } });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

// Path segment for a key or an address: percent-encoded, so "/" and "?" stay inside it.
export function seg(text) {
  return encodeURIComponent(text);
}
