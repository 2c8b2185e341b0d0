// The workbench page in Chromium with a stand-in bridge: runs of a target,
// the parameters they send, their results, and untrusted texts shown as text.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { deferred, sequence } from "../support/pages/page_harness.mjs";
import { until } from "./adapter_fixture.mjs";
import { MARKUP, jobRecord, pageView, placeSources, readyJob, runTarget, threeObjs, useWorkbenchPage } from "./workbench_page_fixture.mjs";

const workbench = useWorkbenchPage();

describe("runs of a target", () => {
  test("three sources, the second failing: one after another, the batch shows 2/3 and no save-all", async () => {
    let open = 0;
    let overlapped = false;
    const answers = [readyJob("job-1"), jobRecord("job-2", "failed", { stderr: "第二个输入无法读取" }), readyJob("job-3")];
    const opened = await workbench.reset({
      submit_conversion: (args, i) => {
        if (open > 0) overlapped = true;
        open += 1;
        return new Promise((resolve) => setTimeout(() => {
          open -= 1;
          resolve(answers[i]);
        }, 30));
      },
    });
    await placeSources(opened, threeObjs);
    await runTarget(opened);
    const view = await pageView(opened.page);
    assert.equal(overlapped, false, "a source was sent before the previous one answered");
    assert.deepEqual(opened.bridge.callsOf("submit_conversion").map((c) => c.args.request.input),
      ["/data/a.obj", "/data/b.obj", "/data/c.obj"]);
    assert.match(view.panel, /批量转换结果\n! 2\/3 个任务完成\n✓ 1\. a\.obj：完成\n✗ 2\. b\.obj：第二个输入无法读取\n✓ 3\. c\.obj：完成/);
    assert.equal(view.errorCard, "转换失败\n1 个任务失败");
    assert.deepEqual(view.toast, ["err", "批量完成 2/3"]);
    assert.ok(!view.buttons.includes("保存全部到本地"), view.buttons.join(","));
    assert.ok(view.buttons.includes("预览第一个结果"));
    const runLines = view.logs.filter(([, text]) => /^[▶✓✗]/.test(text)).reverse();
    assert.deepEqual(runLines, [
      ["info", "▶ 批量 3 个输入 → 3dtiles..."],
      ["ok", "✓ a.obj 完成 (3s, 3 个瓦片)"],
      ["err", "✗ b.obj: 第二个输入无法读取"],
      ["ok", "✓ c.obj 完成 (3s, 3 个瓦片)"],
    ]);
  });

  test("all sources succeeding offer the save-all button, which passes the batch entries", async () => {
    const opened = await workbench.reset({
      submit_conversion: sequence(readyJob("job-1"), readyJob("job-2")),
      auth_status: { authenticated: true, username: "zs" },
      pick_output_path: "/out/folder",
      export_batch: { success: true, exported: 2 },
    });
    await placeSources(opened, threeObjs.slice(0, 2));
    await runTarget(opened);
    const view = await pageView(opened.page);
    assert.match(view.panel, /✓ 2\/2 个任务完成/);
    assert.deepEqual(view.toast, ["ok", "✓ 批量转换完成 2/2"]);
    await opened.page.click("#panel button:text('保存全部到本地')");
    await until(() => opened.bridge.callsOf("export_batch").length === 1, "the batch export");
    assert.deepEqual(opened.bridge.callsOf("export_batch")[0].args.request.job_ids, ["job-1", "job-2"]);
    assert.equal(opened.bridge.callsOf("pick_output_path")[0].args.to, "3dtiles");
  });

  test("while a batch runs, its card counts what has ended against the whole batch and offers no save-all", async () => {
    const second = deferred();
    const opened = await workbench.reset({
      submit_conversion: (args, i) => (i === 0 ? readyJob("job-1") : second.promise),
    });
    await placeSources(opened, threeObjs.slice(0, 2));
    await opened.page.click("#panel .run-button");
    await until(() => opened.bridge.callsOf("submit_conversion").length === 2, "the second input sent");
    await until(async () => /批量转换结果/.test((await pageView(opened.page)).panel), "the batch card");
    const running = await pageView(opened.page);
    assert.match(running.panel, /批量转换结果\n… 1\/2 个任务已结束，其余进行中\n✓ 1\. a\.obj：完成/);
    assert.ok(!running.buttons.includes("保存全部到本地"), running.buttons.join(","));
    second.resolve(readyJob("job-2"));
    await until(async () => /✓ 2\/2 个任务完成/.test((await pageView(opened.page)).panel), "the batch's end");
    assert.ok((await pageView(opened.page)).buttons.includes("保存全部到本地"));
  });

  test("one failed and one finished source: what finished is offered for saving, alone", async () => {
    const opened = await workbench.reset({
      submit_conversion: sequence(jobRecord("job-1", "failed", { stderr: "坏文件" }), readyJob("job-2")),
      auth_status: { authenticated: true, username: "zs" },
      pick_output_path: "/out/folder",
      export_batch: { success: true, exported: 1 },
    });
    await placeSources(opened, threeObjs.slice(0, 2));
    await runTarget(opened);
    const view = await pageView(opened.page);
    assert.equal(view.errorCard, "转换失败\n1 个任务失败");
    assert.ok(!view.buttons.includes("保存全部到本地"), view.buttons.join(","));
    await opened.page.click("#panel button:text('保存已完成的结果到本地')");
    await until(() => opened.bridge.callsOf("export_batch").length === 1, "the batch export");
    assert.deepEqual(opened.bridge.callsOf("export_batch")[0].args.request.job_ids, ["job-2"]);
    await until(async () => (await pageView(opened.page)).logs.some(([, text]) => text.startsWith("批量保存 1/1")), "the log");
  });

  test("a source given another input while its run is under way: the run's outcome stays off the card", async () => {
    // [sources, the conversion answered late, its answer]
    const cases = [
      [1, 0, readyJob("job-1")],
      [1, 0, jobRecord("job-1", "failed", { stderr: "坏文件" })],
      [2, 1, readyJob("job-2")],
    ];
    for (const [count, late, answer] of cases) {
      const gate = deferred();
      const opened = await workbench.reset({
        submit_conversion: (args, i) => (i === late ? gate.promise.then(() => answer) : readyJob("job-" + (i + 1))),
      });
      const ids = await placeSources(opened, threeObjs.slice(0, count));
      await opened.page.click("#panel .run-button");
      await until(() => opened.bridge.callsOf("submit_conversion").length === late + 1, "the late conversion");
      opened.bridge.commands.pick_input_path = "/data/other.obj";
      await opened.page.evaluate((id) => window.triggerUpload(GRAPH.getNodeById(id)), ids.sources[late]);
      gate.resolve();
      await until(() => opened.page.evaluate(() => GRAPH._nodes.every((n) => !n.isRunning)), "the run to finish");
      await opened.bridge.settle();
      const view = await pageView(opened.page);
      const name = threeObjs[late].path.split("/").pop();
      assert.ok(view.panel.includes("other.obj 已就绪"), view.panel);
      assert.equal(view.errorCard, null, view.panel);
      assert.ok(!/转换结果|批量转换结果/.test(view.panel) && !view.buttons.some((b) => b.includes("保存")), view.panel);
      assert.ok(view.logs.some(([, text]) => text.startsWith("✓ " + name + " 完成") || text === "✗ " + name + ": 坏文件"),
        JSON.stringify(view.logs));
    }
  });

  test("a single failing source shows the error card with its reason in the page's words, as the log does", async () => {
    const opened = await workbench.reset({
      submit_conversion: jobRecord("job-1", "failed", { stderr: "yelt-cli: cannot read obj input: the file holds no faces\n" }),
    });
    await placeSources(opened, threeObjs.slice(0, 1));
    await runTarget(opened);
    const view = await pageView(opened.page);
    assert.equal(view.errorCard, "转换失败\n无法读取 obj 输入：文件中没有面");
    assert.deepEqual(view.logs[0], ["err", "✗ a.obj: 无法读取 obj 输入：文件中没有面"]);
    assert.deepEqual(view.toast, ["err", "转换失败"]);
    assert.ok(!view.panel.includes("转换结果"));
  });

  test("a job the user cancelled is no failure: a lone one, and one beside a success and a failure", async () => {
    const cancelled = (id) => jobRecord(id, "cancelled", { message: "已取消" });
    const cases = [
      {
        answers: [cancelled("job-1")],
        errorCard: null,
        toast: ["info", "转换已取消"],
        lines: ["■ a.obj: 已取消"],
      },
      {
        answers: [readyJob("job-1"), cancelled("job-2"), jobRecord("job-3", "failed", { stderr: "坏文件" })],
        errorCard: "转换失败\n1 个任务失败",
        toast: ["err", "批量完成 1/3"],
        lines: ["✓ 1. a.obj：完成", "■ 2. b.obj：已取消", "✗ 3. c.obj：坏文件"],
      },
      {
        answers: [readyJob("job-1"), cancelled("job-2")],
        errorCard: null,
        toast: ["info", "批量完成 1/2 · 1 个已取消"],
        lines: ["✓ 1. a.obj：完成", "■ 2. b.obj：已取消"],
      },
    ];
    for (const c of cases) {
      const opened = await workbench.reset({ submit_conversion: sequence(...c.answers) });
      await placeSources(opened, threeObjs.slice(0, c.answers.length));
      await runTarget(opened);
      const view = await pageView(opened.page);
      assert.equal(view.errorCard, c.errorCard);
      assert.deepEqual(view.toast, c.toast);
      for (const line of c.lines) {
        assert.ok(view.panel.includes(line) || view.logs.some(([, text]) => text === line), line + " in " + view.panel);
      }
      assert.ok(!view.logs.some(([, text]) => text.includes("任务状态: cancelled")), JSON.stringify(view.logs));
    }
  });

  test("the engine's warnings about a ready result reach the log at level warn", async () => {
    const record = { size_bytes: 4096, tile_count: 3, warnings: ["use_draco 未应用：引擎未带 Draco 编码", "纹理 wall.png 缺失，已略过"] };
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1", record) });
    await placeSources(opened, threeObjs.slice(0, 1));
    await runTarget(opened);
    const view = await pageView(opened.page);
    assert.deepEqual(view.logs.slice(0, 3).reverse(), [
      ["ok", "✓ a.obj 完成 (3s, 3 个瓦片)"],
      ["warn", "⚠ a.obj: use_draco 未应用：引擎未带 Draco 编码"],
      ["warn", "⚠ a.obj: 纹理 wall.png 缺失，已略过"],
    ]);
  });

  test("a result with the engine's warnings says so on its card and in the log, in the page's words", async () => {
    const warnings = [
      "Draco compression is not available; tiles were written uncompressed",
      "texture wall.png was not found beside the model; material brick is left untextured",
    ];
    const opened = await workbench.reset({
      submit_conversion: readyJob("job-1", { size_bytes: 4096, tile_count: 3, warnings }),
    });
    await placeSources(opened, threeObjs.slice(0, 1));
    await runTarget(opened);
    const view = await pageView(opened.page);
    const card = await opened.page.evaluate(() => document.querySelector("#panel .result-card").innerText);
    assert.equal(card, [
      "✓ 转换成功", "4.0 KB · 3 个瓦片", "耗时 3s", "⚠ 转换完成，但有 2 条提示：",
      "Draco 压缩不可用，瓦片以未压缩形式写出", "纹理 wall.png 未在模型旁找到；材质 brick 未贴纹理",
    ].join("\n"));
    assert.deepEqual(view.logs.filter(([level]) => level === "warn").reverse(), [
      ["warn", "⚠ a.obj: Draco 压缩不可用，瓦片以未压缩形式写出"],
      ["warn", "⚠ a.obj: 纹理 wall.png 未在模型旁找到；材质 brick 未贴纹理"],
    ]);

    // In a batch, the entry with warnings says how many.
    const batch = await workbench.reset({
      submit_conversion: sequence(readyJob("job-1", { size_bytes: 4096, tile_count: 3, warnings: warnings.slice(0, 1) }),
        readyJob("job-2")),
    });
    await placeSources(batch, threeObjs.slice(0, 2));
    await runTarget(batch);
    assert.match((await pageView(batch.page)).panel, /✓ 1\. a\.obj：完成（⚠ 1 条提示）\n✓ 2\. b\.obj：完成\n/);
  });

  test("long warnings leave the card short and its save button in view; the log keeps them whole", async () => {
    const page = "<div class=\"balloon\"><script src=\"x.js\"></script>" + "长江 ".repeat(3000) + "</div>";
    const unknown = "a warning of no known form " + "that goes on ".repeat(40);
    const warnings = [
      "Value '" + page + "' of field descriptio has been truncated to 254 characters.  This warning will not be emitted any more for that layer.",
      "Normalized/laundered field name: 'description' to 'descriptio'",
      unknown,
      ...Array.from({ length: 17 }, (_, i) => "table t" + i + " has no geometry and was left out"),
    ];
    const opened = await workbench.reset({
      submit_conversion: readyJob("job-1", { size_bytes: 4096, tile_count: 3, warnings }),
      auth_status: { authenticated: true, username: "zs" },
    });
    await placeSources(opened, threeObjs.slice(0, 1));
    await runTarget(opened);
    const shown = await opened.page.evaluate(() => {
      const lines = [...document.querySelectorAll("#panel .result-warning")];
      const save = [...document.querySelectorAll("#panel button")].find((b) => b.textContent.includes("保存"));
      if (save) save.scrollIntoView({ block: "nearest" });
      const box = save ? save.getBoundingClientRect() : null;
      return { lines: lines.slice(0, 3).map((l) => [l.textContent, l.title.length]),
        saveInView: box !== null && box.bottom <= window.innerHeight && box.top >= 0,
        cardHeight: document.querySelector("#panel .result-card").getBoundingClientRect().height,
        viewHeight: window.innerHeight };
    });
    assert.deepEqual(shown.lines.slice(0, 2).map(([text]) => text), [
      "字段 descriptio 中过长的值已截断为 254 个字符（同一图层只提示一次）",
      "字段名 description 按产物格式的规则改为 descriptio",
    ]);
    const [cut, whole] = shown.lines[2];
    assert.equal([...cut].length, 160);
    assert.ok(cut.startsWith("引擎提示：a warning of no known form") && cut.endsWith("…"), cut);
    assert.equal(whole, ("引擎提示：" + unknown.trim()).length, "the whole warning stays in the line's title");
    assert.ok(shown.saveInView, "the save button is in view");
    assert.ok(shown.cardHeight < shown.viewHeight / 2, "the card stays short: " + JSON.stringify(shown));
    const logged = (await pageView(opened.page)).logs.filter(([level]) => level === "warn").map(([, text]) => text);
    assert.ok(logged.includes("⚠ a.obj: 引擎提示：" + unknown.trim()), "the log keeps the warning whole");
  });

  test("the first source's 3D result opens the preview pane; later results leave it", async () => {
    const opened = await workbench.reset({
      submit_conversion: sequence(readyJob("job-1"), readyJob("job-2"), readyJob("job-3")),
    });
    await placeSources(opened, threeObjs);
    await runTarget(opened);
    const pane = await opened.page.evaluate(() => [
      document.getElementById("preview-frame").getAttribute("src"),
      document.getElementById("preview-pane").hidden,
      document.getElementById("preview-drag").hidden,
      parseFloat(document.getElementById("preview-pane").style.height) > 0,
    ]);
    assert.deepEqual(pane, ["./preview/index.html?job=job-1&format=3dtiles", false, false, true]);
  });

  test("a single successful run shows the result card with its save button", async () => {
    const opened = await workbench.reset({
      submit_conversion: readyJob("job-1", { size_bytes: 10240, tile_count: 7 }),
    });
    await placeSources(opened, threeObjs.slice(0, 1));
    await runTarget(opened);
    const view = await pageView(opened.page);
    assert.match(view.panel, /转换结果\n✓ 转换成功\n10\.0 KB · 7 个瓦片\n耗时 3s/);
    assert.deepEqual(view.buttons.slice(1),
      ["重新加载 Cesium 预览", "在新窗口打开", "📚 发布到画廊", "保存转换产物到本地"]);
    assert.deepEqual(view.toast, ["ok", "✓ 转换完成"]);
  });

  test("a format that also writes, used as a source with its own file, shows no run waiting for a source", async () => {
    const opened = await workbench.reset();
    const ids = await placeSources(opened, [{ format: "glb", path: "/data/model.glb" }]);
    const panelOf = (id) => opened.page.evaluate((n) => {
      CANVAS.processNodeSelected(GRAPH.getNodeById(n));
      return [document.getElementById("panel").innerText, document.querySelector("#panel .run-button") !== null];
    }, id);
    const [text, runButton] = await panelOf(ids.sources[0]);
    assert.ok(text.includes("▣ model.glb"), text);
    assert.ok(!text.includes("上游缺少文件"), text);
    assert.equal(runButton, false);
    // Without its own file it may yet be a target: its run waits for a source.
    const bare = await opened.page.evaluate(() => addNode("glb", 400, 400).id);
    const [bareText, bareButton] = await panelOf(bare);
    assert.ok(bareText.includes("⚠ 上游缺少文件"), bareText);
    assert.equal(bareButton, true);
  });

  test("a target without sources or with a source lacking its input refuses to run", async () => {
    const opened = await workbench.reset();
    const empty = await opened.page.evaluate(() => {
      CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE);
      const b = document.querySelector("#panel .run-button");
      return [b.textContent, b.disabled];
    });
    assert.deepEqual(empty, ["⚠ 上游缺少文件", true]);
    await placeSources(opened, [{ format: "obj", path: "/data/a.obj" }, { format: "glb" }]);
    const view = await pageView(opened.page);
    assert.match(view.panel, /批量 2 个输入 → Cesium 3D Tiles\n1\. a\.obj 已就绪\n2\. 来源 2 缺少文件/);
    await opened.page.evaluate(() => runConvert(DEFAULT_OUTPUT_NODE));
    assert.deepEqual((await pageView(opened.page)).toast, ["err", "一个或多个上游缺少文件"]);
    assert.equal(opened.bridge.callsOf("submit_conversion").length, 0);
  });
});

