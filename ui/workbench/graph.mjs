// The workbench's node graph: the canvas with its pixel-ratio handling, the
// default 3D Tiles target, adding nodes, the check of every link against the
// catalog's edges, and the graph set-up.
import { hasCapability } from "../shared/values.mjs";
import {
  DEFAULT_OUTPUT_FORMAT,
  DEFAULT_OUTPUT_TITLE,
  DEFAULT_OUTPUT_WIDTH,
  FONT_FAMILY,
  NODE_MIN_HEIGHT,
  NODE_TITLE_HEIGHT,
  clampIntoArea,
  edgeExists,
  findLibraryNodePosition,
  findViaIn,
  invalidLinkMessage,
  linkedInputCount,
} from "./graph-logic.mjs";
import { inConnectionWork, registerNodeClass, registerPublishNodeClass, removeBuiltInNodeTypes, withConnectionWork } from "./format-nodes.mjs";
import { log } from "./log.mjs";
import { calls, page } from "./page-state.mjs";

export function isFormatNode(node) {
  return !!node && !!node.format && typeof node.format.name === "string" && node.type === "format/" + node.format.name;
}

export function findVia(source, target) {
  return findViaIn(page.edges, source, target);
}

// The origin nodes of the target's linked inputs, in input order.
export function findUpstreamInputs(target) {
  if (!page.graph || !target || !Array.isArray(target.inputs)) return [];
  const sources = [];
  for (const input of target.inputs) {
    if (!input || input.link == null) continue;
    const link = page.graph.links[input.link];
    const origin = link ? page.graph.getNodeById(link.origin_id) : null;
    if (isFormatNode(origin)) sources.push(origin);
  }
  return sources;
}

let graphPixelRatio = 1;

function readPixelRatio() {
  const ratio = Number(window.devicePixelRatio);
  return Math.min(3, Math.max(1, Number.isFinite(ratio) ? ratio : 1));
}

function canvasCssSize() {
  const element = page.canvas && page.canvas.canvas;
  if (!element) return { width: 0, height: 0 };
  return { width: element.width / graphPixelRatio, height: element.height / graphPixelRatio };
}

// The part of the graph the canvas shows, in graph coordinates.
function visibleGraphArea(rect) {
  const size = rect || canvasCssSize();
  const scale = page.canvas ? page.canvas.ds.scale : 1;
  const offset = page.canvas ? page.canvas.ds.offset : [0, 0];
  const left = -offset[0];
  const top = -offset[1];
  return { left, top, right: left + size.width / scale, bottom: top + size.height / scale };
}

export function clientToGraph(clientX, clientY) {
  const rect = page.canvas.canvas.getBoundingClientRect();
  const scale = page.canvas.ds.scale;
  return [(clientX - rect.left) / scale - page.canvas.ds.offset[0], (clientY - rect.top) / scale - page.canvas.ds.offset[1]];
}

function graphContainer() {
  return page.canvas && page.canvas.canvas ? page.canvas.canvas.parentElement : null;
}

export function redrawGraph() {
  if (page.canvas) page.canvas.setDirty(true, true);
}

// Sizes the canvas to its container: CSS box in whole pixels, drawing
// surface that times the ratio. Answers the CSS size.
function sizeCanvasToContainer() {
  const container = graphContainer();
  if (!container) return null;
  const width = Math.max(1, Math.floor(container.clientWidth));
  const height = Math.max(1, Math.floor(container.clientHeight));
  page.canvas.canvas.style.width = width + "px";
  page.canvas.canvas.style.height = height + "px";
  page.canvas.canvas.width = Math.round(width * graphPixelRatio);
  page.canvas.canvas.height = Math.round(height * graphPixelRatio);
  return { width, height };
}

// After the preview pane changed the container: the surface follows it.
// The CSS box follows too, or the drawing would be stretched over the old
// box and pointer positions would no longer meet what is drawn.
export function setGraphSurface() {
  if (!page.canvas) return;
  if (sizeCanvasToContainer()) redrawGraph();
}

export function fitGraphCanvas() {
  if (!page.canvas) return;
  graphPixelRatio = readPixelRatio();
  const size = sizeCanvasToContainer();
  if (!size) return;
  if (!page.defaultOutput) placeDefaultOutputNode();
  keepDefaultOutputVisible(size);
  redrawGraph();
}

// Graph coordinates stay CSS pixels: only the drawing is scaled by the ratio.
function applyPixelRatio(canvas) {
  const ds = canvas.ds;
  const baseVisibleArea = Object.getPrototypeOf(ds).computeVisibleArea;
  ds.toCanvasContext = function (ctx) {
    const scale = this.scale * graphPixelRatio;
    ctx.scale(scale, scale);
    ctx.translate(this.offset[0], this.offset[1]);
  };
  ds.computeVisibleArea = function (viewport) {
    const element = this.element;
    const cssViewport = viewport || [0, 0, element.width / graphPixelRatio, element.height / graphPixelRatio];
    return baseVisibleArea.call(this, cssViewport);
  };
}

