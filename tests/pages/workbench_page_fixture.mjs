// The workbench page in Chromium for the page tests (runs, panels, sign-in,
// layout): a stand-in bridge with an engine manifest of a few directions and
// a quiet approval list, and helpers that place sources before a target,
// choose their inputs through the adapter's file dialog and run the target
// from its panel. The page is served under a policy like the program's
// (its inline scripts by hash, its style blocks by nonce, no eval), and every
// violation is kept in window.__violations.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, afterEach, before } from "node:test";

import { assetDir, startPageHarness } from "../support/pages/page_harness.mjs";
import { until } from "./adapter_fixture.mjs";

const STYLE_NONCE = "YELT_STYLE_NONCE";

function pagePolicy() {
  const page = fs.readFileSync(path.join(assetDir, "index.html"), "utf8");
  const hashes = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map(
    (m) => "'sha256-" + crypto.createHash("sha256").update(m[1]).digest("base64") + "'");
  return [
    "default-src 'self'",
    "script-src 'self' " + hashes.join(" "),
    "style-src 'self' 'nonce-" + STYLE_NONCE + "'",
    "img-src 'self' data: blob:",
    "frame-src 'self'",
    "object-src 'none'",
    "form-action 'none'",
  ].join("; ");
}

// Serves the workbench under the policy and records what it refuses.
async function underPolicy(page) {
  const policy = pagePolicy();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push([e.effectiveDirective, e.blockedURI, e.sourceFile, e.lineNumber]);
    }, true);
  });
  await page.route(/\/index\.html(\?.*)?$/, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": policy } });
  });
}

export async function violationsOf(page) {
  return page.evaluate(() => window.__violations);
}

export const threeObjs = [
  { format: "obj", path: "/data/a.obj" },
  { format: "obj", path: "/data/b.obj" },
  { format: "obj", path: "/data/c.obj" },
];

export const MARKUP = `<img src=x onerror="window.__injected=1">"'&`;

export const manifest = {
  formats: {
    inputs: ["obj", "glb", "las", "osgb", "geotiff", "pdf"],
    outputs: ["3dtiles", "glb", "cesium-terrain", "docx"],
  },
  metadata: {
    capability_directions: ["obj", "glb", "las", "osgb"]
      .map((from) => ({ source: from, target: "3dtiles", status: "implemented" }))
      .concat([
        { source: "obj", target: "glb", status: "implemented" },
        { source: "geotiff", target: "cesium-terrain", status: "implemented" },
      ]),
  },
};

const signedOut = { authenticated: false, subject_id: null, username: null, display_name: null, email: null, expires_at: null };

export const quietCommands = {
  agent_pending_approvals: { items: [] },
  engine_manifest: { available: true, output: JSON.stringify(manifest) },
  auth_config: { enabled: true },
  auth_status: signedOut,
  agent_scope_open: { scope_id: "scope-1", expires_at: 1767229200 },
};

// A job record as the host answers it.
export function jobRecord(id, status, fields = {}) {
  return {
    job_id: id, input: "/data/" + id + ".obj", output: "", to: "3dtiles", format: "obj", overwrite: true, status,
    progress: 100, message: "", attempts: 1, stdout: "", stderr: "", created_at: 1767225600, started_at: 100,
    finished_at: 103, ...fields,
  };
}

export const readyJob = (id, record = { size_bytes: 4096, tile_count: 3 }) =>
  jobRecord(id, "ready", { stdout: JSON.stringify(record) });

// Opens the workbench with `commands` over the quiet defaults and, unless
// told otherwise, waits until its commands are answered (`settle`) and its
// start-up has built the library and graph (`ready`).
export async function openWorkbench(harness, commands = {}, options = {}) {
  const { ready = true, settle = true, ...openOptions } = options;
  const beforeLoad = async (page) => {
    await underPolicy(page);
    if (openOptions.beforeLoad) await openOptions.beforeLoad(page);
  };
  const opened = await harness.open("/index.html", { ...openOptions, beforeLoad, commands: { ...quietCommands, ...commands } });
  if (settle) await opened.bridge.settle();
  if (ready) {
    await until(() => opened.page.evaluate(() => typeof DEFAULT_OUTPUT_NODE !== "undefined" && DEFAULT_OUTPUT_NODE !== null),
      "the workbench start-up");
  }
  return opened;
}

