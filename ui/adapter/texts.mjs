// The adapter's fixed texts and timing constants.

export const PRODUCT_NAME = "耶尔特格式转换工具";
export const SHELL_NAME = "DIRUVazavodur";
export const ENGINE_NAME = "yelt-cli";
export const ENGINE_LANGUAGE = "C++20";
export const BROWSER_PREVIEW_TEXT = "当前为浏览器预览；请在 " + SHELL_NAME + " 桌面应用中执行本地转换";
export const ENGINE_LABEL = ENGINE_NAME + " " + ENGINE_LANGUAGE;
export const ENGINE_UNAVAILABLE_TEXT = ENGINE_LABEL + " 引擎不可用";
export const ENGINE_READY_TEXT = ENGINE_LABEL + " 引擎已就绪";
// The job record is left as the engine ended it (ready); the history shows it.
export const INVALID_PRODUCT_TEXT = ENGINE_LABEL + " 引擎未发布有效转换产物；请在任务历史中查看该任务。";
export const UNSUPPORTED_API_TEXT = "此 Web API 未进入免费离线桌面运行链";

export const terminalStatuses = Object.freeze(["ready", "succeeded", "failed", "cancelled", "interrupted"]);
export const pollIntervalMs = 220;
export const queuedStallMs = 90000;
export const conversionCeilingMs = 86400000;
export const approvalPollIntervalMs = 4000;
export const approvalBarMaxItems = 3;
export const historyLimit = 100;

export const isTerminal = (status) => terminalStatuses.includes(status);
export const isFinished = (status) => status === "ready" || status === "succeeded";
