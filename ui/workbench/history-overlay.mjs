// The task history overlay: the page opens, searches and closes it; the
// adapter fills its list in desktop mode.
import { calls } from "./page-state.mjs";

const GALLERY_SEARCH_DELAY_MS = 200;
const galleryOverlay = () => document.getElementById("gallery-overlay");

export function openGallery() {
  calls.closePublishDialog();
  galleryOverlay().hidden = false;
  window.refreshGallery();
}

export function closeGallery() {
  galleryOverlay().hidden = true;
}

// The page's own list; the desktop adapter puts the local task history in its place.
export async function refreshGallery() {
  const grid = document.getElementById("gallery-grid");
  const message = document.createElement("div");
  message.id = "gallery-empty";
  message.className = "gallery-empty";
  message.textContent = "暂无内容";
  grid.replaceChildren(message);
}

export function setGalleryTab(tab) {
  window.refreshGallery();
}

let gallerySearchTimer = null;
export function installHistoryOverlay() {
  document.getElementById("gallery-search").addEventListener("input", () => {
    clearTimeout(gallerySearchTimer);
    gallerySearchTimer = setTimeout(() => window.refreshGallery(), GALLERY_SEARCH_DELAY_MS);
  });
  document.getElementById("btn-history").addEventListener("click", () => openGallery());
  document.getElementById("btn-gallery-close").addEventListener("click", closeGallery);
  galleryOverlay().addEventListener("click", (event) => {
    if (event.target === galleryOverlay()) closeGallery();
  });
  document.getElementById("gallery-tabs").addEventListener("click", (event) => {
    const tab = event.target.closest ? event.target.closest("button[data-tab]") : null;
    if (tab) window.setGalleryTab(tab.dataset.tab);
  });
}
