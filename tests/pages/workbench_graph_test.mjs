// The workbench's format graph in Chromium, through the page with a
// stand-in bridge: node types, links drawn with the mouse onto fan-in
// targets, the catalog's check of every link, and the default target.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { nodeModules } from "../support/node_modules.mjs";
import { until } from "./adapter_fixture.mjs";
import {
  DEFAULT_TITLE,
  EMPTY,
  clickTile,
  freshGraph,
  graphToClient,
  inputsOf,
  linkByMouse,
  logLines,
  nodesOf,
  openWorkbench,
  useWorkbench,
  takeHandoffs,
  unlinkByMouse,
} from "./workbench_fixture.mjs";

const wb = useWorkbench();

const FORMAT_TYPES = [
  "Pipeline/Publish",
  "format/3dtiles",
  "format/docx",
  "format/glb",
  "format/gltf",
  "format/obj",
  "format/pdf",
  "format/udbx",
];

describe("node types", () => {
  test("only the format types and the publish type are registered; the search box offers just those", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    const types = await page.evaluate(() => Object.keys(LiteGraph.registered_node_types).sort());
    assert.deepEqual(types, FORMAT_TYPES);
    // A double click on empty canvas opens the library's search box.
    const empty = await graphToClient(page, EMPTY);
    await page.mouse.dblclick(empty[0], empty[1]);
    const offered = await page.locator(".litesearchbox .lite-search-item").allTextContents();
    assert.deepEqual(offered.slice().sort(), types);
    await page.locator(".litesearchbox input").press("Escape");
    assert.deepEqual(bridge.errors, []);
  });

  test("a graph library that brings node types of its own offers them no more once the graph is built", async () => {
    const { harness } = wb;
    const fullBuild = path.join(nodeModules, "litegraph.js/build/litegraph.min.js");
    // The full build in place of the core one, counting its types as it ends.
    const count = "\n;window.__typesBeforeGraph = Object.keys(LiteGraph.registered_node_types).length;";
    const body = fs.readFileSync(fullBuild, "utf8") + count;
    const other = await openWorkbench(harness, {
      beforeLoad: (p) => p.route("**/vendor/litegraph.min.js", (route) => route.fulfill({ body, contentType: "text/javascript" })),
    });
    const [before, after] = await other.page.evaluate(() => [
      window.__typesBeforeGraph,
      Object.keys(LiteGraph.registered_node_types).sort(),
    ]);
    assert.ok(before > 100, "the full build registered " + before + " types of its own");
    assert.deepEqual(after, FORMAT_TYPES);
    await other.context.close();
  });

  test("the publish node: added from the search box, takes no format link, is left alone by the panel", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    const glb = await clickTile(page, "source-formats", "glb");
    const empty = await graphToClient(page, EMPTY);
    await page.mouse.dblclick(empty[0], empty[1]);
    await page.locator(".litesearchbox input").fill("Publish");
    await page.locator(".litesearchbox input").press("Enter");
    const publish = (await nodesOf(page)).find((n) => n.type === "Pipeline/Publish");
    assert.ok(publish, "publish node added");
    assert.equal(await page.evaluate((id) => GRAPH.getNodeById(id).statusText, publish.id), "no job_id");
    await takeHandoffs(page);

    await linkByMouse(page, glb.id, publish.id, 0);
    assert.deepEqual(await page.evaluate(() => Object.keys(GRAPH.links)), []);

    // Selecting it shows the hint instead of a panel, and it is not the selected node.
    const inside = await graphToClient(page, [publish.pos[0] + 60, publish.pos[1] + 20]);
    await page.mouse.click(inside[0], inside[1]);
    assert.deepEqual(await takeHandoffs(page), [["showPanelHint", "deselected"]]);
    assert.equal(await page.evaluate(() => SELECTED_NODE), null);
    assert.deepEqual(bridge.errors, []);
  });

  test("the link check passes over a link that has a non-format end", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    const result = await page.evaluate(() => {
      // A node of some other kind whose output fits a format input.
      function Foreign() {
        this.addOutput("out", "mesh");
      }
      LiteGraph.registerNodeType("test/foreign", Foreign);
      const foreign = LiteGraph.createNode("test/foreign");
      GRAPH.add(foreign);
      foreign.connect(0, DEFAULT_OUTPUT_NODE, 0);
      LiteGraph.unregisterNodeType("test/foreign");
      return [Object.keys(GRAPH.links).length, DEFAULT_OUTPUT_NODE.inputs.length];
    });
    assert.deepEqual(result, [1, 2]);
    assert.deepEqual(bridge.errors, []);
    assert.equal((await logLines(page)).at(-1), "连线更新：" + DEFAULT_TITLE + " 已接收 1 个来源");
  });
});

