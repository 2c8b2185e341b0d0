// The workbench page: sign-in area, format library and graph, panels, runs,
// log, preview pane, drag bars, task history and publishing. The desktop
// adapter (loaded before) answers its requests; the two meet only through
// the window's page globals and functions below.
import { buildGraph, findUpstreamInputs, addNode, placeDefaultOutputNode } from "./graph.mjs";
import { installHistoryOverlay, openGallery, refreshGallery, setGalleryTab } from "./history-overlay.mjs";
import { installDragBars } from "./drag-bars.mjs";
import { acceptFormatDrops, buildSidebar } from "./library.mjs";
import { installLogBox, log, toast } from "./log.mjs";
import { refreshShownPanel, renderPanel, showPanelHint } from "./panel.mjs";
import { calls, page, publishPageGlobals } from "./page-state.mjs";
import { closePreview, installPreviewPane, openPreview } from "./preview-pane.mjs";
import { closePublishDialog, installPublishDialog } from "./publish-dialog.mjs";
import { runConvert } from "./runs.mjs";
import { installSignIn, loadAuthState, requireLogin, startDesktopAuthPolling } from "./sign-in.mjs";
import { errorText, isPlainObject } from "../shared/values.mjs";

// The page's own input choice; the desktop adapter puts its file dialog in its place.
function triggerUpload() {
  log("info", "请在桌面应用中选择本地输入");
}

function clearCanvas() {
  if (!confirm("清空所有节点？终点节点会保留")) return;
  if (page.graph) page.graph.clear();
  page.defaultOutput = null;
  page.selected = null;
  placeDefaultOutputNode();
  showPanelHint("cleared");
  closePreview();
}

// The catalog is read at once, beside the sign-in state: a login service
// that does not answer holds back neither the library nor the graph.
async function init() {
  loadAuthState();
  log("info", "加载格式定义...");
  let catalog;
  try {
    const response = await fetch("/api/formats");
    catalog = await response.json();
    // The engine unavailable: no library and no graph, and the log says why.
    if (!response.ok || !isPlainObject(catalog) || !Array.isArray(catalog.formats)) {
      log("err", "格式定义加载失败：" + ((isPlainObject(catalog) && catalog.detail) || "引擎不可用"));
      return;
    }
  } catch (e) {
    log("err", "格式定义加载失败：" + errorText(e));
    return;
  }
  page.formats = catalog.formats;
  page.edges = Array.isArray(catalog.edges) ? catalog.edges : [];
  log("ok", "就绪 · " + page.formats.length + " 格式 · " + page.edges.length + " 转换路径");
  buildSidebar();
  buildGraph();
  installDragBars();
}

Object.assign(calls, { renderPanel, refreshShownPanel, showPanelHint, acceptFormatDrops, runConvert, closePublishDialog });
publishPageGlobals();
Object.assign(window, {
  log,
  toast,
  renderPanel,
  openPreview,
  closePreview,
  startDesktopAuthPolling,
  triggerUpload,
  refreshGallery,
  setGalleryTab,
  openGallery,
  runConvert,
  requireLogin,
  loadAuthState,
  addNode,
  placeDefaultOutputNode,
  findUpstreamInputs,
});
installLogBox();
installSignIn();
installPreviewPane();
installHistoryOverlay();
installPublishDialog();
document.getElementById("btn-clear").addEventListener("click", clearCanvas);
init();
