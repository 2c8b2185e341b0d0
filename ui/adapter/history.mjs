// The local task history that takes the gallery's place: the newest jobs as
// cards with their actions, found again by job id when a button is pressed.
import { el, whileDisabled } from "../shared/dom.mjs";
import { statusWords } from "../shared/engine-words.mjs";
import { errorText, leafName } from "../shared/values.mjs";
import { invokeHost, pageLog } from "./bridge.mjs";
import { previewSupported } from "./catalog.mjs";
import { jobFailureReason, jobMessageWords } from "./results.mjs";
import { showDesktopPreview } from "./input-choice.mjs";
import { saveDesktopArtifact } from "./saving.mjs";
import { historyLimit, isFinished, isTerminal } from "./texts.mjs";

let historyJobs = [];
const boundGrids = new WeakSet();

function showGridMessage(grid, text) {
  const message = el("div", "gallery-empty", text);
  message.id = "gallery-empty";
  grid.replaceChildren(message);
}

function createdAtText(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleString("zh-CN", { hour12: false });
}

function historyButton(label, action, jobId, primary) {
  const button = el("button", primary ? "history-action primary" : "history-action", label);
  button.type = "button";
  button.dataset.action = action;
  button.dataset.jobId = jobId;
  return button;
}

// A failed job says why; any other its latest message.
function jobLine(job) {
  if (job.status === "failed") return jobFailureReason(job);
  return job.message ? jobMessageWords(job) : "等待任务状态";
}

// Only a result the preview page can show is offered as one to preview.
function readyDescription(to) {
  return previewSupported(to) ? "应用私有产物，可预览或登录后保存" : "应用私有产物，登录后可保存";
}

// A job run more than once says which attempt it shows, and when that one
// started: a retry that failed again is seen to have run.
function attemptWords(job) {
  const attempts = Math.trunc(Number(job.attempts) || 0);
  return attempts > 1 ? " · 第 " + attempts + " 次尝试" : "";
}

function shownTime(job) {
  return Number(job.attempts) > 1 && job.started_at ? job.started_at : job.created_at;
}

function historyCard(job) {
  const source = job.format || "auto";
  const progress = Math.round(Number(job.progress) || 0);
  const card = el("div", "history-card");
  card.append(
    el("div", "history-heading", String(source).toUpperCase() + " → " + String(job.to).toUpperCase()),
    el("div", "history-status", statusWords(job.status) + " · " + progress + "%" + attemptWords(job)),
  );
  const bar = el("div", "history-progress");
  Object.assign(bar.style, { height: "4px", background: "#ddd" });
  const fill = el("div");
  const width = Math.min(100, Math.max(0, Number(job.progress) || 0));
  Object.assign(fill.style, { height: "100%", width: width + "%", background: "#1E76B9" });
  bar.append(fill);
  card.append(
    bar,
    el("div", "history-title", leafName(job.input) || job.job_id),
    el("div", "history-meta", jobLine(job) + " · " + createdAtText(shownTime(job))),
  );
  if (job.status === "ready") card.append(el("div", "history-description", readyDescription(job.to)));
  const actions = el("div", "history-actions");
  if (isFinished(job.status) && previewSupported(job.to)) actions.append(historyButton("预览", "preview", job.job_id, true));
  if (isFinished(job.status)) actions.append(historyButton("保存到本地", "save", job.job_id, false));
  if (!isTerminal(job.status)) actions.append(historyButton("取消", "cancel", job.job_id, false));
  if (["failed", "cancelled", "interrupted"].includes(job.status)) {
    actions.append(historyButton("重试", "retry", job.job_id, false));
  }
  card.append(actions);
  return card;
}

function onHistoryClick(event) {
  const pressed = event.target && event.target.closest ? event.target.closest("button[data-action]") : null;
  if (!pressed || !event.currentTarget.contains(pressed)) return;
  const job = historyJobs.find((j) => j.job_id === pressed.dataset.jobId);
  if (!job) return;
  const actions = {
    preview: () => showDesktopPreview(job.job_id, job.to),
    save: () => saveDesktopArtifact(job.job_id, job.to),
    cancel: () => cancelDesktopJob(job.job_id),
    retry: () => retryDesktopJob(job.job_id),
  };
  const action = actions[pressed.dataset.action];
  // A failed cancel or retry stays on the card as it was.
  if (action) whileDisabled(pressed, action).catch(() => {});
}

// While the history is in view and lists a job that has not ended, it is
// read again 2 s after each read has ended (so one read at a time), without
// the loading message.
const liveRefreshMs = 2000;
let liveTimer = null;

function historyInView(grid) {
  return grid.isConnected && grid.getClientRects().length > 0;
}

function followUnfinishedJobs(grid) {
  window.clearTimeout(liveTimer);
  liveTimer = null;
  if (!historyInView(grid) || !historyJobs.some((job) => !isTerminal(job.status))) return;
  liveTimer = window.setTimeout(() => {
    liveTimer = null;
    if (historyInView(grid)) readHistory(grid);
  }, liveRefreshMs);
}

async function readHistory(grid) {
  try {
    const jobs = await invokeHost("list_jobs", { limit: historyLimit });
    const search = document.getElementById("gallery-search");
    const query = (search && typeof search.value === "string" ? search.value : "").trim().toLowerCase();
    historyJobs = (Array.isArray(jobs) ? jobs : []).filter(
      (job) => !query || [job.format || "auto", job.to, job.input].join(" ").toLowerCase().includes(query),
    );
    if (historyJobs.length === 0) {
      showGridMessage(grid, "暂无本地转换任务。");
      return;
    }
    grid.replaceChildren(...historyJobs.map(historyCard));
    followUnfinishedJobs(grid);
  } catch (e) {
    historyJobs = [];
    showGridMessage(grid, "加载失败: " + errorText(e));
  }
}

export async function refreshDesktopHistory() {
  const grid = document.getElementById("gallery-grid");
  if (!grid) return;
  if (!boundGrids.has(grid)) {
    grid.addEventListener("click", onHistoryClick);
    boundGrids.add(grid);
  }
  showGridMessage(grid, "加载中...");
  await readHistory(grid);
}

export async function cancelDesktopJob(jobId) {
  await invokeHost("cancel_job", { jobId });
  await refreshDesktopHistory();
}

// A retry is said in the log when it starts and again when it has ended,
// wherever the user is looking by then.
const retryFollowMs = 1000;

export async function retryDesktopJob(jobId) {
  const job = await invokeHost("retry_job", { jobId });
  const name = leafName(job && job.input) || jobId;
  pageLog("info", "↻ 重试 " + name + "：" + statusWords(job && job.status));
  await refreshDesktopHistory();
  followRetry(jobId, name);
}

function followRetry(jobId, name) {
  window.setTimeout(async () => {
    let job;
    try {
      job = await invokeHost("get_job", { jobId });
    } catch (e) {
      pageLog("err", "↻ 重试 " + name + "：无法读取任务状态：" + errorText(e));
      return;
    }
    if (!job || !isTerminal(job.status)) {
      followRetry(jobId, name);
      return;
    }
    if (isFinished(job.status)) pageLog("ok", "✓ " + name + " 重试完成");
    else if (job.status === "failed") pageLog("err", "✗ " + name + " 重试失败：" + jobFailureReason(job));
    else pageLog("info", "■ " + name + " 重试" + statusWords(job.status));
    const grid = document.getElementById("gallery-grid");
    if (grid && historyInView(grid)) readHistory(grid);
  }, retryFollowMs);
}
