// A conversion run of the page: submit the request, then poll the job until
// it ends or the wait gives up; the job itself is never changed here.
import { delay, invokeHost, jsonResponse, pageLog } from "./bridge.mjs";
import { buildConvertResult, invalidResult, jobFailureReason, progressLine } from "./results.mjs";
import { conversionCeilingMs, isFinished, isTerminal, pollIntervalMs, queuedStallMs } from "./texts.mjs";

export async function runNativeConversion(payload) {
  const input = payload.server_path || payload.file_id;
  if (!input) return jsonResponse({ detail: "请选择本地输入文件或目录" }, 400);
  const request = {
    input,
    output: "",
    to: payload.dst_format,
    format: payload.src_format,
    params: payload.params || {},
    overwrite: payload.overwrite !== false,
  };
  const submitted = await invokeHost("submit_conversion", { request });
  const started = Date.now();
  let job = submitted;
  let lastLine = null;
  while (!isTerminal(job.status)) {
    await delay(pollIntervalMs);
    const next = await invokeHost("get_job", { jobId: submitted.job_id });
    if (!next) return jsonResponse({ detail: "任务状态不可用" }, 500);
    job = next;
    const line = progressLine(job);
    if (line !== lastLine) {
      pageLog("info", line);
      lastLine = line;
    }
    // Giving up only ends the wait; the job stays as it is for the history.
    const waited = Date.now() - started;
    if (job.status === "queued" && waited > queuedStallMs) {
      return jsonResponse({ detail: "转换进程未启动，任务已停止等待；请在任务历史中取消或重试该任务。" }, 500);
    }
    if (waited > conversionCeilingMs) {
      return jsonResponse({ detail: "转换等待超过上限，已停止等待；请在任务历史中查看任务状态。" }, 500);
    }
  }
  if (!isFinished(job.status)) {
    return jsonResponse({ detail: jobFailureReason(job) }, job.status === "cancelled" ? 409 : 500);
  }
  const result = buildConvertResult(job, payload);
  const invalid = invalidResult(result, payload);
  if (invalid) return jsonResponse({ detail: invalid }, 500);
  return jsonResponse(result);
}

