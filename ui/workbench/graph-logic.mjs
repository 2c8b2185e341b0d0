// The graph's rules that need no canvas: sizes, colours, fan-in counts,
// one-hop routes, library order and the automatic place of a new node.
import { hasCapability } from "../shared/values.mjs";

export const CATEGORY_COLOR = Object.freeze({
  mesh: "#1E76B9",
  volumetric: "#F4B846",
  "gis-3d": "#0F5EA8",
  "gis-vector": "#D67369",
  pointcloud: "#6FA8DC",
  document: "#2F7A62",
});

export const NODE_WIDTH = 240;
export const NODE_MIN_HEIGHT = 148;
export const DEFAULT_OUTPUT_WIDTH = 280;
export const NODE_TITLE_HEIGHT = 30;
export const NODE_SLOT_HEIGHT = 20;
export const NODE_SLOT_START = NODE_TITLE_HEIGHT + 36;
export const NODE_HEADER_ROW = 36;
export const LIBRARY_GAP = 18;
export const DRAG_THRESHOLD_PX = 8;
export const FILE_NAME_LIMIT = 24;
export const SLOT_TYPE = "mesh";
export const PUBLISH_NODE_TYPE = "Pipeline/Publish";
export const DEFAULT_OUTPUT_FORMAT = "3dtiles";
export const DEFAULT_OUTPUT_TITLE = "★  Cesium 3DTiles  ·  终点";
export const FONT_FAMILY = '"Inter", "PingFang SC", sans-serif';
export const FORMAT_DROP_TYPES = ["text/plain", "format", "application/x-yelt-format"];

export function accentColor(category) {
  return Object.hasOwn(CATEGORY_COLOR, category) ? CATEGORY_COLOR[category] : "#000000";
}

// A node is as high as its slots need, never below the creation height.
export function nodeHeight(inputCount, outputCount) {
  const slots = Math.max(1, inputCount || 0, outputCount || 0);
  return Math.max(NODE_MIN_HEIGHT, NODE_SLOT_START + slots * NODE_SLOT_HEIGHT + 32);
}

export function linkedInputCount(inputs) {
  return (inputs || []).filter((input) => input && input.link != null).length;
}

// Exactly one free input follows the last linked one.
export function wantedInputCount(inputs) {
  let last = -1;
  (inputs || []).forEach((input, index) => {
    if (input && input.link != null) last = index;
  });
  return Math.max(1, last + 2);
}

export function sourceInputName(position) {
  return "来源 " + position;
}

// Counted in characters, so a name is never cut inside one.
export function cutFileName(name) {
  const chars = Array.from(String(name));
  if (chars.length <= FILE_NAME_LIMIT) return chars.join("");
  return chars.slice(0, FILE_NAME_LIMIT - 3).join("") + "...";
}

export function initialStatusText(format) {
  const target = hasCapability(format, "write");
  if (!target) return "↓ 双击上传文件";
  return format.name === "docx" ? "↑ 接收 PDF 文档" : "↑ 转换输出端";
}

export function edgeExists(edges, from, to) {
  return (edges || []).some((edge) => edge && edge.from === from && edge.to === to);
}

// The first edge out of `source` (catalog order) whose end reaches `target`.
export function findViaIn(edges, source, target) {
  for (const edge of edges || []) {
    if (edge && edge.from === source && edgeExists(edges, edge.to, target)) return edge.to;
  }
  return null;
}

export function invalidLinkMessage(source, target, via) {
  const line = "✗ " + source.display_name + " → " + target.display_name + " 不可直连";
  return via ? line + "（建议中转: " + via + "）" : line;
}

// Featured formats first, then by display name as zh-CN sorts it.
export const libraryCollator = typeof Intl === "object" ? new Intl.Collator("zh-CN") : null;
export function sortLibraryFormats(formats) {
  return formats.slice().sort((a, b) => {
    const featured = (b.featured === true) - (a.featured === true);
    if (featured !== 0) return featured;
    const an = String(a.display_name || a.name);
    const bn = String(b.display_name || b.name);
    return libraryCollator ? libraryCollator.compare(an, bn) : an < bn ? -1 : an > bn ? 1 : 0;
  });
}

export function boxesOverlap(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The automatic place of a library node: `area` is the visible graph area
// {left, top, right, bottom}, `boxes` the nodes as {x, y, w, h}. Answers the
// top left the node's box is checked at.
export function findLibraryNodePosition(area, boxes, preferRight) {
  const rightX = Math.max(area.left + 8, area.right - (NODE_WIDTH + 8));
  const lowY = Math.max(area.top + 8, area.bottom - (NODE_MIN_HEIGHT + 8));
  const preferredX = preferRight ? rightX : area.left + 8;
  const rowStep = NODE_MIN_HEIGHT + LIBRARY_GAP;
  const columnStep = NODE_WIDTH + LIBRARY_GAP;
  const candidates = [[preferredX, area.top + 24]];
  for (let y = area.top + 24; y <= lowY; y += rowStep) candidates.push([preferredX, y]);
  for (let y = area.top + 24; y <= lowY; y += rowStep) {
    for (let x = area.left + 8; x <= rightX; x += columnStep) candidates.push([x, y]);
  }
  const existing = (boxes || []).map((b) => ({
    x: b.x,
    y: b.y,
    w: b.w || NODE_WIDTH,
    h: Math.max(b.h || 0, NODE_MIN_HEIGHT),
  }));
  for (const [x, y] of candidates) {
    const grown = {
      x: x - LIBRARY_GAP,
      y: y - LIBRARY_GAP,
      w: NODE_WIDTH + 2 * LIBRARY_GAP,
      h: NODE_MIN_HEIGHT + 2 * LIBRARY_GAP,
    };
    if (!existing.some((box) => boxesOverlap(grown, box))) return { x, y };
  }
  return { x: preferredX, y: Math.min(lowY, area.top + 24) };
}

// The position that keeps a box of `size` inside `area` with `margin`.
export function clampIntoArea(area, pos, size, margin) {
  const clamp = (value, low, high) => Math.min(Math.max(value, low), Math.max(low, high));
  return [
    clamp(pos[0], area.left + margin, area.right - size[0] - margin),
    clamp(pos[1], area.top + margin, area.bottom - size[1] - margin),
  ];
}
