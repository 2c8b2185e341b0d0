// The workbench page's frame in Chromium with a stand-in bridge: log, drag
// bars, preview pane, task history, publishing, clearing the canvas and the
// start-up with and without the engine.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { until } from "./adapter_fixture.mjs";
import {
  openWorkbench, pageView, placeSources, readyJob, runTarget, threeObjs, useWorkbenchPage,
} from "./workbench_page_fixture.mjs";

// Cases that need a page of their own (a paused clock, a start-up) open it
// in the shared page's browser.
const workbench = useWorkbenchPage();

describe("log, drag bars and preview pane", () => {
  test("the log keeps the newest 30 lines and folds on its heading", async () => {
    const opened = await workbench.reset();
    const { page } = opened;
    const lines = await page.evaluate(() => {
      for (let i = 1; i <= 45; i += 1) log("info", "line " + i + " <b>x</b>");
      return [...document.querySelectorAll("#log-list li")].map((li) => li.textContent.replace(/^\[[^\]]*\] /, ""));
    });
    assert.equal(lines.length, 30);
    assert.equal(lines[0], "line 45 <b>x</b>");
    assert.equal(lines[29], "line 16 <b>x</b>");
    await page.click("#log-head");
    const folded = await page.evaluate(() => {
      const r = document.getElementById("log-box").getBoundingClientRect();
      return [r.width, r.height];
    });
    assert.deepEqual(folded, [120, 32]);
    await page.click("#log-head");
    assert.equal(await page.evaluate(() => document.getElementById("log-box").getBoundingClientRect().width), 420);
  });

  test("the drag bars stop at their bounds", async () => {
    const opened = await workbench.reset();
    const { page } = opened;
    const drag = async (selector, points) => {
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      for (const [x, y] of points) await page.mouse.move(x, y === undefined ? box.y + box.height / 2 : y);
      await page.mouse.up();
      return page.evaluate(() => document.body.style.gridTemplateColumns);
    };
    const width = await page.evaluate(() => document.documentElement.clientWidth);
    assert.equal(await drag("#drag-right", [[width - 480]]), "260px 5px 1fr 5px 480px");
    assert.equal(await drag("#drag-right", [[width - 520]]), "260px 5px 1fr 5px 480px", "a 520 px panel was allowed");
    assert.equal(await drag("#drag-right", [[width - 300], [width - 250]]), "260px 5px 1fr 5px 300px");
    assert.equal(await drag("#drag-left", [[300], [470]]), "300px 5px 1fr 5px 300px");
    assert.equal(await drag("#drag-left", [[170]]), "300px 5px 1fr 5px 300px");

    await page.evaluate(() => openPreview("./preview/index.html?job=job-1&format=glb"));
    const column = await page.evaluate(() => document.getElementById("graph-column").getBoundingClientRect().toJSON());
    const paneHeight = () => page.evaluate(() => document.getElementById("preview-pane").style.height);
    assert.equal(await paneHeight(), Math.round(column.height * 0.45) + "px");
    // The pane grows with an animation: grab its bar where it ends up.
    await page.waitForFunction(() => {
      const pane = document.getElementById("preview-pane");
      return Math.abs(pane.getBoundingClientRect().height - parseFloat(pane.style.height)) < 1;
    });
    await drag("#preview-drag", [[400, column.bottom - 200]]);
    assert.equal(await paneHeight(), "200px");
    await drag("#preview-drag", [[400, column.bottom - 50]]);
    assert.equal(await paneHeight(), "200px", "a pane below 100 px was allowed");
    await drag("#preview-drag", [[400, column.bottom - column.height * 0.9]]);
    assert.equal(await paneHeight(), "200px", "a pane above 80 % was allowed");
  });

  test("maximise, restore, pop-out and close", async () => {
    const opened = await workbench.reset();
    const { page } = opened;
    await page.evaluate(() => document.getElementById("btn-preview-popout").click());
    assert.deepEqual((await pageView(page)).toast, ["info", "暂无可弹出的预览 URL"]);
    await page.evaluate(() => openPreview("./preview/index.html?job=job-1&format=glb"));
    const state = () => page.evaluate(() => [document.getElementById("preview-pane").style.height,
      document.getElementById("btn-preview-maximise").textContent]);
    const column = await page.evaluate(() => document.getElementById("graph-column").getBoundingClientRect().height);
    const opened45 = await state();
    await page.click("#btn-preview-maximise");
    assert.deepEqual(await state(), [Math.round(column * 0.85) + "px", "❐ 还原窗口"]);
    await page.click("#btn-preview-maximise");
    assert.deepEqual(await state(), opened45);
    assert.equal(opened45[1], "⛶ 最大化");
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (...args) => window.__opened.push(args);
    });
    await page.click("#btn-preview-popout");
    const popped = await page.evaluate(() => window.__opened);
    assert.equal(popped.length, 1);
    assert.ok(popped[0][0].endsWith("/preview/index.html?job=job-1&format=glb"), popped[0][0]);
    await page.click("#btn-preview-maximise");
    await page.click("#btn-preview-close");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("preview-pane").hidden,
      document.getElementById("preview-drag").hidden, document.getElementById("preview-frame").getAttribute("src"),
      document.getElementById("btn-preview-maximise").textContent]), [true, true, "about:blank", "⛶ 最大化"]);
  });
});

