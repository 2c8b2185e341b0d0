// The preview pane under the graph: opens a result's preview page in its
// frame, maximises, pops out and closes.
import { setGraphSurface } from "./graph.mjs";
import { closeGallery } from "./history-overlay.mjs";
import { toast } from "./log.mjs";

const PREVIEW_SHARE = 0.45;
const PREVIEW_MAXIMISED_SHARE = 0.85;

const previewPane = () => document.getElementById("preview-pane");
const previewDrag = () => document.getElementById("preview-drag");
const previewFrame = () => document.getElementById("preview-frame");
const maximiseButton = () => document.getElementById("btn-preview-maximise");
let previewUrl = "";
let previewMaximised = false;
let previewHeightBefore = null;

function graphColumnHeight() {
  return document.getElementById("graph-column").getBoundingClientRect().height;
}

function setSurfaceLater(ms) {
  setTimeout(() => setGraphSurface(), ms);
}

export function leaveMaximised() {
  previewMaximised = false;
  maximiseButton().textContent = "⛶ 最大化";
}

// The preview comes to the front: an overlay over it closes.
export function openPreview(url) {
  closeGallery();
  previewUrl = String(url);
  previewFrame().src = previewUrl;
  previewDrag().hidden = false;
  previewPane().hidden = false;
  previewPane().classList.add("open");
  const own = parseFloat(previewPane().style.height);
  if (!(own > 0)) previewPane().style.height = Math.round(graphColumnHeight() * PREVIEW_SHARE) + "px";
  setSurfaceLater(350);
}

export function closePreview() {
  previewPane().style.height = "0px";
  previewPane().classList.remove("open");
  previewPane().hidden = true;
  previewDrag().hidden = true;
  previewUrl = "";
  previewFrame().src = "about:blank";
  leaveMaximised();
  setSurfaceLater(350);
}

function togglePreviewMaximise() {
  if (!previewMaximised) {
    previewHeightBefore = previewPane().style.height || null;
    previewPane().style.height = Math.round(graphColumnHeight() * PREVIEW_MAXIMISED_SHARE) + "px";
    previewMaximised = true;
    maximiseButton().textContent = "❐ 还原窗口";
  } else {
    previewPane().style.height = previewHeightBefore || Math.round(graphColumnHeight() * PREVIEW_SHARE) + "px";
    leaveMaximised();
  }
  setSurfaceLater(100);
}

function popOutPreview() {
  if (!previewUrl) {
    toast("info", "暂无可弹出的预览 URL");
    return;
  }
  window.open(previewFrame().src, "_blank");
}

export function installPreviewPane() {
  document.getElementById("btn-preview-popout").addEventListener("click", popOutPreview);
  maximiseButton().addEventListener("click", togglePreviewMaximise);
  document.getElementById("btn-preview-fullscreen").addEventListener("click", () => {
    if (previewFrame().requestFullscreen) previewFrame().requestFullscreen().catch(() => {});
  });
  document.getElementById("btn-preview-close").addEventListener("click", closePreview);
}