// Adds one node per source format, links each to the default target, chooses
// each input through the adapter (the stand-in dialog answers `paths` in
// order) and selects the target. Answers the nodes' ids.
export async function placeSources(opened, sources) {
  const paths = sources.map((s) => s.path);
  let picked = 0;
  opened.bridge.commands.pick_input_path = () => paths[picked++];
  const ids = await opened.page.evaluate(async (list) => {
    const target = DEFAULT_OUTPUT_NODE;
    const nodes = [];
    for (const [i, s] of list.entries()) {
      const node = addNode(s.format, 120, 80 + i * 170);
      node.connect(0, target, 0);
      nodes.push(node);
    }
    for (const [i, s] of list.entries()) {
      if (s.path === undefined) continue;
      if (s.format === "osgb") nodes[i].params.__server_path = s.path;
      else await window.triggerUpload(nodes[i]);
    }
    CANVAS.processNodeSelected(target);
    return { target: target.id, sources: nodes.map((n) => n.id) };
  }, sources);
  await opened.bridge.settle();
  return ids;
}

// Runs the selected target from its panel and waits until the run is over.
export async function runTarget(opened) {
  await opened.page.click("#panel .run-button");
  await until(() => opened.page.evaluate(() => GRAPH._nodes.every((n) => !n.isRunning)), "the run to finish");
  await opened.bridge.settle();
}

// The page's state a run leaves: panel texts, log lines (newest first), toast.
export async function pageView(page) {
  return page.evaluate(() => ({
    panel: document.getElementById("panel").innerText,
    logs: [...document.querySelectorAll("#log-list li")].map((li) => [li.className, li.textContent.replace(/^\[[^\]]*\] /, "")]),
    // Its level and text: a toast keeps both when it hides after its time.
    toast: [document.getElementById("status-toast").className.replace(/\s*\bshow\b\s*/, ""),
      document.getElementById("status-toast").textContent],
    buttons: [...document.querySelectorAll("#panel button")].map((b) => b.textContent),
    errorCard: document.querySelector("#panel .error-card") ? document.querySelector("#panel .error-card").innerText : null,
    injected: window.__injected === undefined ? null : window.__injected,
    images: document.querySelectorAll("#panel img, #log-list img, #user-area img, #status-toast img").length,
  }));
}

// Starts a case on a page already open: a new bridge script over the quiet
// defaults, an empty graph with a new default target (as clearing the canvas
// leaves it), no log, toast, preview or overlay.
export async function resetWorkbench(opened, commands = {}) {
  await opened.bridge.settle();
  opened.bridge.script({ ...quietCommands, ...commands });
  await opened.page.evaluate(() => {
    // Overlays closed and the canvas cleared as the user does it.
    closePreview();
    document.getElementById("btn-gallery-close").click();
    document.getElementById("btn-publish-cancel").click();
    const ask = window.confirm;
    window.confirm = () => true;
    document.getElementById("btn-clear").click();
    window.confirm = ask;
    document.getElementById("log-list").replaceChildren();
    const toast = document.getElementById("status-toast");
    toast.className = "";
    toast.textContent = "";
  });
  return opened;
}

// One page for the cases of a test file, each starting with resetWorkbench:
// `shared.reset(commands)` answers the page and its bridge.
export function useWorkbenchPage() {
  const shared = {};
  before(async () => {
    shared.harness = await startPageHarness();
    shared.opened = await openWorkbench(shared.harness);
  });
  // No case may make the page break its policy.
  afterEach(async () => assert.deepEqual(await violationsOf(shared.opened.page), []));
  after(async () => shared.harness && (await shared.harness.close()));
  shared.reset = (commands) => resetWorkbench(shared.opened, commands);
  return shared;
}