describe("overlays, clearing and start-up", () => {
  test("the task history opens from the header, searches 200 ms after the last key and closes on its backdrop", async () => {
    const opened = await openWorkbench(workbench.harness, { list_jobs: [readyJob("job-1")] }, { clock: true });
    const { page, bridge } = opened;
    await page.click("#btn-history");
    await bridge.settle();
    assert.equal(bridge.callsOf("list_jobs").length, 1);
    assert.equal(await page.evaluate(() => document.getElementById("gallery-overlay").hidden), false);
    await page.type("#gallery-search", "obj");
    await bridge.advance(150);
    assert.equal(bridge.callsOf("list_jobs").length, 1);
    await bridge.advance(60);
    assert.equal(bridge.callsOf("list_jobs").length, 2);
    await page.mouse.click(5, 300);
    assert.equal(await page.evaluate(() => document.getElementById("gallery-overlay").hidden), true);
    await page.click("#btn-history");
    await page.click("#btn-gallery-close");
    assert.equal(await page.evaluate(() => document.getElementById("gallery-overlay").hidden), true);
  });

  test("a preview opened from the task history comes to the front: the history closes", async () => {
    const { page, bridge } = await workbench.reset({ list_jobs: [readyJob("job-1")] });
    await page.click("#btn-history");
    await page.click("#gallery-grid button:text('预览')");
    await bridge.settle();
    assert.deepEqual(await page.evaluate(() => [document.getElementById("gallery-overlay").hidden,
      document.getElementById("preview-pane").hidden, document.getElementById("preview-frame").getAttribute("src")]),
    [true, false, "./preview/index.html?job=job-1&format=3dtiles"]);
  });

  test("publishing needs a title and ends with HTTP 501 in the desktop", async () => {
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1"), auth_config: { enabled: false } });
    await opened.page.evaluate(() => loadAuthState());
    await placeSources(opened, threeObjs.slice(0, 1));
    await runTarget(opened);
    const { page } = opened;
    await page.click("#panel button:text('📚 发布到画廊')");
    await page.click("#btn-publish-submit");
    const status = () => page.evaluate(() => document.getElementById("publish-status").textContent);
    assert.equal(await status(), "标题必填，长度 1-100");
    await page.fill("#publish-title", "城市模型");
    await page.click("#btn-publish-submit");
    await until(async () => (await status()).startsWith("发布失败"), "the publish answer");
    assert.equal(await status(), "发布失败: HTTP 501");
  });

  test("clearing the canvas keeps a new default target, shows the cleared hint and closes the preview", async () => {
    const opened = await workbench.reset();
    const { page } = opened;
    await placeSources(opened, threeObjs.slice(0, 2));
    await page.evaluate(() => openPreview("./preview/index.html?job=job-1&format=glb"));
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      d.accept();
    });
    await page.evaluate(() => { window.__oldTarget = DEFAULT_OUTPUT_NODE; });
    await page.click("#btn-clear");
    const after = await page.evaluate(() => [GRAPH._nodes.length, DEFAULT_OUTPUT_NODE.format.name,
      DEFAULT_OUTPUT_NODE !== window.__oldTarget, GRAPH._nodes[0] === DEFAULT_OUTPUT_NODE,
      document.getElementById("panel").innerText, document.getElementById("preview-pane").hidden]);
    assert.deepEqual(dialogs, ["清空所有节点？终点节点会保留"]);
    assert.deepEqual(after, [1, "3dtiles", true, true, "← 从左侧拖入格式节点", true]);
  });

  test("start-up: sign-in state, catalog, library and graph", async () => {
    const opened = await openWorkbench(workbench.harness);
    const view = await opened.page.evaluate(() => ({
      sources: document.querySelectorAll("#source-formats [data-format]").length,
      targets: document.querySelectorAll("#target-formats [data-format]").length,
      logs: [...document.querySelectorAll("#log-list li")].map((li) => li.textContent.replace(/^\[[^\]]*\] /, "")).reverse(),
      hint: document.getElementById("panel").innerText,
    }));
    assert.ok(view.sources > 0 && view.targets > 0, JSON.stringify(view));
    assert.deepEqual(view.logs.slice(0, 2), ["加载格式定义...", "就绪 · 9 格式 · 7 转换路径"]);
    // The hint points to nothing the page does not have.
    assert.equal(view.hint, "从左侧拖入格式节点\n双击源节点选择本地文件，连到输出节点后运行转换");
    const names = opened.bridge.calls.map((c) => c.name);
    assert.equal(names.filter((n) => n === "engine_manifest").length, 2, "the header's check and the catalog");
  });

  test("a login service that does not answer holds back neither the library nor the graph", async () => {
    const silent = () => new Promise(() => {});
    const opened = await openWorkbench(workbench.harness, { auth_config: silent, auth_status: silent },
      { ready: false, settle: false });
    await until(() => opened.page.evaluate(() => DEFAULT_OUTPUT_NODE !== null &&
      document.querySelectorAll("#source-formats [data-format]").length > 0), "the library and the graph");
  });

  test("with the engine unavailable the library stays empty, and the header and the log say why", async () => {
    const reason = "未找到引擎程序: /opt/yelt/yelt-cli";
    const opened = await openWorkbench(workbench.harness, { engine_manifest: { available: false, output: reason } }, { ready: false });
    const { page } = opened;
    await until(() => page.evaluate(() => document.querySelectorAll("#log-list li").length === 2), "the catalog's failure");
    await opened.bridge.settle();
    const view = await page.evaluate(() => ({
      tiles: document.querySelectorAll("#library [data-format]").length,
      logs: [...document.querySelectorAll("#log-list li")].map((li) => [li.className, li.textContent.replace(/^\[[^\]]*\] /, "")]),
      graph: GRAPH,
      state: document.getElementById("desktop-engine-state").textContent,
    }));
    assert.deepEqual(view, {
      tiles: 0,
      logs: [["err", "格式定义加载失败：" + reason], ["info", "加载格式定义..."]],
      graph: null,
      state: "引擎不可用：" + reason,
    });
  });
});

