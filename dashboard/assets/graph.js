// The task graph as its groups: one node per group, an edge from each group to the groups it
// reads from, laid out left to right in dependency order and coloured by the group's state.
import { el, bytes, number, groupLabel } from "./dom.js";
import { STATE_NAMES, STATE_COLORS, showTip, hideTip, swatch, prefixColor } from "./charts.js";

const SVG = "http://www.w3.org/2000/svg";
// The most groups drawn unless the view asks for another bound (at most MAX_NODES_LIMIT).
export const MAX_NODES = 200;
export const MAX_NODES_LIMIT = 2000;
const NODE_W = 190;
const NODE_H = 46;
const GAP_X = 70;
const GAP_Y = 14;

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) node.setAttribute(k, String(v));
  for (const c of children) if (c) node.append(c);
  return node;
}

// Which nodes to draw when there are too many: the groups with work left or failed tasks
// first, then the largest; the rest are counted, not drawn.
export function chooseNodes(report, limit = MAX_NODES) {
  const n = report.names.length;
  const all = [...Array(n).keys()];
  if (n <= limit) return all;
  const rank = (i) => ([1, 4, 6].includes(report.state[i]) ? 0 : 1);
  return all
    .sort((a, b) => rank(a) - rank(b) || report.total[b] - report.total[a] || a - b)
    .slice(0, limit)
    .sort((a, b) => a - b);
}

// Column of each node: one more than the deepest group it reads from.
export function layout(report, nodes) {
  const kept = new Set(nodes);
  const column = new Map();
  const ups = new Map();
  for (const i of nodes) {
    const list = [];
    for (let e = report.dep_indptr[i]; e < report.dep_indptr[i + 1]; e += 1) {
      const j = report.dep_indices[e];
      if (kept.has(j) && j !== i) list.push({ j, e });
    }
    ups.set(i, list);
  }
  // Positions are in dependency order (upstream first) except for groups on a cycle, which
  // the report puts last: a column is settled from what is known when the node is reached.
  for (const i of nodes) {
    let c = 0;
    for (const { j } of ups.get(i)) if (column.has(j)) c = Math.max(c, column.get(j) + 1);
    column.set(i, c);
  }
  const columns = [];
  for (const i of nodes) {
    const c = column.get(i);
    (columns[c] ??= []).push(i);
  }
  // Within a column, each node sits level with the groups it reads from (their mean height)
  // as far as the nodes above it allow; a node that reads from nothing goes below.
  const y = new Map();
  const step = NODE_H + GAP_Y;
  columns.forEach((members) => {
    const wanted = (i) => {
      const ys = ups.get(i).map(({ j }) => y.get(j)).filter((v) => v !== undefined);
      return ys.length ? ys.reduce((a, b) => a + b, 0) / ys.length : Infinity;
    };
    members.sort((a, b) => wanted(a) - wanted(b) || a - b);
    let next = GAP_Y;
    for (const i of members) {
      const w = wanted(i);
      const at = Number.isFinite(w) ? Math.max(next, w) : next;
      y.set(i, at);
      next = at + step;
    }
  });
  return { column, y, ups, columns };
}

