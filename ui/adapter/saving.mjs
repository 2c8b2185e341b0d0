// Saving results to the user's disk: the sign-in gate, the destination
// dialog and the export, for one result or several.
import { errorText, leafName } from "../shared/values.mjs";
import { failureWords, withoutCode } from "../shared/failure-words.mjs";
import { invokeHost, pageFunction, pageLog, pageToast } from "./bridge.mjs";

function startLoginPolling() {
  const poll = pageFunction("startDesktopAuthPolling");
  if (poll) poll();
}

// False (after starting the browser sign-in) when nobody is signed in.
async function signedInOrStartLogin(desktop, hint) {
  const status = await desktop.authStatus();
  if (status && status.authenticated) return true;
  await desktop.authLoginStart();
  startLoginPolling();
  pageLog("info", hint);
  pageToast("info", hint);
  return false;
}

// A save's failure goes to the log with all it says and to the toast in
// words, so that it is seen also over the task history; the code the host
// puts in front is shown in neither.
function reportFailure(text) {
  const signIn = text.startsWith("AUTH_");
  pageLog("err", (signIn ? "" : "保存失败：") + withoutCode(text));
  pageToast("err", signIn ? failureWords(text) : "保存失败：" + failureWords(text));
}

async function handleSaveFailure(desktop, error, hint) {
  const text = errorText(error);
  if (!text.includes("AUTH_REQUIRED") && !text.includes("AUTH_SESSION_EXPIRED")) {
    reportFailure(text);
    return;
  }
  try {
    await desktop.authLoginStart();
    startLoginPolling();
    pageLog("info", hint);
    pageToast("info", hint);
  } catch (e) {
    reportFailure(errorText(e));
  }
}

async function desktopSuggestedName(jobId) {
  try {
    const job = await invokeHost("get_job", { jobId });
    return (job && leafName(job.input)) || "converted";
  } catch (e) {
    return "converted";
  }
}

// Saves on their way, by job: a second save of the same result while one
// runs (from the panel and the history, say) opens no second dialog.
const savesInFlight = new Set();

async function oneSaveAtATime(key, save) {
  if (savesInFlight.has(key)) return;
  savesInFlight.add(key);
  try {
    await save();
  } finally {
    savesInFlight.delete(key);
  }
}

// Where the last save went: the next dialog opens there when the page names
// no place of its own (held for the page's life, like the rest of its state).
let lastSaveFolder = null;

function folderOf(path) {
  const text = String(path);
  const slash = text.lastIndexOf("/");
  return slash > 0 ? text.slice(0, slash) : slash === 0 ? "/" : null;
}

// A path in the last save's folder: the host opens its dialog in the folder
// of the path it is given.
function inLastSaveFolder(name) {
  return lastSaveFolder === null ? undefined : lastSaveFolder.replace(/\/$/, "") + "/" + leafName(name);
}

// The place a save went, and the message that says so.
function reportSaved(level, text, place) {
  pageLog(level, text + "：" + place);
  pageToast(level, text + "：" + place);
}

export async function saveDesktopArtifact(jobId, to, suggestedPath) {
  const desktop = window.YELTDesktop;
  if (!desktop) return;
  await oneSaveAtATime(String(jobId), () => saveOne(desktop, jobId, to, suggestedPath));
}

async function saveOne(desktop, jobId, to, suggestedPath) {
  try {
    if (!(await signedInOrStartLogin(desktop, "请在浏览器完成登录，登录完成后再次选择保存位置"))) return;
    const given = typeof suggestedPath === "string" && suggestedPath !== "";
    const name = given ? suggestedPath : await desktopSuggestedName(jobId);
    const startAt = given ? suggestedPath : inLastSaveFolder(name);
    const destination = await desktop.pickOutputPath(to, name, { batch: false, suggestedPath: startAt });
    if (destination === null || destination === undefined) return;
    const result = await desktop.exportArtifact(jobId, destination, false);
    const place = result && typeof result.destination === "string" && result.destination !== "" ? result.destination : destination;
    lastSaveFolder = folderOf(place) || lastSaveFolder;
    reportSaved("ok", "已保存到本地", place);
  } catch (e) {
    await handleSaveFailure(desktop, e, "请在浏览器完成登录，登录后再次点击保存到本地");
  }
}

export async function saveDesktopBatchArtifact(items, to) {
  const desktop = window.YELTDesktop;
  if (!desktop) return;
  await oneSaveAtATime("batch", () => saveBatch(desktop, items, to));
}

async function saveBatch(desktop, items, to) {
  try {
    if (!(await signedInOrStartLogin(desktop, "请在浏览器完成登录，登录完成后再次选择批量保存位置"))) return;
    const destination = await desktop.pickOutputPath(to, "converted", { batch: true, suggestedPath: inLastSaveFolder("converted") });
    if (destination === null || destination === undefined) return;
    const ids = (Array.isArray(items) ? items : [])
      .map((item) => item && item.job_id)
      .filter((id) => typeof id === "string" && id !== "");
    if (ids.length === 0) {
      reportFailure("没有可导出的任务");
      return;
    }
    const result = await desktop.exportBatch(ids, destination, false);
    lastSaveFolder = String(destination);
    reportSaved(result && result.success === true ? "ok" : "err", "批量保存 " + (result && result.exported) + "/" + ids.length, destination);
  } catch (e) {
    await handleSaveFailure(desktop, e, "请在浏览器完成登录，登录后再次点击保存全部");
  }
}