describe("the header at the window's smallest and usual widths", () => {
  test("the engine state shows whole, signed in or out, with its full text as a tooltip", async () => {
    const signedIn = { authenticated: true, display_name: "张三丰", username: "zsf", email: "zsf@example.com" };
    for (const [width, auth] of [[980, null], [980, signedIn], [1280, signedIn]]) {
      const commands = auth ? { auth_status: auth } : {};
      const opened = await openWorkbench(workbench.harness, commands, {
        beforeLoad: (page) => page.setViewportSize({ width, height: 720 }),
      });
      const { page } = opened;
      await until(() => page.evaluate(() => document.getElementById("desktop-engine-state").classList.contains("ready")),
        "the engine state");
      if (auth) await until(() => page.evaluate(() => !document.getElementById("user-block").hidden), "the signed-in area");
      const header = await page.evaluate(() => {
        const state = document.getElementById("desktop-engine-state");
        const box = state.getBoundingClientRect();
        return { text: state.textContent, title: state.title, whole: state.scrollWidth <= state.clientWidth,
          right: box.right, window: window.innerWidth };
      });
      const where = `${width} px${auth ? ", signed in" : ""}: ${JSON.stringify(header)}`;
      assert.ok(header.whole, "the text is cut at " + where);
      assert.ok(header.right <= header.window, "the state lies outside the window at " + where);
      assert.equal(header.title, header.text, where);
    }
  });
});
