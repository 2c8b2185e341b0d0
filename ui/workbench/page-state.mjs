// The workbench's shared state, and the few calls from one part of the page
// to a part built on it (the graph to the panel, say), so that the modules
// import each other one way only. The page globals that the adapter and the
// page's hand-offs read (the catalog, the sign-in state and the graph) are
// published on the window as views of this one object, never as copies.
import { CATEGORY_COLOR } from "./graph-logic.mjs";

export const page = {
  formats: [],
  edges: [],
  authConfig: null,
  currentUser: null,
  graph: null,
  canvas: null,
  selected: null,
  defaultOutput: null,
};

// Filled by the page's entry before anything runs.
export const calls = {
  renderPanel: null,
  refreshShownPanel: null,
  showPanelHint: null,
  acceptFormatDrops: null,
  runConvert: null,
  closePublishDialog: null,
};

const globalNames = {
  FORMATS: "formats",
  EDGES: "edges",
  AUTH_CONFIG: "authConfig",
  CURRENT_USER: "currentUser",
  GRAPH: "graph",
  CANVAS: "canvas",
  SELECTED_NODE: "selected",
  DEFAULT_OUTPUT_NODE: "defaultOutput",
};

export function publishPageGlobals() {
  for (const [name, key] of Object.entries(globalNames)) {
    Object.defineProperty(window, name, {
      configurable: true,
      enumerable: true,
      get: () => page[key],
      set: (value) => {
        page[key] = value;
      },
    });
  }
  window.CATEGORY_COLOR = CATEGORY_COLOR;
}