// The default target's run button, shown: its text, whether it is disabled, and why (null when nothing is said).
function runButton(page) {
  return page.evaluate(() => {
    CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE);
    const b = document.querySelector("#panel .run-button");
    const why = document.querySelector("#panel .param-problems");
    return [b.textContent, b.disabled, why.hidden ? null : why.innerText];
  });
}

// The shown target's run button and source lines, and which node it shows.
function targetView(page) {
  return page.evaluate(() => {
    const b = document.querySelector("#panel .run-button");
    return {
      shows: document.getElementById("panel").dataset.shows,
      run: b ? [b.textContent, b.disabled] : null,
      sources: [...document.querySelectorAll("#panel .route-line, #panel .source-line")].map((l) => l.textContent),
    };
  });
}

describe("the shown target follows its sources", () => {
  // Each case shows the target's panel first; a later change of its links or
  // of a source's input must reach the panel without another click.
  const ready = { run: ["运行转换", false], sources: ["Wavefront OBJ → Cesium 3D Tiles", "1. a.obj 已就绪"] };
  const missing = { run: ["⚠ 上游缺少文件", true], sources: ["Wavefront OBJ → Cesium 3D Tiles", "1. 来源 1 缺少文件"] };
  const unlinked = { run: ["⚠ 上游缺少文件", true], sources: [] };
  // Before the target is shown, a source is added, linked or not, with its
  // input chosen through the file dialog or not.
  const cases = [
    {
      name: "a link from a source that has its input",
      linked: false, input: true, before: unlinked,
      change: () => window.__source.connect(0, DEFAULT_OUTPUT_NODE, 0),
      after: ready,
    },
    {
      name: "the input arriving at a linked source from a script",
      linked: true, input: false, before: missing,
      change: () => {
        window.__source.fileId = "/data/a.obj";
        window.__source.fileName = "a.obj";
      },
      after: ready,
    },
    {
      name: "the input arriving at a linked source through the file dialog",
      linked: true, input: false, before: missing,
      change: () => window.triggerUpload(window.__source),
      after: ready,
    },
    {
      name: "the link removed",
      linked: true, input: true, before: ready,
      change: () => DEFAULT_OUTPUT_NODE.disconnectInput(0),
      after: unlinked,
    },
  ];
  for (const { name, linked, input, before, change, after } of cases) {
    test(name, async () => {
      const opened = await workbench.reset({ pick_input_path: "/data/a.obj" });
      await opened.page.evaluate(async (setUp) => {
        window.__source = addNode("obj", 120, 80);
        if (setUp.linked) window.__source.connect(0, DEFAULT_OUTPUT_NODE, 0);
        if (setUp.input) await window.triggerUpload(window.__source);
      }, { linked, input });
      await opened.bridge.settle();
      const shows = await opened.page.evaluate(() => {
        CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE);
        return "node:" + DEFAULT_OUTPUT_NODE.id;
      });
      assert.deepEqual(await targetView(opened.page), { shows, ...before }, "before");
      await opened.page.evaluate(change);
      await opened.bridge.settle();
      assert.deepEqual(await targetView(opened.page), { shows, ...after }, "after");
    });
  }

  test("a field being typed in is not rebuilt when a link or an input arrives; the run state follows", async () => {
    const opened = await workbench.reset();
    const { page } = opened;
    await page.evaluate(() => {
      window.__source = addNode("obj", 120, 80);
      DEFAULT_OUTPUT_NODE.params.anchor_lat = 39.9;
      CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE);
    });
    const field = '#panel [data-param="anchor_lon"]';
    await page.locator(field).pressSequentially("116");
    await page.evaluate((f) => { document.querySelector(f).__typedIn = true; }, field);
    const typing = () => page.evaluate((f) => {
      const input = document.querySelector(f);
      return [input.__typedIn === true, input.value, document.activeElement === input];
    }, field);
    await page.evaluate(() => window.__source.connect(0, DEFAULT_OUTPUT_NODE, 0));
    assert.deepEqual(await typing(), [true, "116", true]);
    assert.deepEqual((await targetView(page)).run, ["⚠ 上游缺少文件", true]);
    await page.evaluate(() => {
      window.__source.fileId = "/data/a.obj";
      window.__source.fileName = "a.obj";
    });
    assert.deepEqual(await typing(), [true, "116", true]);
    const view = await targetView(page);
    assert.deepEqual([view.run, view.sources], [ready.run, ready.sources]);
    // The typing goes on into the node's parameters.
    await page.locator(field).pressSequentially(".5");
    assert.equal(await page.evaluate(() => DEFAULT_OUTPUT_NODE.params.anchor_lon), 116.5);
  });
});

