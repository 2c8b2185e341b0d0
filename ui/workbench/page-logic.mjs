// The workbench page's rules that need no document: parameter values from
// form fields, the conversion request of one source, the texts of a run's
// outcome and results, the sign-in names and the drag-bar bounds.
import { warningWords } from "../shared/engine-words.mjs";
import { hasCapability, isPlainObject, leafName } from "../shared/values.mjs";

export const DOCUMENT_ENGINE = "yelt-pdf-docx-cpp";

// The library and panel widths and the preview height the drag bars allow.
const LIBRARY_WIDTH = { min: 180, max: 450 };
const PANEL_WIDTH = { min: 260, max: 500 };
const PREVIEW_MIN_HEIGHT = 100;
const PREVIEW_DRAG_MAX_SHARE = 0.8;

// A whole number only as digits: "2.5" or "1e3" is refused (undefined),
// never cut to 2 or 1.
function parseWhole(text) {
  return /^[+-]?\d+$/.test(String(text).trim()) ? parseInt(String(text), 10) : undefined;
}

function parseNumber(text) {
  const value = parseFloat(String(text));
  return Number.isNaN(value) ? null : value;
}

// The value a parameter field writes into the node's params: numbers are
// null when the field is empty; an enum converts by its value type ("int"
// when it names none); undefined when the text is refused.
export function fieldValue(entry, text) {
  const type = entry && entry.type;
  if (type === "enum") return fieldValue({ type: (entry && entry.value_type) || "int" }, text);
  if (type === "int") return text === "" ? null : parseWhole(text);
  if (type === "float") return text === "" ? null : parseNumber(text);
  return String(text);
}

// Why a number field's text cannot be sent, or null: not a number of its
// type (`badInput`: the browser could not read what was typed), or outside
// the form's bounds. An empty field is no problem (it sends null).
export function fieldProblem(entry, text, badInput = false) {
  const type = entry && entry.type;
  if (type !== "int" && type !== "float") return null;
  const refusal = type === "int" ? "请输入整数" : "请输入数字";
  if (badInput) return refusal;
  if (String(text).trim() === "") return null;
  const value = fieldValue(entry, text);
  if (typeof value !== "number" || !Number.isFinite(value)) return refusal;
  if (typeof entry.min === "number" && value < entry.min) return "不能小于 " + entry.min;
  if (typeof entry.max === "number" && value > entry.max) return "不能大于 " + entry.max;
  return null;
}

// The fields in error on the nodes of a run, and the halves of a pair given
// without the other, as "label：why" lines; a run waits until there are none.
export function paramProblems(nodes) {
  const lines = [];
  for (const node of nodes) {
    const errors = node && isPlainObject(node.paramErrors) ? node.paramErrors : {};
    for (const error of Object.values(errors)) lines.push(error.label + "：" + error.problem);
    lines.push(...halfPairs(node, errors));
  }
  return lines;
}

const isGiven = (value) => value !== undefined && value !== null && value !== "";

// A parameter whose form names the one it is given `together` with (the two
// halves of a place, say) goes to the engine only with that one.
function halfPairs(node, errors) {
  const format = node && node.format;
  const form = paramForm(format, hasCapability(format, "read"), hasCapability(format, "write")) || {};
  const params = nodeParams(node);
  const lines = [];
  for (const [key, entry] of Object.entries(form)) {
    const partner = isPlainObject(entry) ? entry.together : undefined;
    if (typeof partner !== "string" || !isPlainObject(form[partner])) continue;
    if (Object.hasOwn(errors, key) || Object.hasOwn(errors, partner)) continue;
    if (isGiven(params[key]) && !isGiven(params[partner])) {
      lines.push((entry.label || key) + "：须与" + (form[partner].label || partner) + "同时填写");
    }
  }
  return lines;
}

// The parameter form a node shows: the target's write form first.
export function paramForm(format, isSource, isTarget) {
  const schema = format && isPlainObject(format.params_schema) ? format.params_schema : {};
  if (isTarget && isPlainObject(schema.write)) return schema.write;
  if (isSource && isPlainObject(schema.read)) return schema.read;
  return null;
}

