// The page's log box and its toast.
import { el } from "../shared/dom.mjs";

const LOG_LIMIT = 30;
const TOAST_MS = 3000;

export function log(level, message) {
  const list = document.getElementById("log-list");
  const line = el("li", level, "[" + new Date().toLocaleTimeString("zh-CN", { hour12: false }) + "] " + message);
  list.insertBefore(line, list.firstChild);
  while (list.children.length > LOG_LIMIT) list.removeChild(list.lastChild);
}

let toastTimer = null;
export function toast(level, message) {
  const box = document.getElementById("status-toast");
  box.textContent = message;
  box.className = "show " + level;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.classList.remove("show"), TOAST_MS);
}

export function installLogBox() {
  document.getElementById("log-head").addEventListener("click", () => {
    document.getElementById("log-box").classList.toggle("folded");
  });
}
