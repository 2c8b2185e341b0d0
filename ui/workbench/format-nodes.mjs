// The format node types: one per catalog format, targets that take any
// number of sources (fan-in), and the page's publish node.
import { hasCapability } from "../shared/values.mjs";
import {
  FONT_FAMILY,
  NODE_HEADER_ROW,
  NODE_SLOT_HEIGHT,
  NODE_SLOT_START,
  NODE_WIDTH,
  PUBLISH_NODE_TYPE,
  SLOT_TYPE,
  accentColor,
  cutFileName,
  initialStatusText,
  linkedInputCount,
  nodeHeight,
  sourceInputName,
  wantedInputCount,
} from "./graph-logic.mjs";
import { calls, page } from "./page-state.mjs";

// Nested connection changes (the target's own input bookkeeping, the link
// check's removals) are part of the change that caused them.
let connectionWorkDepth = 0;

export function inConnectionWork() {
  return connectionWorkDepth > 0;
}

export function withConnectionWork(work) {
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
        this.resultsEpoch = (this.resultsEpoch || 0) + 1;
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
    if (hasCapability(this.format, "read")) window.triggerUpload(this);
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

// The targets a source feeds hold results of the input it had: a new input
// leaves them none, so that no card names one input over another's result.
export function dropResultsFedBy(source) {
  const links = page.graph ? page.graph.links : null;
  let shownDropped = false;
  for (const output of source.outputs || []) {
    for (const linkId of (output && output.links) || []) {
      const link = links ? links[linkId] : null;
      const target = link ? page.graph.getNodeById(link.target_id) : null;
      if (!target) continue;
      // A run still under way answers for the old input: it leaves the card alone.
      target.resultsEpoch = (target.resultsEpoch || 0) + 1;
      if (!target.outputData && !target.batchData && !target.outputError) continue;
      target.outputData = null;
      target.batchData = null;
      target.outputError = null;
      if (target === page.selected) shownDropped = true;
    }
  }
  return shownDropped;
}

// A source's input, whoever sets it (the file dialog, a script): the shown
// target that runs from it follows. Its own panel is drawn again by whoever
// chose the input.
function watchInput(node) {
  for (const key of ["fileId", "fileName"]) {
    let value = null;
    Object.defineProperty(node, key, {
      configurable: true,
      enumerable: true,
      get: () => value,
      set: (next) => {
        if (next === value) return;
        value = next;
        const shownDropped = key === "fileId" && dropResultsFedBy(node);
        if (calls.refreshShownPanel) calls.refreshShownPanel(shownDropped ? undefined : node);
      },
    });
  }
}

export function registerNodeClass(format) {
  const source = hasCapability(format, "read");
  const target = hasCapability(format, "write");
  function FormatNode() {
    this.format = format;
    this.title = format.display_name;
    watchInput(this);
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
export function registerPublishNodeClass() {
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
export function removeBuiltInNodeTypes() {
  LiteGraph.clearRegisteredTypes();
}