export function placeDefaultOutputNode() {
  if (!page.graph || page.defaultOutput) return;
  if (!page.formats.some((f) => f && f.name === DEFAULT_OUTPUT_FORMAT)) return;
  const node = LiteGraph.createNode("format/" + DEFAULT_OUTPUT_FORMAT);
  if (!node) return;
  const width = canvasCssSize().width;
  node.title = DEFAULT_OUTPUT_TITLE;
  node.size = [DEFAULT_OUTPUT_WIDTH, node.computeSize()[1]];
  node.pos = [Math.max(20, width - 320), 80];
  page.graph.add(node);
  page.defaultOutput = node;
  log("info", "◆ Cesium 3DTiles 终点节点已就绪（右上方）");
  redrawGraph();
}

export function keepDefaultOutputVisible(rect) {
  const node = page.defaultOutput;
  if (!page.canvas || !node || node.graph !== page.graph) return;
  const area = visibleGraphArea(rect);
  const size = [node.size && node.size[0] ? node.size[0] : DEFAULT_OUTPUT_WIDTH, node.size ? node.size[1] : NODE_MIN_HEIGHT];
  const next = clampIntoArea(area, node.pos, size, 20 / page.canvas.ds.scale);
  if (next[0] === node.pos[0] && next[1] === node.pos[1]) return;
  node.pos[0] = next[0];
  node.pos[1] = next[1];
  redrawGraph();
}

let validatingLinks = false;

export function validateConnections() {
  if (!page.graph || validatingLinks) return;
  validatingLinks = true;
  try {
    withConnectionWork(() => {
      for (const id of Object.keys(page.graph.links)) {
        const link = page.graph.links[id];
        if (!link) continue;
        const origin = page.graph.getNodeById(link.origin_id);
        const target = page.graph.getNodeById(link.target_id);
        if (!isFormatNode(origin) || !isFormatNode(target)) continue;
        const from = origin.format.name;
        const to = target.format.name;
        if (edgeExists(page.edges, from, to)) continue;
        page.graph.removeLink(link.id);
        log("err", invalidLinkMessage(origin.format, target.format, findVia(from, to)));
      }
    });
  } finally {
    validatingLinks = false;
  }
}

function onGraphConnectionChange() {
  if (inConnectionWork()) return;
  validateConnections();
  for (const node of page.graph._nodes) {
    if (!isFormatNode(node) || !node.isMultiInput) continue;
    const count = linkedInputCount(node.inputs);
    if (count < 1) continue;
    const name = node.title || node.format.display_name || "输出";
    log("info", "连线更新：" + name + " 已接收 " + count + " 个来源");
  }
  // A link made or removed changes what the shown target can run.
  calls.refreshShownPanel();
}

export function addNode(format, x, y) {
  const name = format && typeof format === "object" ? format.name : format;
  const node = page.graph ? LiteGraph.createNode("format/" + name) : null;
  if (!node) {
    log("err", "✗ 无法创建节点: " + name);
    return null;
  }
  node.pos = [x - 110, y - 30];
  page.graph.add(node);
  page.canvas.processNodeSelected(node, null);
  redrawGraph();
  return node;
}

function nodeBoxes() {
  return page.graph._nodes.map((node) => ({
    x: node.pos[0],
    y: node.pos[1],
    w: node.size ? node.size[0] : 0,
    h: node.size ? node.size[1] : 0,
  }));
}

// The log box over the canvas, as a box of the graph: no node is placed under it.
function logBoxArea() {
  const box = document.getElementById("log-box");
  if (!box || !page.canvas) return null;
  const r = box.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return null;
  const [x, y] = clientToGraph(r.left, r.top);
  const [right, bottom] = clientToGraph(r.right, r.bottom);
  return { x, y, w: right - x, h: bottom - y };
}

export function addNodeAtAutomaticPlace(format) {
  if (!page.canvas) return null;
  const covered = logBoxArea();
  const boxes = covered ? nodeBoxes().concat([covered]) : nodeBoxes();
  const place = findLibraryNodePosition(visibleGraphArea(), boxes, hasCapability(format, "write"));
  return addNode(format, place.x + 120, place.y + 30);
}

export function formatByName(name) {
  return page.formats.find((f) => f && f.name === name) || null;
}

