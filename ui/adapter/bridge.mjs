// The host's command bridge and the page's hand-offs. Without the bridge the
// page runs in browser mode: every command fails with the preview text.
import { BROWSER_PREVIEW_TEXT } from "./texts.mjs";

export function getHostInvoke() {
  const api = window.__YELT__;
  if (api && api.core && typeof api.core.invoke === "function") return api.core.invoke.bind(api.core);
  return null;
}

export const isDesktopRuntime = () => getHostInvoke() !== null;

export async function invokeHost(command, args) {
  const invoke = getHostInvoke();
  if (!invoke) throw new Error(BROWSER_PREVIEW_TEXT);
  return invoke(command, args === undefined ? {} : args);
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

// An HTTP-style answer of a JSON value.
export function jsonResponse(value, status) {
  return new Response(JSON.stringify(value), {
    status: status === undefined ? 200 : status,
    headers: { "Content-Type": "application/json" },
  });
}
