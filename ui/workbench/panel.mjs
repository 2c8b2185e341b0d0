// The panel of the selected node: heading, input, parameter form, the
// target's run button, its error and its results.
import { actionButton, button, el } from "../shared/dom.mjs";
import { hasCapability, isPlainObject, leafName } from "../shared/values.mjs";
import { CATEGORY_COLOR } from "./graph-logic.mjs";
import { dropResultsFedBy } from "./format-nodes.mjs";
import { findUpstreamInputs } from "./graph.mjs";
import {
  batchEntryLine,
  batchSummaryLine,
  cardWarning,
  fieldProblem,
  fieldValue,
  inputNodeReady,
  isDocumentResult,
  paramForm,
  paramProblems,
  resultDetailLines,
  resultWarnings,
  sourceLabel,
  warningsHeading,
} from "./page-logic.mjs";
import { calls, page } from "./page-state.mjs";
import { openPreview } from "./preview-pane.mjs";
import { openPublishDialog } from "./publish-dialog.mjs";

// The page has no examples to load: the hints say what the user can do.
const PANEL_HINTS = {
  start: ["从左侧拖入格式节点", "双击源节点选择本地文件，连到输出节点后运行转换"],
  deselected: ["从左侧拖入格式节点", "或点击画布上的节点查看参数"],
  cleared: ["← 从左侧拖入格式节点"],
};

export function showPanelHint(kind) {
  const lines = PANEL_HINTS[kind] || PANEL_HINTS.deselected;
  const hint = el("div", "panel-hint");
  lines.forEach((line, i) => {
    if (i > 0) hint.append(el("br"));
    hint.append(document.createTextNode(line));
  });
  const panel = document.getElementById("panel");
  shownRunState = null;
  panel.dataset.shows = "hint:" + kind;
  panel.replaceChildren(hint);
}

export function upstreamSources(target) {
  const found = findUpstreamInputs(target);
  return Array.isArray(found) ? found.filter((n) => n && n.format) : [];
}

export function refreshPanelOf(node) {
  if (page.selected === node) renderPanel(node);
}

export function isDesktopMode() {
  return Boolean(window.YELTDesktop && typeof window.YELTDesktop.exportArtifact === "function");
}

function panelHeading(format) {
  const meta = el("div", "panel-meta");
  const dot = el("span", "category-dot");
  dot.style.background = CATEGORY_COLOR[format.category] || "#000000";
  const extensions = (Array.isArray(format.extensions) ? format.extensions : []).map((e) => "." + e).join(" / ");
  meta.append(dot, document.createTextNode(format.category + " · " + extensions));
  return [el("h2", "panel-title", format.display_name || format.name), meta];
}

function sourceInput(node) {
  const parts = [];
  if (node.format.name === "osgb") {
    parts.push(el("h3", null, "数据集目录（服务器路径）"));
    const field = el("input", "path-field");
    field.type = "text";
    field.placeholder = "/path/to/osgb_dataset";
    field.dataset.param = "__server_path";
    field.value = node.params.__server_path ? String(node.params.__server_path) : "";
    field.addEventListener("input", () => {
      node.params.__server_path = field.value;
      dropResultsFedBy(node);
    });
    const hint = el("div", "hint-line", "OSGB 是目录格式（含 metadata.xml + Data/）。直接填服务器上的绝对路径，例如 ");
    hint.append(el("span", "path-example", "/Users/.../osgbzongci"), document.createTextNode("。"));
    parts.push(field, hint);
    return parts;
  }
  parts.push(el("h3", null, "输入文件"));
  const zone = el("div", "file-zone");
  zone.tabIndex = 0;
  zone.setAttribute("role", "button");
  if (node.fileId) {
    zone.append(el("div", "zone-main", "▣ " + (node.fileName || leafName(node.fileId))), el("div", "zone-sub", "点击替换文件"));
  } else {
    const extensions = (node.format.extensions || []).map((e) => "." + e).join(" / ");
    zone.append(el("div", "zone-main", "点击或拖入文件"), el("div", "zone-sub", extensions));
  }
  const choose = () => window.triggerUpload(node);
  zone.addEventListener("click", choose);
  zone.addEventListener("keydown", (e) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      choose();
    }
  });
  parts.push(zone);
  return parts;
}

