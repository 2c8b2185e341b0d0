// The format library: one tile per source and target format; a click, a
// key or a drag onto the graph adds the format as a node.
import { hasCapability } from "../shared/values.mjs";
import { DRAG_THRESHOLD_PX, FORMAT_DROP_TYPES, accentColor, sortLibraryFormats } from "./graph-logic.mjs";
import { addNode, addNodeAtAutomaticPlace, clientToGraph, formatByName } from "./graph.mjs";
import { page } from "./page-state.mjs";

// One gesture per press on a tile: a click adds at the automatic place, a
// drag released over the graph adds at the release point, never both.
let tileGesture = null;
let tileClickAfterDrag = null;

function pointOverGraph(clientX, clientY) {
  if (!page.canvas) return false;
  const rect = page.canvas.canvas.getBoundingClientRect();
  return clientX >= rect.left && clientX < rect.right && clientY >= rect.top && clientY < rect.bottom;
}

// A tile: .format-tile (.dragging while dragged) holding .format-tile-letter,
// .format-tile-name and .format-tile-ext; the page's stylesheet gives the
// look, the letter square's colours are set here by category.
function makeLibraryTile(format) {
  const tile = document.createElement("div");
  tile.className = "format-tile";
  tile.tabIndex = 0;
  tile.setAttribute("role", "button");
  tile.setAttribute("aria-label", "添加 " + format.display_name + " 节点");
  tile.dataset.format = format.name;
  const square = document.createElement("span");
  square.className = "format-tile-letter";
  square.textContent = format.name.charAt(0).toUpperCase();
  if (format.category !== "raster" && format.category !== "document") {
    square.style.background = accentColor(format.category);
    square.style.color = format.category === "volumetric" ? "#000000" : "#FFFFFF";
  }
  const label = document.createElement("span");
  label.className = "format-tile-name";
  label.textContent = format.display_name;
  const badge = document.createElement("span");
  badge.className = "format-tile-ext";
  const extensions = Array.isArray(format.extensions) ? format.extensions : [];
  badge.textContent = extensions.length ? "." + extensions[0] : "";
  tile.append(square, label, badge);

  tile.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    // The press is the tile's gesture alone: the browser would start a text
    // selection here, and a press on selected text its own drag of it, which
    // swallows this drag and the next. The focus it would have given stays.
    event.preventDefault();
    tile.focus({ preventScroll: true });
    tileClickAfterDrag = null;
    tileGesture = { tile, format, pointerId: event.pointerId, x: event.clientX, y: event.clientY, dragging: false };
    if (tile.setPointerCapture) tile.setPointerCapture(event.pointerId);
  });
  tile.addEventListener("pointermove", (event) => {
    const gesture = tileGesture;
    if (!gesture || gesture.tile !== tile || gesture.pointerId !== event.pointerId) return;
    if (!gesture.dragging && Math.hypot(event.clientX - gesture.x, event.clientY - gesture.y) > DRAG_THRESHOLD_PX) {
      gesture.dragging = true;
      tile.classList.add("dragging");
    }
  });
  const endGesture = (event, released) => {
    const gesture = tileGesture;
    if (!gesture || gesture.tile !== tile || gesture.pointerId !== event.pointerId) return;
    tileGesture = null;
    tile.classList.remove("dragging");
    if (!gesture.dragging) return;
    tileClickAfterDrag = tile;
    if (released && pointOverGraph(event.clientX, event.clientY)) {
      const [x, y] = clientToGraph(event.clientX, event.clientY);
      addNode(format, x, y);
    }
  };
  tile.addEventListener("pointerup", (event) => endGesture(event, true));
  tile.addEventListener("pointercancel", (event) => endGesture(event, false));
  tile.addEventListener("click", () => {
    if (tileClickAfterDrag === tile) {
      tileClickAfterDrag = null;
      return;
    }
    addNodeAtAutomaticPlace(format);
  });
  tile.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    if (event.repeat) return;
    addNodeAtAutomaticPlace(format);
  });
  return tile;
}

function droppedFormat(dataTransfer) {
  if (!dataTransfer) return null;
  for (const type of FORMAT_DROP_TYPES) {
    const value = dataTransfer.getData(type);
    const format = value ? formatByName(value.trim()) : null;
    if (format) return format;
  }
  return null;
}

function carriesFormat(dataTransfer) {
  const types = dataTransfer ? Array.from(dataTransfer.types || []) : [];
  return FORMAT_DROP_TYPES.some((type) => types.includes(type));
}

// A format dropped on the graph area is taken before the canvas sees it.
export function acceptFormatDrops(area) {
  area.addEventListener(
    "dragover",
    (event) => {
      if (!carriesFormat(event.dataTransfer)) return;
      event.preventDefault();
      event.stopPropagation();
    },
    true,
  );
  area.addEventListener(
    "drop",
    (event) => {
      const format = droppedFormat(event.dataTransfer);
      if (!format || !page.canvas) return;
      event.preventDefault();
      event.stopPropagation();
      const [x, y] = clientToGraph(event.clientX, event.clientY);
      addNode(format, x, y);
    },
    true,
  );
}

let libraryListenersInstalled = false;

export function buildSidebar() {
  const formats = page.formats;
  const lists = [
    ["source-formats", formats.filter((f) => hasCapability(f, "read"))],
    ["target-formats", formats.filter((f) => hasCapability(f, "write"))],
  ];
  for (const [id, list] of lists) {
    const container = document.getElementById(id);
    if (!container) continue;
    container.replaceChildren(...sortLibraryFormats(list).map(makeLibraryTile));
  }
  if (!libraryListenersInstalled) {
    libraryListenersInstalled = true;
    // A press anywhere but on the gesture's tile ends the pending gesture.
    document.addEventListener(
      "pointerdown",
      (event) => {
        if (tileGesture && !tileGesture.tile.contains(event.target)) tileGesture = null;
        if (tileClickAfterDrag && !tileClickAfterDrag.contains(event.target)) tileClickAfterDrag = null;
      },
      true,
    );
  }
}
