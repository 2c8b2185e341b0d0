// Running a target: one conversion request per linked source, one after
// another; the log, the panel and the toast follow the run.
import { isPlainObject } from "../shared/values.mjs";
import { log, toast } from "./log.mjs";
import {
  convertPayload,
  detailText,
  inputNodeReady,
  paramProblems,
  resultWarnings,
  runLogLine,
  runName,
  runOutcome,
} from "./page-logic.mjs";
import { isDesktopMode, refreshPanelOf, renderPanel, upstreamSources } from "./panel.mjs";
import { page } from "./page-state.mjs";
import { openPreview } from "./preview-pane.mjs";
import { requireLogin } from "./sign-in.mjs";

async function postConversion(payload) {
  const response = await fetch("/api/convert", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
  let body = {};
  try {
    body = await response.json();
  } catch (e) {
    body = {};
  }
  return { ok: response.ok, status: response.status, body: isPlainObject(body) ? body : {} };
}

// The answer of a conversion whose job was cancelled.
const CANCELLED_STATUS = 409;

export async function runConvert(target) {
  target = target || page.selected;
  if (!target || !target.format) return;
  if (target.isRunning) {
    toast("info", "转换任务正在运行，请稍候");
    return;
  }
  if (!isDesktopMode() && !requireLogin("运行转换")) return;
  const sources = upstreamSources(target);
  if (sources.length === 0) {
    toast("err", "上游未连接");
    return;
  }
  if (!sources.every(inputNodeReady)) {
    toast("err", "一个或多个上游缺少文件");
    return;
  }
  // A field in error would send its last accepted value: the run waits.
  const problems = paramProblems([...sources, target]);
  if (problems.length > 0) {
    toast("err", "参数有误：" + problems.join("；"));
    return;
  }
  const count = sources.length;
  const batch = count > 1 ? [] : null;
  let cancelled = 0;
  let produced = null;
  // Whether the card still shows this run: a source given another input
  // since makes the run's results the old input's, said in the log only.
  const epoch = target.resultsEpoch || 0;
  const onCard = () => (target.resultsEpoch || 0) === epoch;
  try {
    target.outputData = null;
    target.outputError = null;
    target.batchData = batch;
    target.batchTotal = count;
    target.isRunning = true;
    renderPanel(target);
    const route = (batch ? "批量 " + count + " 个输入" : sources[0].format.name) + " → " + target.format.name;
    log("info", "▶ " + route + "...");
    toast("info", batch ? "批量转换 " + count + " 个任务进行中..." : "转换进行中...");
    for (let i = 0; i < count; i += 1) {
      const source = sources[i];
      const name = runName(source);
      const { ok, status, body } = await postConversion(convertPayload(source, target));
      if (status === CANCELLED_STATUS) {
        // The user cancelled the job (in the task history): no failure.
        cancelled += 1;
        if (batch) batch.push({ success: false, cancelled: true, input_name: name });
        log("info", "■ " + name + ": 已取消");
      } else if (!ok) {
        const error = detailText(body);
        if (batch) batch.push({ success: false, input_name: name, error });
        else if (onCard()) target.outputError = error;
        log("err", "✗ " + name + ": " + error);
      } else {
        if (batch) batch.push(Object.assign({ success: true, input_name: name }, body));
        produced = body;
        if (onCard()) target.outputData = body;
        log("ok", runLogLine(name, body, target.format.name));
        for (const warning of resultWarnings(body)) log("warn", "⚠ " + name + ": " + warning);
        if (body.preview_url && i === 0) openPreview(body.preview_url);
      }
      // A change of the target's links clears its results; this run's stay its own.
      if (batch && onCard()) {
        target.batchData = batch;
        target.batchTotal = count;
      }
      refreshPanelOf(target);
    }
    const successes = batch ? batch.filter((e) => e.success).length : produced ? 1 : 0;
    const outcome = runOutcome(count, successes, cancelled);
    // One source that failed keeps its reason on the card; a batch names
    // each reason on its own line and counts the failures here.
    if (outcome.error && onCard() && (batch || !target.outputError)) target.outputError = outcome.error;
    toast(outcome.level, outcome.toast);
  } catch (e) {
    const message = e && e.message ? e.message : String(e);
    if (onCard()) target.outputError = message;
    log("err", "✗ " + message);
    toast("err", message);
  } finally {
    target.isRunning = false;
    refreshPanelOf(target);
  }
}
