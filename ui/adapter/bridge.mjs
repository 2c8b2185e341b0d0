// The host's command bridge and the page's hand-offs. Without the bridge the
// page runs in browser mode: every command fails with the preview text.
import { BROWSER_PREVIEW_TEXT } from "./texts.mjs";

export function getHostInvoke() {
  const api = window.__YELT__;
  if (api && api.core && typeof api.core.invoke === "function") return api.core.invoke.bind(api.core);
  return null;
}

export const isDesktopRuntime = () => getHostInvoke() !== null;

// How long a command may stay unanswered before its wait ends, so that no
// page flow hangs on a host that never answers. The file dialogs wait for
// the user; an export may copy a large result.
export const hostAnswerMs = 30000;
const answerBounds = { pick_input_path: null, pick_output_path: null, export_artifact: 1800000, export_batch: 1800000 };

export function noAnswerText(command, ms) {
  return "桌面程序 " + Math.round(ms / 1000) + " 秒内没有回应（" + command + "），已停止等待";
}

// The command's answer; a refusal rejects with its text, and so does a
// command that does not answer within its bound.
export async function invokeHost(command, args) {
  const invoke = getHostInvoke();
  if (!invoke) throw new Error(BROWSER_PREVIEW_TEXT);
  const answer = invoke(command, args === undefined ? {} : args);
  const bound = Object.hasOwn(answerBounds, command) ? answerBounds[command] : hostAnswerMs;
  if (bound === null) return answer;
  let timer = null;
  const expiry = new Promise((resolve, reject) => {
    timer = window.setTimeout(() => reject(noAnswerText(command, bound)), bound);
  });
  try {
    return await Promise.race([answer, expiry]);
  } finally {
    window.clearTimeout(timer);
  }
}

export const delay = (ms) => new Promise((resolve) => window.setTimeout(resolve, ms));

// A function the page offers on the window, or null.
export function pageFunction(name) {
  const fn = window[name];
  return typeof fn === "function" ? fn : null;
}

export function pageLog(level, text) {
  const log = pageFunction("log");
  if (log) log(level, text);
}

export function pageToast(level, text) {
  const toast = pageFunction("toast");
  if (toast) toast(level, text);
}

// An HTTP-style answer of a JSON value.
export function jsonResponse(value, status) {
  return new Response(JSON.stringify(value), {
    status: status === undefined ? 200 : status,
    headers: { "Content-Type": "application/json" },
  });
}