function paramField(node, key, entry) {
  const row = el("div", "param-row");
  const has = Object.prototype.hasOwnProperty.call(node.params, key);
  const current = has ? node.params[key] : entry.default;
  // A field left in error shows what was typed, and why it is refused.
  const error = node.paramErrors[key];
  const shown = error ? error.text : current === undefined || current === null ? "" : String(current);
  const write = (value) => { node.params[key] = value; };
  if (entry.type === "bool") {
    const label = el("label", "param-check");
    const box = el("input");
    box.type = "checkbox";
    box.dataset.param = key;
    box.checked = Boolean(current);
    const take = () => write(box.checked);
    box.addEventListener("input", take);
    box.addEventListener("change", take);
    label.append(box, el("span", "param-label-inline", entry.label || key));
    if (entry.hint) label.append(el("span", "param-hint", entry.hint));
    row.append(label);
    return row;
  }
  row.append(el("label", "param-label", entry.label || key));
  let field;
  let extra = null;
  if (entry.type === "enum") {
    field = el("select");
    for (const option of Array.isArray(entry.options) ? entry.options : []) {
      const item = el("option", null, option.label === undefined ? String(option.value) : option.label);
      item.value = String(option.value);
      if (item.value === shown) item.selected = true;
      field.append(item);
    }
    field.addEventListener("change", () => write(fieldValue(entry, field.value)));
  } else {
    field = el("input");
    if (entry.type === "int" || entry.type === "float") {
      field.type = "number";
      field.step = entry.type === "int" ? "1" : "any";
      if (typeof entry.min === "number") field.min = String(entry.min);
      if (typeof entry.max === "number") field.max = String(entry.max);
      if (entry.optional) field.placeholder = "（自动）";
    } else {
      field.type = "text";
    }
    field.value = shown;
    // A refused text is shown as refused and not written; it holds back
    // every run that would send this node's parameters.
    const refusal = el("div", "param-refusal");
    const showRefusal = (problem) => {
      field.classList.toggle("invalid", problem !== null);
      refusal.textContent = problem || "";
      refusal.hidden = problem === null;
    };
    showRefusal(error ? error.problem : null);
    const take = () => {
      const problem = fieldProblem(entry, field.value, Boolean(field.validity && field.validity.badInput));
      showRefusal(problem);
      if (problem === null) {
        delete node.paramErrors[key];
        write(fieldValue(entry, field.value));
      } else {
        node.paramErrors[key] = { text: field.value, problem, label: entry.label || key };
      }
      refreshRunState();
    };
    field.addEventListener("input", take);
    field.addEventListener("change", take);
    extra = refusal;
  }
  field.dataset.param = key;
  row.append(field);
  if (extra) row.append(extra);
  if (entry.hint) row.append(el("div", "param-hint", entry.hint));
  // Every enum carries the value it shows.
  if (entry.type === "enum") write(fieldValue(entry, field.value));
  return row;
}

function paramSection(node, form) {
  if (!form) return [];
  const parts = [el("h3", null, "参数")];
  for (const [key, entry] of Object.entries(form)) parts.push(paramField(node, key, isPlainObject(entry) ? entry : {}));
  return parts;
}

// The run button's text and state, and the fields in error that hold it back.
function runState(node) {
  const sources = upstreamSources(node);
  const ready = sources.length > 0 && sources.every(inputNodeReady);
  const problems = paramProblems([...sources, node]);
  let label = "运行转换";
  if (node.isRunning) label = "转换中，请稍候...";
  else if (!ready) label = "⚠ 上游缺少文件";
  else if (problems.length > 0) label = "⚠ 参数有误";
  return { label, enabled: !node.isRunning && ready && problems.length === 0, problems };
}

// The run state and the source lines, brought up to date in place whenever
// what they show may have changed (a field edited, a link, an upstream input).
// The button's text is written only when it differs: a field's change fires
// as the press on the button takes the focus, and the web engine drops a
// click whose pressed text went away between the press and the release.
function showRunState(node, run, problemBox, sourceBox) {
  const state = runState(node);
  if (run.textContent !== state.label) run.textContent = state.label;
  run.disabled = !state.enabled;
  problemBox.replaceChildren(...state.problems.map((line) => el("div", null, line)));
  problemBox.hidden = state.problems.length === 0;
  sourceBox.replaceChildren(...sourceLines(node, upstreamSources(node)));
}

function sourceLines(node, sources) {
  if (sources.length === 0) return [];
  const from = sources.length > 1 ? "批量 " + sources.length + " 个输入" : sources[0].format.display_name;
  const lines = [el("div", "route-line", from + " → " + node.format.display_name)];
  sources.forEach((source, i) => {
    const line = el("div", "source-line", i + 1 + ". " + sourceLabel(source, i + 1) + " ");
    const state = inputNodeReady(source) ? el("span", "ready", "已就绪") : el("span", "missing", "缺少文件");
    line.append(state);
    lines.push(line);
  });
  return lines;
}

// The shown target's run state, for refreshing it without rebuilding the
// panel under the typing.
let shownRunState = null;
function refreshRunState() {
  if (shownRunState) shownRunState();
}

function targetSection(node) {
  const run = button("", () => calls.runConvert(node), "run-button primary");
  const problemBox = el("div", "param-problems");
  const sourceBox = el("div", "source-lines");
  showRunState(node, run, problemBox, sourceBox);
  shownRunState = () => showRunState(node, run, problemBox, sourceBox);
  return [el("h3", null, "转换"), run, problemBox, sourceBox];
}