// Draws the graph into `box`; `counts` maps a group name to its groups-report row, for the
// per-state bar inside each node; at most `limit` nodes. Returns the number of nodes drawn.
export function drawGroupGraph(box, report, counts, { onOpen, limit = MAX_NODES } = {}) {
  const nodes = chooseNodes(report, limit);
  const { column, y: top, ups, columns } = layout(report, nodes);
  const height = Math.max(GAP_Y, ...nodes.map((i) => top.get(i) + NODE_H)) + GAP_Y;
  const width = Math.max(1, columns.length) * (NODE_W + GAP_X) + GAP_X;
  const pos = (i) => ({ x: GAP_X / 2 + column.get(i) * (NODE_W + GAP_X), y: top.get(i) });
  const maxBytes = Math.max(1, ...report.dep_transfer_recv_logical_bytes);
  const root = svg("svg", { width, height, viewBox: `0 0 ${width} ${height}`, class: "graph", "data-graph": "groups" });
  const edges = svg("g", { class: "edges" });
  root.append(edges);
  for (const i of nodes) {
    const to = pos(i);
    for (const { j, e } of ups.get(i)) {
      const from = pos(j);
      const x0 = from.x + NODE_W;
      const y0 = from.y + NODE_H / 2;
      const x1 = to.x;
      const y1 = to.y + NODE_H / 2;
      const mid = (x0 + x1) / 2;
      const moved = report.dep_transfer_recv_logical_bytes[e] || 0;
      const path = svg("path", {
        d: `M${x0},${y0} C${mid},${y0} ${mid},${y1} ${x1},${y1}`,
        "stroke-width": 1 + 4 * Math.sqrt(moved / maxBytes),
        "data-edge": `${report.names[j]} -> ${report.names[i]}`,
      });
      path.addEventListener("mousemove", (ev) =>
        showTip(ev, [el("b", { text: `${groupLabel(report.names[j]).text} → ${groupLabel(report.names[i]).text}` }), `moved between workers: ${bytes(moved)} in ${number(report.dep_transfer_recv_msgs[e], 1)} messages`]),
      );
      path.addEventListener("mouseleave", hideTip);
      edges.append(path);
    }
  }
  for (const i of nodes) {
    const { x, y } = pos(i);
    const name = report.names[i];
    const c = counts.get(name);
    const state = report.state[i];
    const g = svg("g", { class: "node", transform: `translate(${x},${y})`, "data-node": name, "data-state": STATE_NAMES[state], tabindex: 0 });
    g.append(svg("rect", { width: NODE_W, height: NODE_H, rx: 5, class: "box" }));
    g.append(svg("rect", { width: 6, height: NODE_H, rx: 2, fill: STATE_COLORS[state] }));
    const label = groupLabel(name).text;
    const title = svg("text", { x: 12, y: 16, class: "title" });
    // Cut to what the box holds at the widest characters (hex digits of generated names).
    title.textContent = label.length > 23 ? `${label.slice(0, 22)}…` : label;
    g.append(title);
    const sub = svg("text", { x: 12, y: 30, class: "sub" });
    const n = report.total[i];
    // A group shown with its tasks all forgotten says so, rather than "0 tasks · released".
    sub.textContent = n === 0 && c && c.forgotten > 0
      ? `${number(c.forgotten)} task${c.forgotten === 1 ? "" : "s"} · forgotten`
      : `${number(n)} task${n === 1 ? "" : "s"} · ${state === 5 ? "in memory" : STATE_NAMES[state].toLowerCase()}`;
    g.append(sub);
    // The share of the group's tasks in each state, as a thin bar along the bottom.
    if (c) {
      const parts = [[c.memory, 5], [c.processing, 4], [c.queued + c.no_worker, 2], [c.waiting, 1], [c.erred, 6], [c.released, 0]];
      const total = parts.reduce((a, [v]) => a + v, 0);
      let at = 12;
      const w = NODE_W - 20;
      for (const [v, s] of parts) {
        if (!v || !total) continue;
        const pw = (w * v) / total;
        g.append(svg("rect", { x: at, y: 36, width: pw, height: 4, fill: STATE_COLORS[s] }));
        at += pw;
      }
    }
    g.addEventListener("mousemove", (ev) => {
      const lines = [el("b", { text: label }), el("div", {}, swatch(prefixColor(report.prefixes[i]), `prefix ${report.prefixes[i]}`))];
      if (c) {
        for (const [k, v] of [["waiting", c.waiting + c.queued + c.no_worker], ["processing", c.processing], ["in memory", c.memory], ["erred", c.erred], ["released", c.released], ["forgotten", c.forgotten]]) {
          if (v) lines.push(`${k}: ${number(v)}`);
        }
        lines.push(`held in memory: ${bytes(c.memory_bytes)}`);
      } else {
        lines.push(`${number(report.total[i])} tasks`);
      }
      showTip(ev, lines);
    });
    g.addEventListener("mouseleave", hideTip);
    if (onOpen) g.addEventListener("click", () => onOpen(name));
    root.append(g);
  }
  box.append(root);
  return nodes.length;
}

export function stateLegend() {
  return el("div", { class: "legend" }, ...[1, 4, 5, 6, 0].map((s) => swatch(STATE_COLORS[s], STATE_NAMES[s] === "Memory" ? "in memory" : STATE_NAMES[s].toLowerCase())));
}