describe("fan-in of targets", () => {
  test("a second source onto an occupied input grows the inputs; unlinking keeps one free input after the last linked", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    const target = await page.evaluate(() => DEFAULT_OUTPUT_NODE.id);
    const glb = await clickTile(page, "source-formats", "glb");
    const gltf = await clickTile(page, "source-formats", "gltf");
    // A result of an earlier run, which every change of the source count clears.
    const markResult = () =>
      page.evaluate(() => {
        const t = DEFAULT_OUTPUT_NODE;
        t.outputData = { job_id: "job-1" };
        t.batchData = [{ success: true }];
        t.outputError = "1 个任务失败";
        t.params.__output_path = "/out/a";
      });
    const resultOf = () =>
      page.evaluate(() => {
        const t = DEFAULT_OUTPUT_NODE;
        return [t.outputData, t.batchData, t.outputError, t.params.__output_path];
      });
    const cleared = [null, null, null, null];

    await markResult();
    await linkByMouse(page, glb.id, target, 0);
    assert.deepEqual(await inputsOf(page, target), [["来源 1", true], ["来源 2", false]]);
    assert.deepEqual(await resultOf(), cleared);
    assert.equal((await logLines(page)).at(-1), "连线更新：" + DEFAULT_TITLE + " 已接收 1 个来源");

    await markResult();
    await linkByMouse(page, gltf.id, target, 0);
    assert.deepEqual(await inputsOf(page, target), [["来源 1", true], ["来源 2", true], ["来源 3", false]]);
    assert.deepEqual(await resultOf(), cleared);
    assert.deepEqual(
      await page.evaluate(() => findUpstreamInputs(DEFAULT_OUTPUT_NODE).map((n) => n.format.name)),
      ["glb", "gltf"],
    );
    assert.equal(await page.evaluate(() => DEFAULT_OUTPUT_NODE.size[1]), 158);
    assert.equal((await logLines(page)).at(-1), "连线更新：" + DEFAULT_TITLE + " 已接收 2 个来源");

    // Unlinking the first keeps all three inputs.
    await markResult();
    await unlinkByMouse(page, target, 0);
    assert.deepEqual(await inputsOf(page, target), [["来源 1", false], ["来源 2", true], ["来源 3", false]]);
    assert.deepEqual(await resultOf(), cleared);
    assert.equal(await page.evaluate(() => DEFAULT_OUTPUT_NODE.size[1]), 158);

    // A drop onto a free input is used as it is.
    await linkByMouse(page, glb.id, target, 2);
    assert.deepEqual(await inputsOf(page, target), [
      ["来源 1", false],
      ["来源 2", true],
      ["来源 3", true],
      ["来源 4", false],
    ]);
    await unlinkByMouse(page, target, 2);
    await markResult();
    await unlinkByMouse(page, target, 1);
    assert.deepEqual(await inputsOf(page, target), [["来源 1", false]]);
    assert.deepEqual(await resultOf(), cleared);
    assert.equal(await page.evaluate(() => DEFAULT_OUTPUT_NODE.size[1]), 148);
    assert.deepEqual(bridge.errors, []);
  });

  test("unlinking the second of two sources removes the third input", async () => {
    const { page } = wb;
    await freshGraph(page);
    const target = await page.evaluate(() => DEFAULT_OUTPUT_NODE.id);
    const glb = await clickTile(page, "source-formats", "glb");
    const gltf = await clickTile(page, "source-formats", "gltf");
    await linkByMouse(page, glb.id, target, 0);
    await linkByMouse(page, gltf.id, target, 0);
    await unlinkByMouse(page, target, 1);
    assert.deepEqual(await inputsOf(page, target), [["来源 1", true], ["来源 2", false]]);
    assert.equal(await page.evaluate(() => DEFAULT_OUTPUT_NODE.linkedInputCount), 1);
  });
});