describe("the parameters a run sends", () => {
  test("target over source, a cleared number sends null, untouched fields send nothing, check boxes their state", async () => {
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1") });
    const ids = await placeSources(opened, [{ format: "las", path: "/data/cloud.las" }]);
    const { page } = opened;
    // The source's form.
    await page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), ids.sources[0]);
    await page.fill('#panel [data-param="src_epsg"]', "4326");
    await page.fill('#panel [data-param="src_epsg"]', "");
    await page.fill('#panel [data-param="max_level"]', "9");
    // The target's form, and a value of the same key on the target.
    await page.evaluate(() => {
      DEFAULT_OUTPUT_NODE.params.max_level = 3;
      CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE);
    });
    const shown = await page.evaluate(() => [...document.querySelectorAll("#panel [data-param]")]
      .map((f) => [f.dataset.param, f.type === "checkbox" ? f.checked : f.value, f.placeholder || ""]));
    assert.deepEqual(shown, [
      ["anchor_lon", "", "（自动）"], ["anchor_lat", "", "（自动）"], ["anchor_alt", "0", "（自动）"], ["use_draco", false, ""],
    ]);
    await page.fill('#panel [data-param="anchor_lon"]', "114.25");
    await page.fill('#panel [data-param="anchor_lat"]', "22.5");
    await page.check('#panel [data-param="use_draco"]');
    await runTarget(opened);
    // The reserved keys travel too: the target's output location, cleared when its sources changed.
    assert.deepEqual(opened.bridge.callsOf("submit_conversion")[0].args.request.params, {
      __server_path: "/data/cloud.las",
      __output_path: null,
      src_epsg: null,
      max_level: 3,
      anchor_lon: 114.25,
      anchor_lat: 22.5,
      use_draco: true,
    });
  });

  test("a whole-number field refuses 1e3 and 2.5 visibly and keeps its last whole number", async () => {
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1") });
    const ids = await placeSources(opened, [{ format: "las", path: "/data/cloud.las" }]);
    const { page } = opened;
    await page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), ids.sources[0]);
    const field = '#panel [data-param="max_level"]';
    const state = () => page.evaluate((sel) => {
      const f = document.querySelector(sel);
      const refusal = f.parentElement.querySelector(".param-refusal");
      return [f.classList.contains("invalid"), refusal.hidden ? null : refusal.textContent,
        GRAPH.getNodeById(SELECTED_NODE.id).params.max_level];
    }, field);
    await page.fill(field, "7");
    assert.deepEqual(await state(), [false, null, 7]);
    for (const text of ["1e3", "2.5"]) {
      await page.fill(field, text);
      assert.deepEqual(await state(), [true, "请输入整数", 7], text);
    }
    await page.fill(field, "12");
    assert.deepEqual(await state(), [false, null, 12]);
  });

  test("a field in error, typed key by key or below its minimum, holds back the run and says why", async () => {
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1") });
    const ids = await placeSources(opened, [{ format: "las", path: "/data/cloud.las" }]);
    const { page } = opened;
    const selectSource = () => page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), ids.sources[0]);
    const refusal = (key) => page.evaluate((k) => {
      const f = document.querySelector(`#panel [data-param="${k}"]`);
      const r = f.parentElement.querySelector(".param-refusal");
      return [f.value, f.classList.contains("invalid"), r.hidden ? null : r.textContent];
    }, key);
    const cases = [
      // Key by key: "1" is accepted on the way, "1.5" is not.
      ["max_level", "1.5", "请输入整数", "八叉树最大深度：请输入整数"],
      ["max_points_per_tile", "999", "不能小于 1000", "单节点最大点数：不能小于 1000"],
      ["max_level", "21", "不能大于 20", "八叉树最大深度：不能大于 20"],
    ];
    for (const [key, text, problem, line] of cases) {
      await selectSource();
      const field = `#panel [data-param="${key}"]`;
      await page.fill(field, "");
      await page.locator(field).pressSequentially(text);
      assert.deepEqual(await refusal(key), [text, true, problem], text);
      // The panel shown again keeps what was typed and why it is refused.
      assert.deepEqual(await runButton(page), ["⚠ 参数有误", true, line], text);
      await selectSource();
      assert.deepEqual(await refusal(key), [text, true, problem], text);
      // A run started some other way refuses too.
      await page.evaluate(() => runConvert(DEFAULT_OUTPUT_NODE));
      assert.deepEqual((await pageView(page)).toast, ["err", "参数有误：" + line]);
      assert.equal(opened.bridge.callsOf("submit_conversion").length, 0, text);
      await page.fill(field, "");
      assert.deepEqual(await refusal(key), ["", false, null], text);
    }
    await selectSource();
    await page.fill('#panel [data-param="max_points_per_tile"]', "1000");
    assert.deepEqual(await runButton(page), ["运行转换", false, null]);
    await runTarget(opened);
    assert.equal(opened.bridge.callsOf("submit_conversion")[0].args.request.params.max_points_per_tile, 1000);
  });

  test("either half of the anchor alone holds back the run and names the other", async () => {
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1") });
    await placeSources(opened, [{ format: "las", path: "/data/cloud.las" }]);
    const { page } = opened;
    const cases = [
      ["anchor_lon", "116.39", "锚点经度：须与锚点纬度同时填写"],
      ["anchor_lat", "39.9", "锚点纬度：须与锚点经度同时填写"],
    ];
    for (const [key, text, line] of cases) {
      const field = `#panel [data-param="${key}"]`;
      await page.evaluate(() => CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE));
      await page.fill(field, text);
      assert.deepEqual(await runButton(page), ["⚠ 参数有误", true, line], key);
      await page.evaluate(() => runConvert(DEFAULT_OUTPUT_NODE));
      assert.equal(opened.bridge.callsOf("submit_conversion").length, 0, key);
      await page.fill(field, "");
    }
    assert.deepEqual(await runButton(page), ["运行转换", false, null]);
  });

  test("enums always send their shown value, typed by their value type", async () => {
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1") });
    const { page } = opened;
    await page.evaluate(() => {
      const terrain = FORMATS.find((f) => f.name === "cesium-terrain");
      // A numeric enum, as a form without a value type declares it.
      terrain.params_schema.write.levels = { type: "enum", label: "层级", default: 2, options: [{ value: 1, label: "一" }, { value: 2, label: "二" }] };
      const target = addNode("cesium-terrain", 600, 100);
      const source = addNode("geotiff", 100, 100);
      source.fileId = "/data/dem.tif";
      source.fileName = "dem.tif";
      source.connect(0, target, 0);
      CANVAS.processNodeSelected(target);
    });
    await page.selectOption('#panel [data-param="levels"]', "1");
    await page.fill('#panel [data-param="max_zoom"]', "12");
    await page.uncheck('#panel [data-param="gzip"]');
    await runTarget(opened);
    const request = opened.bridge.callsOf("submit_conversion")[0].args.request;
    assert.equal(request.format, "geotiff");
    assert.equal(request.to, "cesium-terrain");
    assert.deepEqual(request.params, { terrain_algorithm: "ctb", levels: 1, __output_path: null, max_zoom: 12, gzip: false });
  });

  test("an osgb source sends its typed folder as the server path", async () => {
    const opened = await workbench.reset({ submit_conversion: readyJob("job-1") });
    const ids = await placeSources(opened, [{ format: "osgb" }]);
    const { page } = opened;
    await page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), ids.sources[0]);
    const hint = await page.evaluate(() => document.getElementById("panel").innerText);
    assert.match(hint, /数据集目录（服务器路径）/);
    assert.match(hint, /OSGB 是目录格式（含 metadata\.xml \+ Data\/）。直接填服务器上的绝对路径，例如 \/Users\/\.\.\.\/osgbzongci。/);
    await page.fill('#panel [data-param="__server_path"]', "/srv/osgb/city");
    await page.evaluate(() => CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE));
    await runTarget(opened);
    const request = opened.bridge.callsOf("submit_conversion")[0].args.request;
    assert.equal(request.input, "/srv/osgb/city");
    assert.equal(request.format, "osgb");
  });
});

