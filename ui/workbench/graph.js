// Format node graph of the workbench page: one node type per catalog format,
// targets that take any number of sources, the default 3D Tiles target, the
// format library that adds nodes, and the check of every link against the
// catalog's edges. A classic script loaded after the adapter: its globals and
// functions are the page's. The pure parts are exported for node's test
// runner at the end.

var GRAPH = null;
var CANVAS = null;
var SELECTED_NODE = null;
var DEFAULT_OUTPUT_NODE = null;
var CATEGORY_COLOR = Object.freeze({
  mesh: "#1E76B9",
  volumetric: "#F4B846",
  "gis-3d": "#0F5EA8",
  "gis-vector": "#D67369",
  pointcloud: "#6FA8DC",
  document: "#2F7A62",
});

// Everything else stays inside: only the operations below become globals.
(function () {
  "use strict";

  // ------------------------------------------------------------------ sizes

  const NODE_WIDTH = 240;
  const NODE_MIN_HEIGHT = 148;
  const DEFAULT_OUTPUT_WIDTH = 280;
  const NODE_TITLE_HEIGHT = 30;
  const NODE_SLOT_HEIGHT = 20;
  const NODE_SLOT_START = NODE_TITLE_HEIGHT + 36;
  const NODE_HEADER_ROW = 36;
  const LIBRARY_GAP = 18;
  const DRAG_THRESHOLD_PX = 8;
  const FILE_NAME_LIMIT = 24;
  const SLOT_TYPE = "mesh";
  const PUBLISH_NODE_TYPE = "Pipeline/Publish";
  const DEFAULT_OUTPUT_FORMAT = "3dtiles";
  const DEFAULT_OUTPUT_TITLE = "★  Cesium 3DTiles  ·  终点";
  const FONT_FAMILY = '"Inter", "PingFang SC", sans-serif';
  const FORMAT_DROP_TYPES = ["text/plain", "format", "application/x-yelt-format"];

  // ------------------------------------------------------------------ pure parts

  function accentColor(category) {
    return Object.hasOwn(CATEGORY_COLOR, category) ? CATEGORY_COLOR[category] : "#000000";
  }

  function hasCapability(format, capability) {
    return !!format && Array.isArray(format.capabilities) && format.capabilities.includes(capability);
  }

  // A node is as high as its slots need, never below the creation height.
  function nodeHeight(inputCount, outputCount) {
    const slots = Math.max(1, inputCount || 0, outputCount || 0);
    return Math.max(NODE_MIN_HEIGHT, NODE_SLOT_START + slots * NODE_SLOT_HEIGHT + 32);
  }

  function linkedInputCount(inputs) {
    return (inputs || []).filter((input) => input && input.link != null).length;
  }

  // Exactly one free input follows the last linked one.
  function wantedInputCount(inputs) {
    let last = -1;
    (inputs || []).forEach((input, index) => {
      if (input && input.link != null) last = index;
    });
    return Math.max(1, last + 2);
  }

  function sourceInputName(position) {
    return "来源 " + position;
  }

  // Counted in characters, so a name is never cut inside one.
  function cutFileName(name) {
    const chars = Array.from(String(name));
    if (chars.length <= FILE_NAME_LIMIT) return chars.join("");
    return chars.slice(0, FILE_NAME_LIMIT - 3).join("") + "...";
  }

  function initialStatusText(format) {
    const target = hasCapability(format, "write");
    if (!target) return "↓ 双击上传文件";
    return format.name === "docx" ? "↑ 接收 PDF 文档" : "↑ 转换输出端";
  }

  function edgeExists(edges, from, to) {
    return (edges || []).some((edge) => edge && edge.from === from && edge.to === to);
  }

  // The first edge out of `source` (catalog order) whose end reaches `target`.
  function findViaIn(edges, source, target) {
    for (const edge of edges || []) {
      if (edge && edge.from === source && edgeExists(edges, edge.to, target)) return edge.to;
    }
    return null;
  }

  function invalidLinkMessage(source, target, via) {
    const line = "✗ " + source.display_name + " → " + target.display_name + " 不可直连";
    return via ? line + "（建议中转: " + via + "）" : line;
  }

  // Featured formats first, then by display name as zh-CN sorts it.
  const libraryCollator = typeof Intl === "object" ? new Intl.Collator("zh-CN") : null;
  function sortLibraryFormats(formats) {
    return formats.slice().sort((a, b) => {
      const featured = (b.featured === true) - (a.featured === true);
      if (featured !== 0) return featured;
      const an = String(a.display_name || a.name);
      const bn = String(b.display_name || b.name);
      return libraryCollator ? libraryCollator.compare(an, bn) : an < bn ? -1 : an > bn ? 1 : 0;
    });
  }

  function boxesOverlap(a, b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  }

  // The automatic place of a library node: `area` is the visible graph area
  // {left, top, right, bottom}, `boxes` the nodes as {x, y, w, h}. Answers the
  // top left the node's box is checked at.
  function findLibraryNodePosition(area, boxes, preferRight) {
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
  function clampIntoArea(area, pos, size, margin) {
    const clamp = (value, low, high) => Math.min(Math.max(value, low), Math.max(low, high));
    return [
      clamp(pos[0], area.left + margin, area.right - size[0] - margin),
      clamp(pos[1], area.top + margin, area.bottom - size[1] - margin),
    ];
  }

  // ------------------------------------------------------------------ page hand-offs

  const pageWindow = typeof window !== "undefined" ? window : null;

  function pageCall(name, ...args) {
    const fn = pageWindow && pageWindow[name];
    if (typeof fn === "function") return fn(...args);
    return undefined;
  }

  function pageLog(level, message) {
    pageCall("log", level, message);
  }

  function catalogFormats() {
    return typeof FORMATS !== "undefined" && Array.isArray(FORMATS) ? FORMATS : [];
  }

  function catalogEdges() {
    return typeof EDGES !== "undefined" && Array.isArray(EDGES) ? EDGES : [];
  }

  function isFormatNode(node) {
    return !!node && !!node.format && typeof node.format.name === "string" && node.type === "format/" + node.format.name;
  }

  function findVia(source, target) {
    return findViaIn(catalogEdges(), source, target);
  }

  // The origin nodes of the target's linked inputs, in input order.
  function findUpstreamInputs(target) {
    if (!GRAPH || !target || !Array.isArray(target.inputs)) return [];
    const sources = [];
    for (const input of target.inputs) {
      if (!input || input.link == null) continue;
      const link = GRAPH.links[input.link];
      const origin = link ? GRAPH.getNodeById(link.origin_id) : null;
      if (isFormatNode(origin)) sources.push(origin);
    }
    return sources;
  }

  // ------------------------------------------------------------------ canvas geometry

  let graphPixelRatio = 1;

  function readPixelRatio() {
    const ratio = pageWindow && Number(pageWindow.devicePixelRatio);
    return Math.min(3, Math.max(1, Number.isFinite(ratio) ? ratio : 1));
  }

  function canvasCssSize() {
    const element = CANVAS && CANVAS.canvas;
    if (!element) return { width: 0, height: 0 };
    return { width: element.width / graphPixelRatio, height: element.height / graphPixelRatio };
  }

  // The part of the graph the canvas shows, in graph coordinates.
  function visibleGraphArea(rect) {
    const size = rect || canvasCssSize();
    const scale = CANVAS ? CANVAS.ds.scale : 1;
    const offset = CANVAS ? CANVAS.ds.offset : [0, 0];
    const left = -offset[0];
    const top = -offset[1];
    return { left, top, right: left + size.width / scale, bottom: top + size.height / scale };
  }

  function clientToGraph(clientX, clientY) {
    const rect = CANVAS.canvas.getBoundingClientRect();
    const scale = CANVAS.ds.scale;
    return [(clientX - rect.left) / scale - CANVAS.ds.offset[0], (clientY - rect.top) / scale - CANVAS.ds.offset[1]];
  }

  function graphContainer() {
    return CANVAS && CANVAS.canvas ? CANVAS.canvas.parentElement : null;
  }

  function redrawGraph() {
    if (CANVAS) CANVAS.setDirty(true, true);
  }

  // Sizes the canvas to its container: CSS box in whole pixels, drawing
  // surface that times the ratio. Answers the CSS size.
  function sizeCanvasToContainer() {
    const container = graphContainer();
    if (!container) return null;
    const width = Math.max(1, Math.floor(container.clientWidth));
    const height = Math.max(1, Math.floor(container.clientHeight));
    CANVAS.canvas.style.width = width + "px";
    CANVAS.canvas.style.height = height + "px";
    CANVAS.canvas.width = Math.round(width * graphPixelRatio);
    CANVAS.canvas.height = Math.round(height * graphPixelRatio);
    return { width, height };
  }

  // After the preview pane changed the container: the surface follows it.
  // The CSS box follows too, or the drawing would be stretched over the old
  // box and pointer positions would no longer meet what is drawn.
  function setGraphSurface() {
    if (!CANVAS) return;
    if (sizeCanvasToContainer()) redrawGraph();
  }

  function fitGraphCanvas() {
    if (!CANVAS) return;
    graphPixelRatio = readPixelRatio();
    const size = sizeCanvasToContainer();
    if (!size) return;
    if (!DEFAULT_OUTPUT_NODE) placeDefaultOutputNode();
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

  // ------------------------------------------------------------------ default target

  function placeDefaultOutputNode() {
    if (!GRAPH || DEFAULT_OUTPUT_NODE) return;
    if (!catalogFormats().some((f) => f && f.name === DEFAULT_OUTPUT_FORMAT)) return;
    const node = LiteGraph.createNode("format/" + DEFAULT_OUTPUT_FORMAT);
    if (!node) return;
    const width = canvasCssSize().width;
    node.title = DEFAULT_OUTPUT_TITLE;
    node.size = [DEFAULT_OUTPUT_WIDTH, node.computeSize()[1]];
    node.pos = [Math.max(20, width - 320), 80];
    GRAPH.add(node);
    DEFAULT_OUTPUT_NODE = node;
    pageLog("info", "◆ Cesium 3DTiles 终点节点已就绪（右上方）");
    redrawGraph();
  }

  function keepDefaultOutputVisible(rect) {
    const node = DEFAULT_OUTPUT_NODE;
    if (!CANVAS || !node || node.graph !== GRAPH) return;
    const area = visibleGraphArea(rect);
    const size = [node.size && node.size[0] ? node.size[0] : DEFAULT_OUTPUT_WIDTH, node.size ? node.size[1] : NODE_MIN_HEIGHT];
    const next = clampIntoArea(area, node.pos, size, 20 / CANVAS.ds.scale);
    if (next[0] === node.pos[0] && next[1] === node.pos[1]) return;
    node.pos[0] = next[0];
    node.pos[1] = next[1];
    redrawGraph();
  }

  // ------------------------------------------------------------------ format nodes

  // Nested connection changes (the target's own input bookkeeping, the link
  // check's removals) are part of the change that caused them.
  let connectionWorkDepth = 0;

  function withConnectionWork(work) {
    connectionWorkDepth += 1;
    try {
      return work();
    } finally {
      connectionWorkDepth -= 1;
    }
  }

  function fitText(ctx, text, maxWidth) {
    if (maxWidth <= 0) return "";
    if (ctx.measureText(text).width <= maxWidth) return text;
    const chars = Array.from(text);
    while (chars.length && ctx.measureText(chars.join("") + "…").width > maxWidth) chars.pop();
    return chars.join("") + "…";
  }

  function outlinedLabel(ctx, text, x, y, color, font) {
    ctx.font = font;
    const width = ctx.measureText(text).width + 12;
    ctx.strokeStyle = color;
    ctx.strokeRect(x + 0.5, y + 0.5, width, 14);
    ctx.fillStyle = color;
    ctx.textAlign = "left";
    ctx.textBaseline = "middle";
    ctx.fillText(text, x + 6.5, y + 7.5);
    return width;
  }

  const formatNodeMethods = {
    computeSize() {
      const width = this.size && this.size[0] ? this.size[0] : NODE_WIDTH;
      return [width, nodeHeight(this.inputs ? this.inputs.length : 0, this.outputs ? this.outputs.length : 0)];
    },

    // A link dropped on an occupied input goes to the first free one, or to a
    // new one: a second source never replaces the first.
    onBeforeConnectInput(slot) {
      if (!this.isMultiInput || !Array.isArray(this.inputs)) return slot;
      const wanted = this.inputs[slot];
      if (wanted && wanted.link == null) return slot;
      const free = this.inputs.findIndex((input) => input.link == null);
      if (free >= 0) return free;
      withConnectionWork(() => this.addInput(sourceInputName(this.inputs.length + 1), SLOT_TYPE));
      return this.inputs.length - 1;
    },

    onConnectionsChange(type) {
      if (type === LiteGraph.INPUT) this._syncMultiInputs();
    },

    _syncMultiInputs() {
      if (!this.isMultiInput) return;
      withConnectionWork(() => {
        const linked = linkedInputCount(this.inputs);
        if (linked !== this.linkedInputCount) {
          this.params.__output_path = null;
          this.outputData = null;
          this.batchData = null;
          this.outputError = null;
          this.linkedInputCount = linked;
        }
        const wanted = wantedInputCount(this.inputs);
        while (this.inputs.length < wanted) this.addInput(sourceInputName(this.inputs.length + 1), SLOT_TYPE);
        while (this.inputs.length > wanted && this.inputs[this.inputs.length - 1].link == null) {
          this.removeInput(this.inputs.length - 1);
        }
        this.setSize(this.computeSize());
      });
    },

    onDblClick() {
      if (hasCapability(this.format, "read")) pageCall("triggerUpload", this);
    },

    onDrawTitleBar() {},
    onDrawTitle() {},

    onDrawBackground(ctx) {
      if (this.flags && this.flags.collapsed) return;
      const [w, h] = this.size;
      const accent = accentColor(this.format.category);
      ctx.save();
      ctx.fillStyle = "#FFFFFF";
      ctx.fillRect(0, 0, w, h);
      ctx.fillStyle = accent;
      ctx.fillRect(0, 0, 5, h);
      ctx.strokeStyle = "#000000";
      ctx.lineWidth = 1;
      ctx.strokeRect(0.5, 0.5, w - 1, h - 1);
      ctx.beginPath();
      ctx.moveTo(0, NODE_HEADER_ROW + 0.5);
      ctx.lineTo(w, NODE_HEADER_ROW + 0.5);
      ctx.stroke();
      const squareX = 5 + 8;
      const squareY = (NODE_HEADER_ROW - 22) / 2;
      ctx.fillStyle = accent;
      ctx.fillRect(squareX, squareY, 22, 22);
      ctx.fillStyle = "#FFFFFF";
      ctx.font = "bold 12px " + FONT_FAMILY;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      ctx.fillText(this.format.name.charAt(0).toUpperCase(), squareX + 11, squareY + 11.5);
      ctx.fillStyle = "#000000";
      ctx.font = "600 13px " + FONT_FAMILY;
      ctx.textAlign = "left";
      const titleX = squareX + 22 + 10;
      ctx.fillText(fitText(ctx, String(this.title || ""), w - (squareX + 22) - 30), titleX, NODE_HEADER_ROW / 2 + 0.5);
      ctx.restore();
    },

    onDrawForeground(ctx) {
      if (this.flags && this.flags.collapsed) return;
      const w = this.size[0];
      const accent = accentColor(this.format.category);
      const rowY = NODE_HEADER_ROW + 6;
      ctx.save();
      ctx.lineWidth = 1;
      outlinedLabel(ctx, String(this.format.category || "").toUpperCase(), 14, rowY, accent, "9px monospace");
      const extensions = Array.isArray(this.format.extensions) ? this.format.extensions : [];
      if (extensions.length) {
        const badge = "." + extensions[0];
        ctx.font = "10px monospace";
        const badgeWidth = ctx.measureText(badge).width + 12;
        outlinedLabel(ctx, badge, w - 14 - badgeWidth, rowY, "#000000", "10px monospace");
      }
      const slots = Math.max(1, this.inputs ? this.inputs.length : 0, this.outputs ? this.outputs.length : 0);
      const statusY = Math.max(88, NODE_SLOT_START + slots * NODE_SLOT_HEIGHT + 20);
      ctx.font = "11px " + FONT_FAMILY;
      ctx.textAlign = "left";
      ctx.textBaseline = "middle";
      if (this.fileName) {
        ctx.fillStyle = accent;
        ctx.fillText("▣  " + cutFileName(this.fileName), 14, statusY);
      } else {
        ctx.fillStyle = "#000000";
        ctx.fillText(String(this.statusText || ""), 14, statusY);
      }
      ctx.restore();
    },
  };

  function registerNodeClass(format) {
    const source = hasCapability(format, "read");
    const target = hasCapability(format, "write");
    function FormatNode() {
      this.format = format;
      this.title = format.display_name;
      this.fileId = null;
      this.fileName = null;
      this.params = {};
      this.statusText = initialStatusText(format);
      this.isRunning = false;
      this.outputData = null;
      this.batchData = null;
      this.outputError = null;
      this.isMultiInput = target;
      this.linkedInputCount = 0;
      if (target) this.addInput(sourceInputName(1), SLOT_TYPE);
      if (source) this.addOutput("", SLOT_TYPE);
      this.color = "#FFFFFF";
      this.bgcolor = "#FFFFFF";
      this.shape = LiteGraph.BOX_SHAPE;
      this.size = [NODE_WIDTH, nodeHeight(this.inputs ? this.inputs.length : 0, this.outputs ? this.outputs.length : 0)];
    }
    FormatNode.title = format.display_name;
    FormatNode.title_mode = LiteGraph.NO_TITLE;
    FormatNode.slot_start_y = NODE_SLOT_START;
    Object.assign(FormatNode.prototype, formatNodeMethods);
    LiteGraph.registerNodeType("format/" + format.name, FormatNode);
    return FormatNode;
  }

  // The page's publish node: offered by the search box only; its job-id input
  // takes no format link, so it only ever reports that it has none.
  function registerPublishNodeClass() {
    function PublishNode() {
      this.addInput("job_id", "job_id");
      this.statusText = "no job_id";
      this.size = [NODE_WIDTH, 60];
    }
    PublishNode.title = "Publish";
    PublishNode.prototype.onDrawForeground = function (ctx) {
      if (this.flags && this.flags.collapsed) return;
      ctx.save();
      ctx.fillStyle = "#000000";
      ctx.font = "11px " + FONT_FAMILY;
      ctx.textBaseline = "middle";
      ctx.fillText(this.statusText, 14, this.size[1] - 14);
      ctx.restore();
    };
    LiteGraph.registerNodeType(PUBLISH_NODE_TYPE, PublishNode);
  }

  // The library's own node types (the full build brings ~180: audio, network,
  // script nodes, ...) are not part of a format pipeline; whatever build the
  // page gets, only the page's types are offered.
  function removeBuiltInNodeTypes() {
    LiteGraph.clearRegisteredTypes();
  }

  // ------------------------------------------------------------------ links

  let validatingLinks = false;

  function validateConnections() {
    if (!GRAPH || validatingLinks) return;
    validatingLinks = true;
    try {
      withConnectionWork(() => {
        for (const id of Object.keys(GRAPH.links)) {
          const link = GRAPH.links[id];
          if (!link) continue;
          const origin = GRAPH.getNodeById(link.origin_id);
          const target = GRAPH.getNodeById(link.target_id);
          if (!isFormatNode(origin) || !isFormatNode(target)) continue;
          const from = origin.format.name;
          const to = target.format.name;
          if (edgeExists(catalogEdges(), from, to)) continue;
          GRAPH.removeLink(link.id);
          pageLog("err", invalidLinkMessage(origin.format, target.format, findVia(from, to)));
        }
      });
    } finally {
      validatingLinks = false;
    }
  }

  function onGraphConnectionChange() {
    if (connectionWorkDepth > 0) return;
    validateConnections();
    for (const node of GRAPH._nodes) {
      if (!isFormatNode(node) || !node.isMultiInput) continue;
      const count = linkedInputCount(node.inputs);
      if (count < 1) continue;
      const name = node.title || node.format.display_name || "输出";
      pageLog("info", "连线更新：" + name + " 已接收 " + count + " 个来源");
    }
  }

  // ------------------------------------------------------------------ adding nodes

  function addNode(format, x, y) {
    const name = format && typeof format === "object" ? format.name : format;
    const node = GRAPH ? LiteGraph.createNode("format/" + name) : null;
    if (!node) {
      pageLog("err", "✗ 无法创建节点: " + name);
      return null;
    }
    node.pos = [x - 110, y - 30];
    GRAPH.add(node);
    CANVAS.processNodeSelected(node, null);
    redrawGraph();
    return node;
  }

  function nodeBoxes() {
    return GRAPH._nodes.map((node) => ({
      x: node.pos[0],
      y: node.pos[1],
      w: node.size ? node.size[0] : 0,
      h: node.size ? node.size[1] : 0,
    }));
  }

  function addNodeAtAutomaticPlace(format) {
    if (!CANVAS) return null;
    const place = findLibraryNodePosition(visibleGraphArea(), nodeBoxes(), hasCapability(format, "write"));
    return addNode(format, place.x + 120, place.y + 30);
  }

  function formatByName(name) {
    return catalogFormats().find((f) => f && f.name === name) || null;
  }

  // ------------------------------------------------------------------ format library

  // One gesture per press on a tile: a click adds at the automatic place, a
  // drag released over the graph adds at the release point, never both.
  let tileGesture = null;
  let tileClickAfterDrag = null;

  function pointOverGraph(clientX, clientY) {
    if (!CANVAS) return false;
    const rect = CANVAS.canvas.getBoundingClientRect();
    return clientX >= rect.left && clientX < rect.right && clientY >= rect.top && clientY < rect.bottom;
  }

  // A tile: .format-tile (.dragging while dragged) holding .format-tile-letter,
  // .format-tile-name and .format-tile-ext; the page's stylesheet gives the
  // look, the letter square's colours are set here by category.
  function makeLibraryTile(format) {
    const tile = document.createElement("div");
    tile.className = "format-tile";
    tile.tabIndex = 0;
    tile.setAttribute("role", "button");
    tile.setAttribute("aria-label", "添加 " + format.display_name + " 节点");
    tile.dataset.format = format.name;
    const square = document.createElement("span");
    square.className = "format-tile-letter";
    square.textContent = format.name.charAt(0).toUpperCase();
    if (format.category !== "raster" && format.category !== "document") {
      square.style.background = accentColor(format.category);
      square.style.color = format.category === "volumetric" ? "#000000" : "#FFFFFF";
    }
    const label = document.createElement("span");
    label.className = "format-tile-name";
    label.textContent = format.display_name;
    const badge = document.createElement("span");
    badge.className = "format-tile-ext";
    const extensions = Array.isArray(format.extensions) ? format.extensions : [];
    badge.textContent = extensions.length ? "." + extensions[0] : "";
    tile.append(square, label, badge);

    tile.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      tileClickAfterDrag = null;
      tileGesture = { tile, format, pointerId: event.pointerId, x: event.clientX, y: event.clientY, dragging: false };
      if (tile.setPointerCapture) tile.setPointerCapture(event.pointerId);
    });
    tile.addEventListener("pointermove", (event) => {
      const gesture = tileGesture;
      if (!gesture || gesture.tile !== tile || gesture.pointerId !== event.pointerId) return;
      if (!gesture.dragging && Math.hypot(event.clientX - gesture.x, event.clientY - gesture.y) > DRAG_THRESHOLD_PX) {
        gesture.dragging = true;
        tile.classList.add("dragging");
      }
    });
    const endGesture = (event, released) => {
      const gesture = tileGesture;
      if (!gesture || gesture.tile !== tile || gesture.pointerId !== event.pointerId) return;
      tileGesture = null;
      tile.classList.remove("dragging");
      if (!gesture.dragging) return;
      tileClickAfterDrag = tile;
      if (released && pointOverGraph(event.clientX, event.clientY)) {
        const [x, y] = clientToGraph(event.clientX, event.clientY);
        addNode(format, x, y);
      }
    };
    tile.addEventListener("pointerup", (event) => endGesture(event, true));
    tile.addEventListener("pointercancel", (event) => endGesture(event, false));
    tile.addEventListener("click", () => {
      if (tileClickAfterDrag === tile) {
        tileClickAfterDrag = null;
        return;
      }
      addNodeAtAutomaticPlace(format);
    });
    tile.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      if (event.repeat) return;
      addNodeAtAutomaticPlace(format);
    });
    return tile;
  }

  function droppedFormat(dataTransfer) {
    if (!dataTransfer) return null;
    for (const type of FORMAT_DROP_TYPES) {
      const value = dataTransfer.getData(type);
      const format = value ? formatByName(value.trim()) : null;
      if (format) return format;
    }
    return null;
  }

  function carriesFormat(dataTransfer) {
    const types = dataTransfer ? Array.from(dataTransfer.types || []) : [];
    return FORMAT_DROP_TYPES.some((type) => types.includes(type));
  }

  // A format dropped on the graph area is taken before the canvas sees it.
  function acceptFormatDrops(area) {
    area.addEventListener(
      "dragover",
      (event) => {
        if (!carriesFormat(event.dataTransfer)) return;
        event.preventDefault();
        event.stopPropagation();
      },
      true,
    );
    area.addEventListener(
      "drop",
      (event) => {
        const format = droppedFormat(event.dataTransfer);
        if (!format || !CANVAS) return;
        event.preventDefault();
        event.stopPropagation();
        const [x, y] = clientToGraph(event.clientX, event.clientY);
        addNode(format, x, y);
      },
      true,
    );
  }

  let libraryListenersInstalled = false;

  function buildSidebar() {
    const formats = catalogFormats();
    const lists = [
      ["source-formats", formats.filter((f) => hasCapability(f, "read"))],
      ["target-formats", formats.filter((f) => hasCapability(f, "write"))],
    ];
    for (const [id, list] of lists) {
      const container = document.getElementById(id);
      if (!container) continue;
      container.replaceChildren(...sortLibraryFormats(list).map(makeLibraryTile));
    }
    if (!libraryListenersInstalled) {
      libraryListenersInstalled = true;
      // A press anywhere but on the gesture's tile ends the pending gesture.
      document.addEventListener(
        "pointerdown",
        (event) => {
          if (tileGesture && !tileGesture.tile.contains(event.target)) tileGesture = null;
          if (tileClickAfterDrag && !tileClickAfterDrag.contains(event.target)) tileClickAfterDrag = null;
        },
        true,
      );
    }
  }

  // ------------------------------------------------------------------ graph set-up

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

  let graphListenersInstalled = false;

  function buildGraph() {
    const element = document.getElementById("graphCanvas");
    if (!element || typeof LiteGraph === "undefined") return;
    removeBuiltInNodeTypes();
    applyLibraryLook();
    graphPixelRatio = readPixelRatio();
    GRAPH = new LGraph();
    CANVAS = new LGraphCanvas(element, GRAPH);
    applyPixelRatio(CANVAS);
    applyCanvasLook(CANVAS);
    CANVAS.onNodeSelected = (node) => {
      if (!isFormatNode(node)) {
        SELECTED_NODE = null;
        pageCall("showPanelHint", "deselected");
        return;
      }
      SELECTED_NODE = node;
      pageCall("renderPanel", node);
    };
    // Only the selected node's own deselection clears it: the adapter makes
    // a target the selected node before the canvas lets go of the source.
    CANVAS.onNodeDeselected = (node) => {
      if (SELECTED_NODE !== null && SELECTED_NODE !== node) return;
      SELECTED_NODE = null;
      pageCall("showPanelHint", "deselected");
    };
    // The page's panel is the node panel; the library's own stays closed.
    CANVAS.onShowNodePanel = () => {};
    GRAPH.onConnectionChange = onGraphConnectionChange;
    GRAPH.start();
    registerPublishNodeClass();
    for (const format of catalogFormats()) registerNodeClass(format);
    const container = graphContainer();
    if (container) acceptFormatDrops(container);
    fitGraphCanvas();
    if (!graphListenersInstalled && pageWindow) {
      graphListenersInstalled = true;
      pageWindow.addEventListener("resize", fitGraphCanvas);
    }
  }

  const pageOperations = {
    registerNodeClass,
    buildSidebar,
    buildGraph,
    addNode,
    findLibraryNodePosition,
    placeDefaultOutputNode,
    keepDefaultOutputVisible,
    fitGraphCanvas,
    setGraphSurface,
    validateConnections,
    findVia,
    findUpstreamInputs,
    isFormatNode,
  };
  if (pageWindow) Object.assign(pageWindow, pageOperations);

  // The pure parts, for the page-logic tests under node.
  if (typeof module === "object" && module && module.exports) {
    module.exports = {
      CATEGORY_COLOR,
      accentColor,
      nodeHeight,
      linkedInputCount,
      wantedInputCount,
      cutFileName,
      initialStatusText,
      findViaIn,
      invalidLinkMessage,
      sortLibraryFormats,
      findLibraryNodePosition,
      clampIntoArea,
    };
  }
})();
