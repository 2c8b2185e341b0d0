// The workbench page in Chromium for the graph tests: a catalog from a small
// manifest, the page's panel hand-offs recorded, and mouse gestures on the
// graph canvas in graph coordinates.
import assert from "node:assert/strict";
import { after, before } from "node:test";

import { startPageHarness } from "../support/pages/page_harness.mjs";
import { until } from "./adapter_fixture.mjs";

// A graph point no node of these tests covers, clear of the log box.
export const EMPTY = [300, 450];

const released = (pairs) => pairs.map(([source, target]) => ({ source, target, status: "released" }));
// Sources glb, gltf, obj, udbx, pdf; targets 3dtiles, udbx, gltf, docx. obj
// reaches 3dtiles only through udbx (first) or gltf; pdf only reaches docx.
export const catalogPairs = [
  ["obj", "udbx"],
  ["obj", "gltf"],
  ["gltf", "3dtiles"],
  ["udbx", "3dtiles"],
  ["glb", "3dtiles"],
  ["pdf", "docx"],
];
const manifestOf = (pairs) => {
  const inputs = [...new Set(pairs.map((p) => p[0]))];
  const outputs = [...new Set(pairs.map((p) => p[1]))];
  return { formats: { inputs, outputs }, metadata: { capability_directions: released(pairs) } };
};
export const DEFAULT_TITLE = "★  Cesium 3DTiles  ·  终点";

// Opens the workbench with a catalog of `pairs`; the page's panel hand-offs
// are recorded as they happen.
export async function openWorkbench(harness, options = {}) {
  const manifest = manifestOf(options.pairs || catalogPairs);
  const opened = await harness.open("/index.html", {
    commands: {
      engine_manifest: { available: true, output: JSON.stringify(manifest) },
      agent_pending_approvals: { items: [] },
      auth_config: { enabled: false },
      auth_status: { authenticated: false },
      list_jobs: [],
      ...options.commands,
    },
    beforeLoad: options.beforeLoad,
  });
  const { page } = opened;
  await until(() => page.evaluate(() => !!(window.GRAPH && window.CANVAS)), "the graph");
  // What the panel was asked to show, in order: a node's panel or a hint.
  await page.evaluate(() => {
    window.__handoffs = [];
    const panel = document.getElementById("panel");
    const entry = (value) => {
      const [kind, arg] = String(value).split(":");
      return kind === "node" ? ["renderPanel", Number(arg)] : ["showPanelHint", arg];
    };
    new MutationObserver((records) => {
      records.forEach((record, i) => {
        const value = i + 1 < records.length ? records[i + 1].oldValue : panel.dataset.shows;
        window.__handoffs.push(entry(value));
      });
    }).observe(panel, { attributes: true, attributeFilter: ["data-shows"], attributeOldValue: true });
  });
  return opened;
}

// The log lines without their time, newest last.
export async function logLines(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("#log-list li")].map((li) => li.textContent.replace(/^\[[^\]]*\] /, "")).reverse(),
  );
}

export async function takeHandoffs(page) {
  // The observer reports at the end of the task that changed the panel.
  return page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve(window.__handoffs.splice(0)), 0)));
}

export function nodesOf(page) {
  return page.evaluate(() =>
    GRAPH._nodes.map((n) => ({ id: n.id, type: n.type, title: n.title, pos: Array.from(n.pos), size: Array.from(n.size) })),
  );
}

// A point of the graph in the page's client coordinates.
export function graphToClient(page, point) {
  return page.evaluate(([x, y]) => {
    const r = CANVAS.canvas.getBoundingClientRect();
    return [r.left + (x + CANVAS.ds.offset[0]) * CANVAS.ds.scale, r.top + (y + CANVAS.ds.offset[1]) * CANVAS.ds.scale];
  }, point);
}

export async function slotPoint(page, nodeId, input, slot) {
  const point = await page.evaluate(([id, isInput, s]) => Array.from(GRAPH.getNodeById(id).getConnectionPos(isInput, s)), [
    nodeId,
    input,
    slot,
  ]);
  return graphToClient(page, point);
}

export async function mouseDrag(page, from, to) {
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2, { steps: 4 });
  await page.mouse.move(to[0], to[1], { steps: 4 });
  await page.mouse.up();
}

// Drags a link from the source's output onto the target's input `slot`.
export async function linkByMouse(page, sourceId, targetId, slot = 0) {
  await mouseDrag(page, await slotPoint(page, sourceId, false, 0), await slotPoint(page, targetId, true, slot));
}

// Picks the link off the target's input `slot` and lets it go over empty canvas.
export async function unlinkByMouse(page, targetId, slot) {
  const empty = await graphToClient(page, EMPTY);
  await mouseDrag(page, await slotPoint(page, targetId, true, slot), empty);
}

export function inputsOf(page, nodeId) {
  return page.evaluate((id) => GRAPH.getNodeById(id).inputs.map((i) => [i.name, i.link != null]), nodeId);
}

export async function tile(page, list, format) {
  return page.locator(`#${list} .format-tile[data-format="${format}"]`);
}

// Clicks the library tile and answers the node it added.
export async function clickTile(page, list, format) {
  const before = (await nodesOf(page)).length;
  await (await tile(page, list, format)).click();
  const nodes = await nodesOf(page);
  assert.equal(nodes.length, before + 1, "one node added for " + format);
  return nodes[nodes.length - 1];
}

// Empties the graph with the page's "清空画布" (which places a new default
// target), and forgets the log and the recorded hand-offs before that, so one
// page serves several cases.
export async function freshGraph(page) {
  await page.evaluate(() => {
    document.getElementById("log-list").replaceChildren();
    window.__handoffs.length = 0;
  });
  page.once("dialog", (dialog) => dialog.accept());
  await page.locator("#btn-clear").click();
  await page.evaluate(() => (window.__handoffs.length = 0));
}

// One page for all cases of a test file (each starts with `freshGraph`):
// the answer's harness, page and bridge are set once the file's hook ran.
export function useWorkbench(options = {}) {
  const shared = {};
  before(async () => {
    shared.harness = await startPageHarness();
    Object.assign(shared, await openWorkbench(shared.harness, options));
  });
  after(async () => shared.harness && (await shared.harness.close()));
  return shared;
}