describe("link check against the catalog", () => {
  test("a link without an edge is removed and logged, with the first one-hop route when there is one", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    const target = await page.evaluate(() => DEFAULT_OUTPUT_NODE.id);
    const obj = await clickTile(page, "source-formats", "obj");
    const pdf = await clickTile(page, "source-formats", "pdf");
    await page.evaluate(() => {
      DEFAULT_OUTPUT_NODE.outputData = { job_id: "job-1" };
      DEFAULT_OUTPUT_NODE.params.__output_path = "/out/a";
    });

    await linkByMouse(page, obj.id, target, 0);
    assert.deepEqual(await page.evaluate(() => Object.keys(GRAPH.links)), []);
    assert.deepEqual(await inputsOf(page, target), [["来源 1", false]]);
    // The target's bookkeeping ran before the check removed the link.
    assert.deepEqual(await page.evaluate(() => [DEFAULT_OUTPUT_NODE.outputData, DEFAULT_OUTPUT_NODE.params.__output_path]), [
      null,
      null,
    ]);
    assert.deepEqual((await logLines(page)).slice(-1), ["✗ Wavefront OBJ → Cesium 3D Tiles 不可直连（建议中转: udbx）"]);

    await linkByMouse(page, pdf.id, target, 0);
    assert.deepEqual(await page.evaluate(() => Object.keys(GRAPH.links)), []);
    assert.deepEqual((await logLines(page)).slice(-1), ["✗ PDF 文档 → Cesium 3D Tiles 不可直连"]);

    // A link the catalog has stays.
    const udbx = await clickTile(page, "target-formats", "udbx");
    await linkByMouse(page, obj.id, udbx.id, 0);
    assert.equal(await page.evaluate(() => Object.keys(GRAPH.links).length), 1);
    assert.deepEqual((await logLines(page)).slice(-1), ["连线更新：SuperMap UDBX 已接收 1 个来源"]);
    assert.deepEqual(bridge.errors, []);
  });
});

describe("default target", () => {
  test("placed at the right, titled and logged once; kept in view; a removed one is not made again", async () => {
    const { page } = wb;
    await freshGraph(page);
    const width = await page.evaluate(() => CANVAS.canvas.getBoundingClientRect().width);
    const [node] = await nodesOf(page);
    assert.equal(node.type, "format/3dtiles");
    assert.equal(node.title, DEFAULT_TITLE);
    assert.deepEqual(node.pos, [Math.max(20, width - 320), 80]);
    assert.equal(node.size[0], 280);
    assert.deepEqual(
      (await logLines(page)).filter((l) => l.startsWith("◆")),
      ["◆ Cesium 3DTiles 终点节点已就绪（右上方）"],
    );

    // A narrower window pulls it back into view, 20 px from the right edge.
    await page.setViewportSize({ width: 1000, height: 720 });
    await until(() => page.evaluate(() => CANVAS.canvas.getBoundingClientRect().width < 500), "the narrower canvas");
    const narrow = await page.evaluate(() => [CANVAS.canvas.getBoundingClientRect().width, Array.from(DEFAULT_OUTPUT_NODE.pos)]);
    assert.deepEqual(narrow[1], [narrow[0] - 280 - 20, 80]);

    // Removed through its menu, it stays gone across later fits.
    const inside = await graphToClient(page, [narrow[1][0] + 60, narrow[1][1] + 20]);
    await page.mouse.click(inside[0], inside[1], { button: "right" });
    await page.locator(".litecontextmenu .litemenu-entry", { hasText: "删除节点" }).click();
    assert.deepEqual(await nodesOf(page), []);
    await page.setViewportSize({ width: 1280, height: 720 });
    await until(() => page.evaluate(() => CANVAS.canvas.getBoundingClientRect().width > 500), "the wider canvas");
    assert.deepEqual(await nodesOf(page), []);
    assert.equal((await logLines(page)).filter((l) => l.startsWith("◆")).length, 1);
  });

  test("a catalog without 3dtiles gets no default target and no message", async () => {
    const other = await openWorkbench(wb.harness, { pairs: [["pdf", "docx"], ["obj", "udbx"]] });
    assert.deepEqual(await nodesOf(other.page), []);
    assert.deepEqual((await logLines(other.page)).filter((l) => l.startsWith("◆")), []);
    await other.context.close();
  });
});

describe("removing nodes", () => {
  test("removing the selected node from its menu takes its panel and run button along", async () => {
    const { page } = wb;
    await freshGraph(page);
    const view = await page.evaluate(() => {
      const target = DEFAULT_OUTPUT_NODE;
      CANVAS.processNodeSelected(target);
      const before = document.querySelector("#panel .run-button") !== null;
      LGraphCanvas.active_canvas = CANVAS;
      LGraphCanvas.onMenuNodeRemove(null, null, null, null, target);
      return [before, document.querySelector("#panel .run-button") !== null, SELECTED_NODE,
        document.querySelector("#panel .panel-hint") !== null];
    });
    assert.deepEqual(view, [true, false, null, true]);
  });
});