function nodeParams(node) {
  return node && isPlainObject(node.params) ? node.params : {};
}

function isFolderSource(node) {
  return Boolean(node && node.format && node.format.name === "osgb");
}

export function inputNodeReady(node) {
  if (isFolderSource(node)) return Boolean(nodeParams(node).__server_path);
  return Boolean(node && node.fileId);
}

export function inputPath(node) {
  return isFolderSource(node) ? nodeParams(node).__server_path : node.fileId;
}

// The name a source goes by in the target's panel.
export function sourceLabel(node, position) {
  return (node && node.fileName) || nodeParams(node).__server_path || "来源 " + position;
}

// The body of the conversion request for one source of a target: the
// source's params overlaid by the target's.
export function convertPayload(source, target) {
  const folder = isFolderSource(source);
  const path = inputPath(source);
  return {
    file_id: folder ? null : path,
    server_path: folder ? path : null,
    src_format: source.format.name,
    dst_format: target.format.name,
    params: Object.assign({}, nodeParams(source), nodeParams(target)),
  };
}

export function runName(source) {
  return source.fileName || leafName(inputPath(source));
}

export function detailText(body) {
  const detail = isPlainObject(body) ? body.detail : undefined;
  if (detail === undefined || detail === null || detail === "") return "转换失败";
  return typeof detail === "string" ? detail : JSON.stringify(detail);
}

export function isDocumentResult(result) {
  return Boolean(result && result.engine === DOCUMENT_ENGINE);
}

const orZero = (value) => (value === undefined || value === null ? 0 : value);

function resultRecord(result) {
  return result && isPlainObject(result.extra) ? result.extra : {};
}

// A vector result's own counts, from the engine's result record; null for
// other results (whose tile count the conversion answer carries).
export function vectorCounts(result) {
  const record = resultRecord(result);
  if (typeof record.feature_count !== "number") return null;
  return { features: record.feature_count, layers: Number(record.layer_count) || 0 };
}

// Targets written as a set of tiles: their cards count the tiles. A single
// file (a glb, a KML) has no tiles to count.
const TILE_SET_FORMATS = ["3dtiles", "cesium-terrain"];

// What a result holds, in the page's words: pages, features and layers,
// tiles, or (for a single model file) nothing beyond its size.
function resultCounts(result, to) {
  if (isDocumentResult(result)) return orZero(result.document_pages) + " 页 Word 文档";
  const vector = vectorCounts(result);
  if (vector) return vector.features + " 个要素 · " + vector.layers + " 个图层";
  if (TILE_SET_FORMATS.includes(to)) return orZero(result.tile_count) + " 个瓦片";
  return null;
}

export function runSummary(result, to) {
  return resultCounts(result, to) || kilobytes(result) + " KB";
}

// How long the engine took: its own milliseconds where it gave them, else the
// job's whole seconds; a run shorter than the unit shown never reads 0.
export function elapsedText(result) {
  const ms = resultRecord(result).elapsed_ms;
  if (typeof ms === "number" && Number.isFinite(ms) && ms >= 0) {
    if (ms < 100) return "<0.1s";
    return ms < 10000 ? (ms / 1000).toFixed(1) + "s" : Math.round(ms / 1000) + "s";
  }
  const seconds = Number(orZero(result.elapsed_seconds)) || 0;
  return seconds < 1 ? "<1s" : seconds + "s";
}

// The engine's warnings about a result (an option it did not apply, a part
// it left out), each in the page's words.
export function resultWarnings(result) {
  const warnings = resultRecord(result).warnings;
  return (Array.isArray(warnings) ? warnings : [])
    .map((w) => (typeof w === "string" ? w : isPlainObject(w) && typeof w.message === "string" ? w.message : JSON.stringify(w)))
    .filter((w) => w.trim() !== "")
    .map(warningWords);
}

