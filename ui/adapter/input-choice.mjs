// The host's file dialog as the page's input choice, and the adapter's
// preview and reveal hand-offs.
import { errorText, leafName } from "../shared/values.mjs";
import { invokeHost, pageFunction, pageLog } from "./bridge.mjs";
import { formatMeta, previewSupported } from "./catalog.mjs";
import { previewAddress } from "./results.mjs";

// The page's graph globals, when its script has set them.
function graphGlobals() {
  return {
    graph: window.GRAPH || null,
    canvas: window.CANVAS || null,
    selected: window.SELECTED_NODE || null,
  };
}

function selectNode(node) {
  const { canvas } = graphGlobals();
  if ("SELECTED_NODE" in window) window.SELECTED_NODE = node;
  if (canvas && typeof canvas.selectNode === "function") canvas.selectNode(node);
  const render = pageFunction("renderPanel");
  if (render) render(node);
}

export async function chooseLocalInput(node) {
  const format = node && node.format && node.format.name;
  if (!format) return;
  try {
    const meta = formatMeta[format];
    const path = await invokeHost("pick_input_path", {
      directory: format === "osgb" || format === "filegdb",
      extensions: meta ? meta.extensions.slice() : [],
    });
    if (path === null || path === undefined) return;
    const leaf = leafName(path) || path;
    node.fileId = path;
    node.fileName = leaf;
    node.params = node.params || {};
    node.params.__server_path = path;
    try {
      const grant = await invokeHost("agent_scope_open", { path });
      node.agentScopeId = grant && grant.scope_id;
      node.agentScopeExpiresAt = grant && grant.expires_at;
    } catch (e) {
      // The scope only lets the agent work on this path; the input stays chosen.
      pageLog("info", "Quillo 文件授权未建立: " + errorText(e));
    }
    node.statusText = "已选择本地输入";
    if (typeof node.setDirtyCanvas === "function") node.setDirtyCanvas(true, true);
    pageLog("ok", "已选择: " + leaf);
    const { graph, selected } = graphGlobals();
    const output = node.outputs && node.outputs[0];
    const linkId = output && Array.isArray(output.links) && output.links.length ? output.links[0] : null;
    const link = linkId !== null && graph && graph.links ? graph.links[linkId] : null;
    const target = link && typeof graph.getNodeById === "function" ? graph.getNodeById(link.target_id) : null;
    if (target) {
      selectNode(target);
    } else if (selected === node) {
      const render = pageFunction("renderPanel");
      if (render) render(node);
    }
  } catch (e) {
    pageLog("err", errorText(e));
  }
}

export function showDesktopPreview(jobId, format) {
  if (!previewSupported(format)) return;
  const open = pageFunction("openPreview");
  if (open) open(previewAddress(jobId, format));
}

export function showDesktopOutput(jobId) {
  return invokeHost("reveal_exported_output", { jobId });
}
