// The workbench's format library and graph canvas in Chromium, through the
// page with a stand-in bridge: tiles add nodes by click, key, drag and drop;
// selection and double click hand nodes to the page; the pixel ratio.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { until } from "./adapter_fixture.mjs";
import {
  EMPTY,
  clickTile,
  freshGraph,
  graphToClient,
  linkByMouse,
  logLines,
  mouseDrag,
  nodesOf,
  openWorkbench,
  useWorkbench,
  takeHandoffs,
  tile,
} from "./workbench_fixture.mjs";

const wb = useWorkbench({
    commands: { pick_input_path: "/data/city/model.glb", agent_scope_open: { scope_id: "s-1", expires_at: 1 } },
  });

describe("format library", () => {
  test("tiles: sorted, labelled buttons with letter, name and first extension", async () => {
    const { page } = wb;
    await freshGraph(page);
    const tiles = (list) =>
      page.evaluate(
        (id) =>
          [...document.querySelectorAll(`#${id} .format-tile`)].map((t) => [
            t.dataset.format,
            t.getAttribute("role"),
            t.tabIndex,
            t.getAttribute("aria-label"),
            t.textContent,
          ]),
        list,
      );
    assert.deepEqual(await tiles("source-formats"), [
      ["pdf", "button", 0, "添加 PDF 文档 节点", "PPDF 文档.pdf"],
      ["glb", "button", 0, "添加 glTF Binary (GLB) 节点", "GglTF Binary (GLB).glb"],
      ["gltf", "button", 0, "添加 glTF JSON 节点", "GglTF JSON.gltf"],
      ["udbx", "button", 0, "添加 SuperMap UDBX 节点", "USuperMap UDBX.udbx"],
      ["obj", "button", 0, "添加 Wavefront OBJ 节点", "OWavefront OBJ.obj"],
    ]);
    assert.deepEqual(
      (await tiles("target-formats")).map((t) => t[0]),
      ["docx", "3dtiles", "gltf", "udbx"],
    );
  });

  test("click, Enter and Space add at the automatic place and select the node", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    const width = await page.evaluate(() => CANVAS.canvas.getBoundingClientRect().width);
    await takeHandoffs(page);
    const udbx = await clickTile(page, "target-formats", "udbx");
    // Below the default target in the right column, top left at (x + 10, y).
    assert.deepEqual(udbx.pos, [width - 248 + 10, 356]);
    assert.deepEqual(await takeHandoffs(page), [["renderPanel", udbx.id]]);
    assert.equal(await page.evaluate(() => SELECTED_NODE && SELECTED_NODE.id), udbx.id);

    const glbTile = await tile(page, "source-formats", "glb");
    await glbTile.focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    const nodes = await nodesOf(page);
    assert.deepEqual(
      nodes.slice(2).map((n) => [n.type, n.pos]),
      [
        ["format/glb", [18, 24]],
        ["format/glb", [18, 190]],
      ],
    );
    assert.equal(await page.evaluate(() => SELECTED_NODE.id), nodes[3].id);
    assert.deepEqual(bridge.errors, []);
  });

  test("a drag adds at the release point over the graph, once; a drag ending elsewhere adds nothing", async () => {
    const { page } = wb;
    await freshGraph(page);
    const box = await (await tile(page, "source-formats", "obj")).boundingBox();
    const start = [box.x + box.width / 2, box.y + box.height / 2];
    const drop = await graphToClient(page, [300, 250]);
    await mouseDrag(page, start, drop);
    const nodes = await nodesOf(page);
    assert.equal(nodes.length, 2);
    assert.deepEqual([nodes[1].type, nodes[1].pos], ["format/obj", [190, 220]]);

    // Released over the panel: nothing, and the following click is a click again.
    const panel = await page.locator("#panel").boundingBox();
    await mouseDrag(page, start, [panel.x + panel.width / 2, panel.y + 200]);
    assert.equal((await nodesOf(page)).length, 2);
    // A press that moves less than 8 px is a click.
    await page.mouse.move(start[0], start[1]);
    await page.mouse.down();
    await page.mouse.move(start[0] + 5, start[1] + 5);
    await page.mouse.up();
    assert.equal((await nodesOf(page)).length, 3);
  });

  test("a format dropped on the graph area is added there before the canvas sees it", async () => {
    const { page } = wb;
    await freshGraph(page);
    const drop = await graphToClient(page, [300, 250]);
    const seenByCanvas = await page.evaluate(
      ([x, y]) => {
        let seen = 0;
        CANVAS.canvas.addEventListener("drop", () => (seen += 1));
        const data = new DataTransfer();
        data.setData("application/x-yelt-format", "gltf");
        const area = CANVAS.canvas.parentElement;
        area.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data, clientX: x, clientY: y }));
        CANVAS.canvas.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data, clientX: x, clientY: y }));
        const unknown = new DataTransfer();
        unknown.setData("text/plain", "dwg");
        CANVAS.canvas.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: unknown, clientX: x, clientY: y }));
        return seen;
      },
      drop,
    );
    const nodes = await nodesOf(page);
    assert.deepEqual(nodes.slice(1).map((n) => [n.type, n.pos]), [["format/gltf", [190, 220]]]);
    assert.equal(seenByCanvas, 1, "only the drop without a catalog format reaches the canvas");
  });

  test("a format without a node type is logged and adds nothing", async () => {
    const { page } = wb;
    await freshGraph(page);
    const added = await page.evaluate(() => addNode("dwg", 300, 200));
    assert.equal(added, null);
    assert.equal((await nodesOf(page)).length, 1);
    assert.deepEqual((await logLines(page)).slice(-1), ["✗ 无法创建节点: dwg"]);
  });
});