describe("untrusted texts stay text", () => {
  test("a picked file name, a job's error and a batch name with markup run nothing", async () => {
    const opened = await workbench.reset({
      submit_conversion: sequence(jobRecord("job-1", "failed", { stderr: MARKUP }), readyJob("job-2")),
    });
    const ids = await placeSources(opened, [
      { format: "obj", path: "/data/" + MARKUP + ".obj" },
      { format: "obj", path: "/data/b.obj" },
    ]);
    await opened.page.evaluate((id) => CANVAS.processNodeSelected(GRAPH.getNodeById(id)), ids.sources[0]);
    const zone = await opened.page.evaluate(() => document.querySelector("#panel .file-zone").innerText);
    assert.equal(zone, "▣ " + MARKUP + ".obj\n点击替换文件");
    await opened.page.evaluate(() => CANVAS.processNodeSelected(DEFAULT_OUTPUT_NODE));
    await runTarget(opened);
    const view = await pageView(opened.page);
    assert.ok(view.panel.includes("✗ 1. " + MARKUP + ".obj：引擎报错：" + MARKUP), view.panel);
    assert.ok(view.logs.some(([, t]) => t === "✗ " + MARKUP + ".obj: 引擎报错：" + MARKUP));
    assert.equal(view.images, 0);
    assert.equal(view.injected, null);
  });

  test("a user's display name with markup", async () => {
    const opened = await workbench.reset({
      auth_status: { authenticated: true, display_name: MARKUP, username: "zs", email: "zs@example.com" },
    });
    await opened.page.evaluate(() => loadAuthState());
    const area = await opened.page.evaluate(() => [
      document.getElementById("user-name").textContent, document.getElementById("user-name").title,
      document.getElementById("btn-login").hidden, document.getElementById("user-block").hidden,
    ]);
    assert.deepEqual(area, [MARKUP, MARKUP + " · zs@example.com", true, false]);
    const view = await pageView(opened.page);
    assert.equal(view.images, 0);
    assert.equal(view.injected, null);
  });

  test("the save button passes a path holding quotes and an ampersand exactly", async () => {
    const location = `/tmp/out "q" & r's.glb`;
    const opened = await workbench.reset({
      submit_conversion: readyJob("job-1"),
      auth_status: { authenticated: true, username: "zs" },
      pick_output_path: "/out/final.glb",
      export_artifact: { success: true },
    });
    await placeSources(opened, threeObjs.slice(0, 1));
    await opened.page.evaluate((path) => { DEFAULT_OUTPUT_NODE.params.__output_path = path; }, location);
    await runTarget(opened);
    await opened.page.click("#panel button:text('保存转换产物到本地')");
    await until(() => opened.bridge.callsOf("export_artifact").length === 1, "the export");
    const pick = opened.bridge.callsOf("pick_output_path")[0].args;
    assert.equal(pick.suggestedPath, location);
    assert.equal(pick.to, "3dtiles");
    assert.deepEqual(opened.bridge.callsOf("export_artifact")[0].args.request,
      { job_id: "job-1", destination: "/out/final.glb", overwrite: false });
    assert.equal(await opened.page.evaluate(() => window.__injected === undefined), true);
  });
});

describe("saving from the panel", () => {
  test("the save button stays disabled while its save runs: a second click opens no second dialog", async () => {
    const dialog = deferred();
    const opened = await workbench.reset({
      submit_conversion: readyJob("job-1"),
      auth_status: { authenticated: true, username: "zs" },
      get_job: readyJob("job-1"),
      pick_output_path: () => dialog.promise,
      export_artifact: { success: true },
    });
    await placeSources(opened, threeObjs.slice(0, 1));
    await runTarget(opened);
    const save = opened.page.locator("#panel button:text('保存转换产物到本地')");
    await save.click();
    await until(() => opened.bridge.callsOf("pick_output_path").length === 1, "the dialog");
    assert.equal(await save.isDisabled(), true);
    await save.click({ force: true });
    dialog.resolve("/out/final.glb");
    await until(() => opened.bridge.callsOf("export_artifact").length === 1, "the export");
    await until(async () => !(await save.isDisabled()), "the button back");
    assert.equal(opened.bridge.callsOf("pick_output_path").length, 1);
    assert.equal(opened.bridge.callsOf("export_artifact").length, 1);
  });
});
