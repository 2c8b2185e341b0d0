// The header's sign-in area: the state read through the adapter, login,
// registration and logout, and the polling that follows a browser login.
import { errorText, isPlainObject } from "../shared/values.mjs";
import { failureWords } from "../shared/failure-words.mjs";
import { log, toast } from "./log.mjs";
import { isSignedIn, signInSwitchedOff, userName, userTooltip } from "./page-logic.mjs";
import { page } from "./page-state.mjs";

const AUTH_POLL_MS = 1000;
const AUTH_POLL_LIMIT_MS = 5 * 60 * 1000;
const SIGN_IN_WAIT_ENDED = "5 分钟内未完成登录，已停止等待；请重新点击登录";

async function readJson(path, fallback) {
  try {
    const response = await fetch(path);
    if (!response.ok) return fallback;
    const body = await response.json();
    return isPlainObject(body) ? body : fallback;
  } catch (e) {
    return fallback;
  }
}

// Why the sign-in failed or the session could not be renewed, as the status
// carries it; the host keeps it until the next login starts.
function statusFailure(status) {
  const failure = status && status.login_failure;
  return typeof failure === "string" && failure !== "" ? failure : null;
}

// The failure the window said last: every read of the status carries it
// again, and it is said once.
let failureSaid = null;

function sayFailureOnce(status) {
  const failure = statusFailure(status);
  if (failure === null || failure === failureSaid) return;
  failureSaid = failure;
  // Declining is the person's own choice, said in words; a fault keeps its
  // full text in the log.
  if (/^AUTH_LOGIN_DECLINED:/.test(failure)) {
    log("info", failureWords(failure));
    toast("info", failureWords(failure));
    return;
  }
  log("err", failure);
  toast("err", failureWords(failure));
}

let authReading = false;
export async function loadAuthState() {
  authReading = true;
  try {
    page.authConfig = await readJson("/api/auth/config", { enabled: false });
    page.currentUser = await readJson("/api/auth/me", { anonymous: true });
  } finally {
    authReading = false;
  }
  renderUserArea();
  sayFailureOnce(page.currentUser);
}

function renderUserArea() {
  const signedIn = isSignedIn(page.currentUser);
  document.getElementById("btn-login").hidden = signedIn;
  document.getElementById("btn-register").hidden = signedIn;
  document.getElementById("user-block").hidden = !signedIn;
  const name = document.getElementById("user-name");
  name.textContent = signedIn ? userName(page.currentUser) : "";
  name.title = signedIn ? userTooltip(page.currentUser) : "";
}


export async function yeltLogin() {
  const desktop = window.YELTDesktop;
  if (!desktop) {
    alert(page.authConfig ? "当前为开发模式, 鉴权未开启" : "鉴权配置未加载, 请刷新页面重试");
    return;
  }
  try {
    await desktop.authLoginStart();
    log("info", "已打开岚杉维德统一身份认证，请在浏览器完成登录");
    startDesktopAuthPolling();
  } catch (e) {
    log("err", errorText(e));
    toast("err", failureWords(errorText(e)));
  }
}

export async function yeltRegister() {
  const desktop = window.YELTDesktop;
  if (!desktop) {
    alert("认证服务配置未加载，请刷新页面重试");
    return;
  }
  try {
    await desktop.authRegisterStart();
    log("info", "已打开注册页面，请在岚杉维德统一身份认证中完成注册");
  } catch (e) {
    log("err", errorText(e));
  }
}

export async function yeltLogout() {
  const desktop = window.YELTDesktop;
  if (desktop) {
    try {
      await desktop.authLogout();
    } catch (e) {
      // Signed out locally all the same.
    }
  }
  page.currentUser = { anonymous: true };
  renderUserArea();
  if (desktop) log("ok", "已退出登录");
}

// One poll at a time: a new start ends the one before.
let authPollTimer = null;
let authPollRound = 0;
export function startDesktopAuthPolling() {
  const desktop = window.YELTDesktop;
  if (!desktop || typeof desktop.authStatus !== "function") return;
  clearTimeout(authPollTimer);
  // The host forgot the last failure when this login started; the same text
  // from this one is news.
  failureSaid = null;
  const round = ++authPollRound;
  const deadline = Date.now() + AUTH_POLL_LIMIT_MS;
  const check = async () => {
    try {
      await loadAuthState();
    } catch (e) {
      // A failed check does not stop the polling.
    }
    if (round !== authPollRound) return;
    if (isSignedIn(page.currentUser)) {
      authPollRound += 1;
      log("ok", "登录成功：" + userName(page.currentUser));
      return;
    }
    // The browser was shown why the sign-in failed, and the read said it in
    // the window: no need to wait out the five minutes.
    if (statusFailure(page.currentUser) !== null) {
      authPollRound += 1;
      return;
    }
    if (Date.now() < deadline) {
      authPollTimer = setTimeout(check, AUTH_POLL_MS);
      return;
    }
    authPollRound += 1;
    log("err", SIGN_IN_WAIT_ENDED);
    toast("err", SIGN_IN_WAIT_ENDED);
  };
  check();
}

export function requireLogin(action) {
  if (signInSwitchedOff(page.authConfig) || isSignedIn(page.currentUser)) return true;
  const text = (action || "此功能") + "需登录。\n\n现在使用「岚杉维德统一身份认证」登录吗?";
  if (confirm(text)) yeltLogin();
  return false;
}

export function installSignIn() {
  window.addEventListener("focus", () => {
    if (document.visibilityState === "visible" && !authReading) loadAuthState();
  });
  document.getElementById("btn-login").addEventListener("click", () => yeltLogin());
  document.getElementById("btn-register").addEventListener("click", () => yeltRegister());
  document.getElementById("btn-logout").addEventListener("click", () => yeltLogout());
}