function applyLibraryLook() {
  LiteGraph.NODE_TITLE_HEIGHT = NODE_TITLE_HEIGHT;
  LiteGraph.NODE_TITLE_TEXT_Y = 20;
  LiteGraph.NODE_TEXT_SIZE = 12;
  LiteGraph.NODE_SUBTEXT_SIZE = 11;
  LiteGraph.NODE_TITLE_COLOR = "#000000";
  LiteGraph.NODE_DEFAULT_BOXCOLOR = "#000000";
  LiteGraph.NODE_TEXT_COLOR = "#333333";
  LiteGraph.NODE_BOX_OUTLINE_COLOR = "#DDDDDD";
  LiteGraph.NODE_DEFAULT_COLOR = "#FAFAFA";
  LiteGraph.NODE_DEFAULT_SHAPE = LiteGraph.ROUND_SHAPE;
  LiteGraph.NODE_COLLAPSED_RADIUS = 10;
  LiteGraph.LINK_COLOR = "#1E76B9";
  LiteGraph.CONNECTING_LINK_COLOR = "#1E76B9";
  LiteGraph.EVENT_LINK_COLOR = "#F4B846";
}

function applyCanvasLook(canvas) {
  canvas.background_image = null;
  canvas.render_canvas_border = false;
  canvas.render_connection_arrows = true;
  canvas.connections_width = 3;
  canvas.render_curved_connections = true;
  canvas.links_render_mode = LiteGraph.SPLINE_LINK;
  canvas.render_shadows = false;
  canvas.render_connections_shadows = false;
  canvas.clear_background_color = "#FAFBFC";
  canvas.default_link_color = "#1E76B9";
  canvas.default_connection_color = {
    input_off: "#A0A0A0",
    input_on: "#1E76B9",
    output_off: "#A0A0A0",
    output_on: "#1E76B9",
  };
  canvas.title_text_font = "600 13px " + FONT_FAMILY;
  canvas.inner_text_font = "normal 11px " + FONT_FAMILY;
  canvas.node_title_color = "#000000";
  // The log box sits where the library draws its statistics.
  canvas.show_info = false;
}

// The library's own loop asks for a frame sixty times a second even while
// nothing changes. Here the canvas draws in the frame after something marked
// it dirty and asks for none otherwise. The library sets its two marks
// directly in many places, so the marks themselves ask for the frame.
function drawOnlyWhenDirty(canvas) {
  let frame = 0;
  const drawFrame = () => {
    try {
      canvas.draw();
    } finally {
      frame = 0;
    }
    // A mark set while drawing (the background asks for the front) was drawn
    // in the same pass; one set by a hook for the next pass gets its frame.
    // A canvas without area draws nothing: its next fit marks it again.
    const surface = canvas.canvas;
    if (!surface || !surface.width || !surface.height) return;
    if (canvas.dirty_canvas || canvas.dirty_bgcanvas) requestFrame();
  };
  const requestFrame = () => {
    if (!frame) frame = window.requestAnimationFrame(drawFrame);
  };
  for (const mark of ["dirty_canvas", "dirty_bgcanvas"]) {
    let value = !!canvas[mark];
    Object.defineProperty(canvas, mark, {
      configurable: true,
      enumerable: true,
      get: () => value,
      set: (next) => {
        value = next;
        if (next) requestFrame();
      },
    });
  }
  requestFrame();
}

let graphListenersInstalled = false;

export function buildGraph() {
  const element = document.getElementById("graphCanvas");
  if (!element || typeof LiteGraph === "undefined") return;
  removeBuiltInNodeTypes();
  applyLibraryLook();
  graphPixelRatio = readPixelRatio();
  page.graph = new LGraph();
  page.canvas = new LGraphCanvas(element, page.graph, { skip_render: true });
  drawOnlyWhenDirty(page.canvas);
  applyPixelRatio(page.canvas);
  applyCanvasLook(page.canvas);
  page.canvas.onNodeSelected = (node) => {
    if (!isFormatNode(node)) {
      page.selected = null;
      calls.showPanelHint("deselected");
      return;
    }
    page.selected = node;
    calls.renderPanel(node);
  };
  // Only the selected node's own deselection clears it: the adapter makes
  // a target the selected node before the canvas lets go of the source.
  page.canvas.onNodeDeselected = (node) => {
    if (page.selected !== null && page.selected !== node) return;
    page.selected = null;
    calls.showPanelHint("deselected");
  };
  // The page's panel is the node panel; the library's own stays closed.
  page.canvas.onShowNodePanel = () => {};
  page.graph.onConnectionChange = onGraphConnectionChange;
  // A removed node takes its panel (and its run button) with it.
  page.graph.onNodeRemoved = (node) => {
    if (node !== page.selected) return;
    page.selected = null;
    calls.showPanelHint("deselected");
  };
  // The graph is not started: its nodes compute nothing in the page, and a
  // started graph runs a step every animation frame for the life of the page.
  registerPublishNodeClass();
  for (const format of page.formats) registerNodeClass(format);
  const container = graphContainer();
  if (container) calls.acceptFormatDrops(container);
  fitGraphCanvas();
  if (!graphListenersInstalled) {
    graphListenersInstalled = true;
    window.addEventListener("resize", fitGraphCanvas);
  }
}