// The shown panel follows what it shows. A link made or removed draws it
// again (a target's sources, run and results all hang on its links), except
// while one of its fields is being typed in: then, as when `changedSource`
// (a source whose input was set) feeds the shown target, only the run state
// and the source lines are brought up to date, in place.
export function refreshShownPanel(changedSource) {
  const node = page.selected;
  const panel = document.getElementById("panel");
  if (!node || !panel || panel.dataset.shows !== "node:" + node.id) return;
  if (changedSource) {
    if (upstreamSources(node).includes(changedSource)) refreshRunState();
    return;
  }
  const focused = document.activeElement;
  if (focused && panel.contains(focused) && focused.matches("input, select, textarea")) refreshRunState();
  else renderPanel(node);
}

function errorCard(node) {
  if (!node.outputError) return [];
  const card = el("div", "error-card");
  card.append(el("span", "error-title", "转换失败"), document.createTextNode(String(node.outputError)));
  return [card];
}

function batchSection(node) {
  const entries = node.batchData;
  const to = node.format.name;
  const total = Math.max(node.batchTotal || 0, entries.length);
  const running = Boolean(node.isRunning);
  const parts = [el("h3", null, "批量转换结果"), el("div", "batch-summary", batchSummaryLine(entries, total, running))];
  entries.forEach((entry, i) => {
    parts.push(el("div", "batch-line" + (entry.success ? "" : " failed"), batchEntryLine(entry, i + 1)));
  });
  const actions = el("div", "result-actions");
  const firstPreview = entries.find((e) => e.success && e.preview_url);
  if (firstPreview) {
    const url = firstPreview.preview_url;
    actions.append(button("预览第一个结果", () => openPreview(url)));
  }
  const finished = entries.filter((e) => e.success && e.job_id);
  // All is saved from here once every input has ended, and all succeeded.
  if (isDesktopMode() && !running && finished.length === total) {
    const items = entries.slice();
    actions.append(actionButton("保存全部到本地", () => window.saveDesktopBatchArtifact(items, to), "primary"));
  } else if (isDesktopMode() && finished.length > 0) {
    // What finished is saved from here too, not only from the task history.
    actions.append(actionButton("保存已完成的结果到本地", () => window.saveDesktopBatchArtifact(finished, to), "primary"));
  }
  if (actions.childElementCount > 0) parts.push(actions);
  return parts;
}

function resultSection(node) {
  const result = node.outputData;
  const to = node.format.name;
  const card = el("div", "result-card");
  const [first, second] = resultDetailLines(result, to);
  const detail = el("div", "result-detail", first);
  detail.append(el("br"), document.createTextNode(second));
  card.append(el("div", "result-title", "✓ 转换成功"), detail);
  const warnings = resultWarnings(result);
  if (warnings.length > 0) {
    const block = el("div", "result-warnings");
    block.append(el("div", "result-warnings-title", warningsHeading(warnings.length)));
    for (const warning of warnings) {
      const line = el("div", "result-warning", cardWarning(warning));
      line.title = warning;
      block.append(line);
    }
    card.append(block);
  }
  const actions = el("div", "result-actions");
  if (result.preview_url) {
    const url = result.preview_url;
    actions.append(
      button("重新加载 Cesium 预览", () => openPreview(url)),
      button("在新窗口打开", () => window.open(url, "_blank")),
      button("📚 发布到画廊", () => openPublishDialog(result.job_id)),
    );
  }
  if (isDesktopMode() && result.job_id) {
    // The job and the preferred location travel in this closure, never as text.
    const jobId = result.job_id;
    const location = typeof node.params.__output_path === "string" ? node.params.__output_path : "";
    const label = isDocumentResult(result) ? "保存 Word 文档到本地" : "保存转换产物到本地";
    actions.append(actionButton(label, () => window.saveDesktopArtifact(jobId, to, location), "primary"));
  }
  const parts = [el("h3", null, "转换结果"), card];
  if (actions.childElementCount > 0) parts.push(actions);
  return parts;
}

export function renderPanel(node) {
  const panel = document.getElementById("panel");
  shownRunState = null;
  if (!node) {
    showPanelHint("deselected");
    return;
  }
  // What the panel shows, for whoever follows it.
  panel.dataset.shows = "node:" + node.id;
  const format = node.format;
  if (!format) {
    panel.replaceChildren(el("h2", "panel-title", node.title || ""));
    return;
  }
  if (!isPlainObject(node.params)) node.params = {};
  if (!isPlainObject(node.paramErrors)) node.paramErrors = {};
  const isSource = hasCapability(format, "read");
  const isTarget = hasCapability(format, "write");
  const parts = panelHeading(format);
  if (isSource) parts.push(...sourceInput(node));
  parts.push(...paramSection(node, paramForm(format, isSource, isTarget)));
  // A format that reads and writes (a shapefile, say) with its own input and
  // nothing linked into it is a source here, not a target waiting for one.
  const actsAsSource = isSource && inputNodeReady(node) && upstreamSources(node).length === 0;
  if (isTarget && !actsAsSource) {
    parts.push(...targetSection(node), ...errorCard(node));
    if (Array.isArray(node.batchData) && node.batchData.length > 0) parts.push(...batchSection(node));
    else if (node.outputData) parts.push(...resultSection(node));
  }
  panel.replaceChildren(...parts);
}
