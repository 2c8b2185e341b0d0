// What the adapter does when the document has loaded: the page functions it
// takes over, the header's texts, the engine state and the agent button.
import { el } from "../shared/dom.mjs";
import { failureMessage } from "../shared/values.mjs";
import { invokeHost, isDesktopRuntime, pageLog } from "./bridge.mjs";
import { headerElement, startAgentApprovalPolling } from "./approvals.mjs";
import { refreshDesktopHistory } from "./history.mjs";
import { chooseLocalInput } from "./input-choice.mjs";
import { ENGINE_LABEL, ENGINE_READY_TEXT, ENGINE_UNAVAILABLE_TEXT, PRODUCT_NAME, SHELL_NAME } from "./texts.mjs";

function setHeaderTexts(header) {
  const subtitle = document.getElementById("app-subtitle") || (header && header.querySelector(".subtitle"));
  if (subtitle) subtitle.textContent = SHELL_NAME + " · " + ENGINE_LABEL + " 离线版";
  const title = document.getElementById("app-title") || (header && header.querySelector("h1"));
  if (title) {
    const logo = el("img", "brand-logo");
    logo.src = "./favicon.png";
    logo.alt = "";
    logo.setAttribute("aria-hidden", "true");
    title.replaceChildren(logo, document.createTextNode(PRODUCT_NAME));
  }
  document.title = PRODUCT_NAME + " · " + SHELL_NAME;
  const history = document.querySelector('button[onclick="openGallery()"], button[data-action="openGallery"]');
  if (history) {
    history.textContent = "任务历史";
    Object.assign(history.style, { background: "#000", borderColor: "#000", color: "#fff" });
  }
  const galleryHeader = document.getElementById("gallery-header");
  if (galleryHeader) {
    const heading = galleryHeader.querySelector("h1, h2, h3, h4") || galleryHeader;
    heading.textContent = "任务历史";
  }
  const tabs = document.getElementById("gallery-tabs");
  if (tabs) {
    tabs.hidden = true;
    tabs.style.display = "none";
  }
  const search = document.getElementById("gallery-search");
  if (search) search.placeholder = "搜索格式、输入或输出路径";
  const help = document.getElementById("library-help");
  if (help) {
    const lines = [
      "1. 拖动或单击左侧格式块添加节点",
      "2. 从输出端口拖线到输入端口",
      "3. 双击输入节点选择本地数据",
      "4. 选中节点配置参数",
      "5. 在输出节点运行转换",
    ];
    help.replaceChildren(el("b", null, "使用方法"));
    for (const line of lines) help.append(document.createElement("br"), document.createTextNode(line));
  }
}

function engineStateElement(header) {
  let state = document.getElementById("desktop-engine-state");
  if (!state) {
    state = el("span", "desktop-engine-state");
    state.id = "desktop-engine-state";
    if (header) header.append(state);
  }
  return state;
}

function setUpAgentElements(header) {
  let button = document.getElementById("quillo-agent-button");
  let state = document.getElementById("quillo-connection-state");
  if (!isDesktopRuntime()) {
    if (button) button.remove();
    if (state) state.remove();
    return;
  }
  if (!button) {
    button = el("button");
    button.id = "quillo-agent-button";
    button.type = "button";
  }
  if (!state) {
    state = el("span", "quillo-connection-state");
    state.id = "quillo-connection-state";
  }
  button.classList.add("primary");
  button.textContent = "奎洛智能体";
  button.title = "打开独立的 TELVARO 智能体并发起配对";
  if (!button.dataset.yeltBound) {
    button.dataset.yeltBound = "1";
    button.addEventListener("click", connectQuilloFromHeader);
  }
  state.textContent = "奎洛智能体未连接";
  state.classList.remove("ready");
  if (header) {
    header.insertBefore(button, header.firstChild);
    header.insertBefore(state, button);
  }
}

async function connectQuilloFromHeader() {
  try {
    const ticket = await window.YELTDesktop.connectQuillo();
    pageLog("info", "已向奎洛智能体发起连接，请确认验证码 " + (ticket && ticket.code));
  } catch (e) {
    const state = document.getElementById("quillo-connection-state");
    if (state) {
      state.textContent = "奎洛智能体未连接";
      state.classList.remove("ready");
    }
    pageLog("err", "奎洛智能体连接失败: " + failureMessage(e));
  }
}

// Not ready: the state says why, in full in its tooltip.
function showEngineUnavailable(state, reason) {
  state.textContent = "引擎不可用：" + reason;
  state.title = reason;
  state.classList.remove("ready");
}

async function checkEngine(state) {
  try {
    const availability = await invokeHost("engine_manifest");
    if (availability && availability.available === true) {
      state.textContent = ENGINE_READY_TEXT;
      // Whatever room the header leaves it, the full text is a hover away.
      state.title = ENGINE_READY_TEXT;
      state.classList.add("ready");
    } else {
      showEngineUnavailable(state, (availability && availability.output) || ENGINE_UNAVAILABLE_TEXT);
    }
  } catch (e) {
    showEngineUnavailable(state, failureMessage(e));
  }
}

export function onDocumentLoaded() {
  window.triggerUpload = chooseLocalInput;
  window.refreshGallery = refreshDesktopHistory;
  window.setGalleryTab = () => refreshDesktopHistory();
  const header = headerElement();
  setHeaderTexts(header);
  const engineState = engineStateElement(header);
  engineState.classList.remove("ready");
  engineState.textContent = isDesktopRuntime() ? "正在检查引擎" : "浏览器预览";
  setUpAgentElements(header);
  // Before the engine check, so a slow engine does not hold the bar back.
  startAgentApprovalPolling();
  if (isDesktopRuntime()) checkEngine(engineState);
}
