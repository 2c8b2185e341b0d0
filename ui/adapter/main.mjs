// Desktop adapter of the workbench page, loaded after the graph library and
// before the page's own bundle: answers the page's /api/ requests with the
// host's desktop commands, offers the frozen YELTDesktop object, installs the
// graph menus, and when the document has loaded sets up the header, saving,
// the task history and the agent approval bar. Without the host's command
// bridge the page runs in browser mode: routes answer, commands fail.
import { refreshAgentApprovals, startAgentApprovalPolling } from "./approvals.mjs";
import { isDesktopRuntime } from "./bridge.mjs";
import { createDesktopObject } from "./desktop-object.mjs";
import { cancelDesktopJob, refreshDesktopHistory, retryDesktopJob } from "./history.mjs";
import { showDesktopOutput, showDesktopPreview } from "./input-choice.mjs";
import {
  getLocale,
  installContextMenuLocalization,
  installPipelineContextMenuPolicy,
  setLocale,
  translateContextMenuText,
  translateContextMenuTitle,
} from "./menus.mjs";
import { installFetchRoutes } from "./routes.mjs";
import { saveDesktopArtifact, saveDesktopBatchArtifact } from "./saving.mjs";
import { onDocumentLoaded } from "./startup.mjs";

installFetchRoutes();
if (isDesktopRuntime()) window.YELTDesktop = createDesktopObject();
window.YELTDesktopI18n = Object.freeze({
  getLocale,
  setLocale,
  translateContextMenuText: (text) => translateContextMenuText(text),
  translateContextMenuTitle: (title) => translateContextMenuTitle(title),
  installContextMenuLocalization,
  installPipelineContextMenuPolicy,
});
installPipelineContextMenuPolicy();
installContextMenuLocalization();
// The engine's output addresses are not pages.
const nativeOpen = window.open;
window.open = function (url, ...rest) {
  if (typeof url === "string" && url.startsWith("yelt-output://")) return null;
  return nativeOpen.call(window, url, ...rest);
};
Object.assign(window, {
  showDesktopPreview,
  showDesktopOutput,
  saveDesktopArtifact,
  saveDesktopBatchArtifact,
  cancelDesktopJob,
  retryDesktopJob,
  refreshDesktopHistory,
  refreshAgentApprovals,
  startAgentApprovalPolling,
});
document.addEventListener("DOMContentLoaded", onDocumentLoaded);
if (document.readyState !== "loading") onDocumentLoaded();