describe("canvas and nodes", () => {
  test("selecting and deselecting hand the node to the panel; a double click on a source chooses its input", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    bridge.calls.length = 0;
    const glb = await clickTile(page, "source-formats", "glb");
    await takeHandoffs(page);
    const empty = await graphToClient(page, EMPTY);
    await page.mouse.click(empty[0], empty[1]);
    assert.deepEqual(await takeHandoffs(page), [["showPanelHint", "deselected"]]);
    assert.equal(await page.evaluate(() => SELECTED_NODE), null);

    // The first click selects, the second opens the input choice.
    const inside = await graphToClient(page, [glb.pos[0] + 60, glb.pos[1] + 20]);
    await page.mouse.dblclick(inside[0], inside[1]);
    await bridge.settle();
    assert.deepEqual(await takeHandoffs(page), [["renderPanel", glb.id], ["renderPanel", glb.id]]);
    assert.deepEqual(bridge.callsOf("pick_input_path").map((c) => c.args), [{ directory: false, extensions: ["glb"] }]);
    assert.deepEqual(
      await page.evaluate((id) => {
        const n = GRAPH.getNodeById(id);
        return [n.fileName, n.statusText, SELECTED_NODE.id];
      }, glb.id),
      ["model.glb", "已选择本地输入", glb.id],
    );

    // A target that is no source has no input to choose.
    const target = await nodesOf(page).then((n) => n[0]);
    const onTarget = await graphToClient(page, [target.pos[0] + 60, target.pos[1] + 20]);
    await page.mouse.dblclick(onTarget[0], onTarget[1]);
    await bridge.settle();
    assert.equal(bridge.callsOf("pick_input_path").length, 1);
    assert.deepEqual(bridge.errors, []);
  });

  test("an input chosen for a linked source hands its target to the panel as the selected node", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    const target = (await nodesOf(page))[0];
    const glb = await clickTile(page, "source-formats", "glb");
    await linkByMouse(page, glb.id, target.id, 0);
    await takeHandoffs(page);
    // The link's press was moments ago: the library would count the next
    // press as the second click of a double click.
    await page.evaluate(() => (CANVAS.last_mouseclick = 0));
    const inside = await graphToClient(page, [glb.pos[0] + 60, glb.pos[1] + 20]);
    await page.mouse.dblclick(inside[0], inside[1]);
    await bridge.settle();
    assert.deepEqual((await takeHandoffs(page)).at(-1), ["renderPanel", target.id]);
    assert.deepEqual(
      await page.evaluate(() => [SELECTED_NODE && SELECTED_NODE.id, Object.keys(CANVAS.selected_nodes).map(Number)]),
      [target.id, [target.id]],
    );
  });

  test("a changed container: the surface and the CSS box follow it, and what is drawn is still where clicks land", async () => {
    const { page } = wb;
    await freshGraph(page);
    const [node] = await nodesOf(page);
    const sizes = () => page.evaluate(() => {
      const r = CANVAS.canvas.getBoundingClientRect();
      const area = CANVAS.canvas.parentElement;
      return [CANVAS.canvas.width, CANVAS.canvas.height, r.width, r.height, area.clientWidth, area.clientHeight];
    });
    const before = await sizes();
    // Opening the preview pane takes part of the graph's container.
    await page.evaluate(() => openPreview("about:blank"));
    const view = await until(async () => {
      const now = await sizes();
      return now[5] < before[5] && now[1] === now[5] ? now : null;
    }, "the surface to follow the container");
    assert.deepEqual(view.slice(0, 4), [view[4], view[5], view[4], view[5]]);
    assert.deepEqual((await nodesOf(page))[0].pos, node.pos, "only the surface is set: the default target stays");
    const inside = await graphToClient(page, [node.pos[0] + 150, node.pos[1] + 100]);
    await page.mouse.click(inside[0], inside[1]);
    assert.equal(await page.evaluate(() => SELECTED_NODE && SELECTED_NODE.id), node.id);
    await page.evaluate(() => closePreview());
    await until(async () => (await sizes())[1] === before[1], "the surface back at its height");
  });

  test("the drawing surface follows the pixel ratio read at each fit, clamped to 1..3; graph coordinates stay CSS pixels", async () => {
    const other = await openWorkbench(wb.harness, {
      beforeLoad: (p) =>
        p.addInitScript(() => {
          window.__ratio = 2;
          Object.defineProperty(window, "devicePixelRatio", { get: () => window.__ratio });
        }),
    });
    const view = other.page;
    for (const [ratio, used, width] of [
      [2, 2, 1280],
      [5, 3, 1200],
      [0.5, 1, 1280],
    ]) {
      // A window resize fits the canvas again (the page opened at 1280 wide,
      // with the first ratio); resize events come before the next frame.
      await view.evaluate((r) => (window.__ratio = r), ratio);
      await view.setViewportSize({ width, height: 720 });
      await view.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      const sizes = await view.evaluate(() => {
        const r = CANVAS.canvas.getBoundingClientRect();
        return [CANVAS.canvas.width, CANVAS.canvas.height, Math.round(r.width), Math.round(r.height)];
      });
      assert.deepEqual([sizes[0], sizes[1]], [sizes[2] * used, sizes[3] * used], "ratio " + ratio);
      // The default target is drawn where a click selects it: its white body
      // at the surface point its CSS position maps to.
      const [node] = await nodesOf(view);
      const point = [node.pos[0] + 150, node.pos[1] + 120];
      const pixel = await view.evaluate(
        ([x, y, k]) => {
          CANVAS.draw(true, true);
          return Array.from(CANVAS.canvas.getContext("2d").getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data);
        },
        [...point, used],
      );
      assert.deepEqual(pixel, [255, 255, 255, 255], "ratio " + ratio);
      await view.evaluate(() => CANVAS.deselectAllNodes());
      const inside = await graphToClient(view, point);
      await view.mouse.click(inside[0], inside[1]);
      assert.equal(await view.evaluate(() => SELECTED_NODE && SELECTED_NODE.id), node.id, "ratio " + ratio);
    }
    await other.context.close();
  });
});

describe("automatic place beside the log box", () => {
  test("sources added by click one after another never land under the log box", async () => {
    const { page } = wb;
    await freshGraph(page);
    // A full log: the box at its highest.
    await page.evaluate(() => { for (let i = 0; i < 30; i++) log("info", "第 " + i + " 行"); });
    for (let i = 0; i < 6; i++) await clickTile(page, "source-formats", "glb");
    const covered = await page.evaluate(() => {
      const log = document.getElementById("log-box").getBoundingClientRect();
      const c = CANVAS.canvas.getBoundingClientRect();
      const toClient = (x, y) => [c.left + (x + CANVAS.ds.offset[0]) * CANVAS.ds.scale, c.top + (y + CANVAS.ds.offset[1]) * CANVAS.ds.scale];
      return GRAPH._nodes.filter((n) => {
        const [l, t] = toClient(n.pos[0], n.pos[1]);
        const [r, b] = toClient(n.pos[0] + n.size[0], n.pos[1] + n.size[1]);
        return l < log.right && log.left < r && t < log.bottom && log.top < b;
      }).map((n) => n.id);
    });
    assert.deepEqual(covered, []);
  });
});