// A warning as its card shows it: cut short, so that one pasted whole from
// the input (a web page kept in a field, say) leaves the card's buttons in
// view; the log keeps it whole.
export const CARD_WARNING_CHARS = 160;
export function cardWarning(text) {
  const chars = [...String(text)];
  return chars.length <= CARD_WARNING_CHARS ? chars.join("") : chars.slice(0, CARD_WARNING_CHARS - 1).join("") + "…";
}

// The line over a result's warnings on its card.
export function warningsHeading(count) {
  return "⚠ 转换完成，但有 " + count + " 条提示：";
}

export function runLogLine(name, result, to) {
  return "✓ " + name + " 完成 (" + elapsedText(result) + ", " + runSummary(result, to) + ")";
}

function kilobytes(result) {
  return (Number(orZero(result.size_bytes)) / 1024).toFixed(1);
}

// The two lines under "✓ 转换成功", for a result of the target format `to`.
export function resultDetailLines(result, to) {
  if (isDocumentResult(result)) {
    return [orZero(result.document_pages) + " 页 · " + kilobytes(result) + " KB", "耗时 " + elapsedText(result) + " · 可下载编辑"];
  }
  const counts = resultCounts(result, to);
  return [kilobytes(result) + " KB" + (counts ? " · " + counts : ""), "耗时 " + elapsedText(result)];
}

// The line over a batch's entries: while it runs, how many of its `total`
// inputs have ended; then how many of them succeeded.
export function batchSummaryLine(entries, total = entries.length, running = false) {
  total = Math.max(total, entries.length);
  if (running) return "… " + entries.length + "/" + total + " 个任务已结束，其余进行中";
  const done = entries.filter((e) => e && e.success).length;
  return (done === total ? "✓ " : "! ") + done + "/" + total + " 个任务完成";
}

export function batchEntryLine(entry, position) {
  const mark = entry.success ? "✓" : entry.cancelled ? "■" : "✗";
  const warnings = entry.success ? resultWarnings(entry).length : 0;
  const done = warnings > 0 ? "完成（⚠ " + warnings + " 条提示）" : "完成";
  const outcome = entry.success ? done : entry.cancelled ? "已取消" : entry.error || "失败";
  return mark + " " + position + ". " + (entry.input_name || "输入") + "：" + outcome;
}

// What a finished run shows: the toast and, when some source failed, the
// target's error text. A job the user cancelled is no failure.
export function runOutcome(count, successes, cancelled = 0) {
  const failures = count - successes - cancelled;
  if (count === 1 && successes === 1) return { level: "ok", toast: "✓ 转换完成", error: null };
  if (successes === count) return { level: "ok", toast: "✓ 批量转换完成 " + successes + "/" + count, error: null };
  if (failures === 0) {
    return {
      level: "info",
      toast: count === 1 ? "转换已取消" : "批量完成 " + successes + "/" + count + " · " + cancelled + " 个已取消",
      error: null,
    };
  }
  return {
    level: "err",
    toast: count === 1 ? "转换失败" : "批量完成 " + successes + "/" + count,
    error: failures + " 个任务失败",
  };
}

export function userName(user) {
  return (user && (user.display_name || user.username)) || "用户";
}

export function userTooltip(user) {
  const name = userName(user);
  return user && user.email ? name + " · " + user.email : name;
}

export function isSignedIn(user) {
  return Boolean(user) && !user.anonymous;
}

export function signInSwitchedOff(config) {
  return !config || !config.enabled;
}

function within(value, min, max) {
  return value >= min && value <= max ? value : null;
}

// The drag bars' new sizes, or null where the pointer lies outside the bounds.
export function libraryWidthAt(x) {
  return within(x, LIBRARY_WIDTH.min, LIBRARY_WIDTH.max);
}

export function panelWidthAt(pageWidth, x) {
  return within(pageWidth - x, PANEL_WIDTH.min, PANEL_WIDTH.max);
}

export function previewHeightAt(columnBottom, y, columnHeight) {
  return within(columnBottom - y, PREVIEW_MIN_HEIGHT, columnHeight * PREVIEW_DRAG_MAX_SHARE);
}
