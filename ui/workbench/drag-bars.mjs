// The drag bars: library and panel widths, and the preview pane's height.
import { fitGraphCanvas } from "./graph.mjs";
import { libraryWidthAt, panelWidthAt, previewHeightAt } from "./page-logic.mjs";
import { leaveMaximised } from "./preview-pane.mjs";

const columnSizes = { library: 260, panel: 360 };

function applyColumns() {
  document.body.style.gridTemplateColumns = columnSizes.library + "px 5px 1fr 5px " + columnSizes.panel + "px";
}

// Follows one drag of `bar` with captured pointer events.
function followDrag(bar, cursorClass, onMove, onStart) {
  bar.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    bar.setPointerCapture(event.pointerId);
    document.body.classList.add(cursorClass);
    if (onStart) onStart();
    const move = (e) => onMove(e);
    const end = () => {
      bar.removeEventListener("pointermove", move);
      bar.removeEventListener("pointerup", end);
      bar.removeEventListener("pointercancel", end);
      document.body.classList.remove(cursorClass);
      document.getElementById("preview-pane").classList.remove("no-animation");
      fitGraphCanvas();
    };
    bar.addEventListener("pointermove", move);
    bar.addEventListener("pointerup", end);
    bar.addEventListener("pointercancel", end);
  });
}

export function installDragBars() {
  followDrag(document.getElementById("drag-left"), "resizing-col", (e) => {
    const width = libraryWidthAt(e.clientX);
    if (width === null) return;
    columnSizes.library = width;
    applyColumns();
  });
  followDrag(document.getElementById("drag-right"), "resizing-col", (e) => {
    const width = panelWidthAt(document.documentElement.clientWidth, e.clientX);
    if (width === null) return;
    columnSizes.panel = width;
    applyColumns();
  });
  followDrag(document.getElementById("preview-drag"), "resizing-row", (e) => {
    const column = document.getElementById("graph-column").getBoundingClientRect();
    const height = previewHeightAt(column.bottom, e.clientY, column.height);
    if (height === null) return;
    document.getElementById("preview-pane").style.height = Math.round(height) + "px";
    leaveMaximised();
  }, () => document.getElementById("preview-pane").classList.add("no-animation"));
}
