// The workbench page's rules without a document: parameter values, the
// conversion request of a source, run outcomes, result texts and the drag-bar
// bounds.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as logic from "../../ui/workbench/page-logic.mjs";

describe("parameter values written by the panel's fields", () => {
  const cases = [
    [{ type: "int" }, "12", 12],
    [{ type: "int" }, "-3", -3],
    // Not a whole number as typed: refused, never cut to one.
    [{ type: "int" }, "12.9", undefined],
    [{ type: "int" }, "1e3", undefined],
    [{ type: "int" }, "", null],
    [{ type: "float" }, "0.25", 0.25],
    [{ type: "float" }, "-114", -114],
    [{ type: "float" }, "", null],
    [{ type: "string" }, "GeoModel", "GeoModel"],
    [{ type: "string" }, "", ""],
    [{ type: "enum", value_type: "string" }, "vcg", "vcg"],
    [{ type: "enum", value_type: "string" }, "7", "7"],
    // An enum without a value type reads as int.
    [{ type: "enum" }, "7", 7],
    [{ type: "enum", value_type: "float" }, "0.5", 0.5],
  ];
  for (const [entry, text, expected] of cases) {
    test(`${JSON.stringify(entry)} from ${JSON.stringify(text)}`, () => {
      assert.deepEqual(logic.fieldValue(entry, text), expected);
    });
  }
});

describe("the form a node shows", () => {
  const format = { params_schema: { read: { a: {} }, write: { b: {} } } };
  test("a target shows its write form, a source its read form", () => {
    assert.deepEqual(logic.paramForm(format, true, true), { b: {} });
    assert.deepEqual(logic.paramForm(format, true, false), { a: {} });
    assert.equal(logic.paramForm({ params_schema: { read: { a: {} } } }, false, true), null);
    assert.deepEqual(logic.paramForm({ params_schema: { read: { a: {} } } }, true, true), { a: {} });
    assert.equal(logic.paramForm({ params_schema: {} }, true, true), null);
  });
});

describe("the conversion request of one source", () => {
  const target = { format: { name: "3dtiles" }, params: { max_level: 3, anchor_lon: null } };
  test("a file source sends its chosen input; target parameters win", () => {
    const source = { format: { name: "las" }, fileId: "/d/a.las", fileName: "a.las", params: { max_level: 9, src_epsg: 4326 } };
    assert.deepEqual(logic.convertPayload(source, target), {
      file_id: "/d/a.las",
      server_path: null,
      src_format: "las",
      dst_format: "3dtiles",
      params: { max_level: 3, src_epsg: 4326, anchor_lon: null },
    });
    assert.equal(logic.inputNodeReady(source), true);
    assert.equal(logic.runName(source), "a.las");
  });
  test("an osgb source sends its folder path as server_path", () => {
    const source = { format: { name: "osgb" }, fileId: null, params: { __server_path: "/srv/osgb/city" } };
    const payload = logic.convertPayload(source, { format: { name: "3dtiles" } });
    assert.equal(payload.file_id, null);
    assert.equal(payload.server_path, "/srv/osgb/city");
    assert.equal(logic.runName(source), "city");
    assert.equal(logic.inputNodeReady(source), true);
    assert.equal(logic.inputNodeReady({ format: { name: "osgb" }, fileId: "/x", params: {} }), false);
    assert.equal(logic.inputNodeReady({ format: { name: "glb" }, params: { __server_path: "/x" } }), false);
  });
  test("the label of a source in the target's panel", () => {
    assert.equal(logic.sourceLabel({ fileName: "a.glb", params: {} }, 1), "a.glb");
    assert.equal(logic.sourceLabel({ params: { __server_path: "/srv/x" } }, 2), "/srv/x");
    assert.equal(logic.sourceLabel({ params: {} }, 3), "来源 3");
  });
});

describe("a finished run's outcome", () => {
  const cases = [
    [1, 1, { level: "ok", toast: "✓ 转换完成", error: null }],
    [1, 0, { level: "err", toast: "转换失败", error: "1 个任务失败" }],
    [3, 3, { level: "ok", toast: "✓ 批量转换完成 3/3", error: null }],
    [3, 2, { level: "err", toast: "批量完成 2/3", error: "1 个任务失败" }],
    [2, 0, { level: "err", toast: "批量完成 0/2", error: "2 个任务失败" }],
    [1, 0, { level: "info", toast: "转换已取消", error: null }, 1],
    [3, 1, { level: "err", toast: "批量完成 1/3", error: "1 个任务失败" }, 1],
    [3, 1, { level: "info", toast: "批量完成 1/3 · 2 个已取消", error: null }, 2],
  ];
  for (const [count, successes, expected, cancelled = 0] of cases) {
    test(`${successes} of ${count}, ${cancelled} cancelled`, () =>
      assert.deepEqual(logic.runOutcome(count, successes, cancelled), expected));
  }
  test("the answer's detail, else 转换失败", () => {
    assert.equal(logic.detailText({ detail: "引擎失败" }), "引擎失败");
    assert.equal(logic.detailText({}), "转换失败");
    assert.equal(logic.detailText({ detail: "" }), "转换失败");
    assert.equal(logic.detailText({ detail: [{ msg: "x" }] }), '[{"msg":"x"}]');
  });
});

describe("why a number field is refused", () => {
  const points = { type: "int", min: 1000, max: 5000000 };
  const cases = [
    [points, "50000", false, null],
    [points, "", false, null],
    [points, "1", false, "不能小于 1000"],
    [points, "5000001", false, "不能大于 5000000"],
    [points, "1.5", false, "请输入整数"],
    [points, "", true, "请输入整数"],
    [{ type: "float", min: 0 }, "-0.5", false, "不能小于 0"],
    [{ type: "float" }, "", true, "请输入数字"],
    [{ type: "float" }, "2.5", false, null],
    [{ type: "string" }, "x", false, null],
  ];
  for (const [entry, text, badInput, problem] of cases) {
    test(`${JSON.stringify(entry)} from ${JSON.stringify(text)}${badInput ? " (unreadable)" : ""}`, () => {
      assert.equal(logic.fieldProblem(entry, text, badInput), problem);
    });
  }
  test("the problems of a run's nodes, as lines", () => {
    const nodes = [{ paramErrors: { a: { label: "层级", problem: "请输入整数", text: "1.5" } } }, { params: {} }, null];
    assert.deepEqual(logic.paramProblems(nodes), ["层级：请输入整数"]);
  });
  test("a pair given half holds the run back; given whole, or not at all, it does not", () => {
    const format = { capabilities: ["write"], params_schema: { write: {
      anchor_lon: { type: "float", label: "锚点经度", together: "anchor_lat" },
      anchor_lat: { type: "float", label: "锚点纬度", together: "anchor_lon" },
      anchor_alt: { type: "float", label: "锚点高程 (m)" } } } };
    const cases = [
      [{ anchor_lon: 116.39 }, {}, ["锚点经度：须与锚点纬度同时填写"]],
      [{ anchor_lon: null, anchor_lat: 0 }, {}, ["锚点纬度：须与锚点经度同时填写"]],
      [{ anchor_lon: 116.39, anchor_lat: 39.9 }, {}, []],
      [{ anchor_lon: null, anchor_lat: null, anchor_alt: 50 }, {}, []],
      // A half in error says its own problem only.
      [{ anchor_lon: 116.39 }, { anchor_lat: { label: "锚点纬度", problem: "请输入数字", text: "e" } }, ["锚点纬度：请输入数字"]],
    ];
    for (const [params, paramErrors, lines] of cases) {
      assert.deepEqual(logic.paramProblems([{ format, params, paramErrors }]), lines, JSON.stringify(params));
    }
  });
});

describe("result texts", () => {
  test("a 3D result and a document result", () => {
    const tiles = { size_bytes: 2048, tile_count: 12, layer_count: 12, elapsed_seconds: 3 };
    assert.deepEqual(logic.resultDetailLines(tiles, "3dtiles"), ["2.0 KB · 12 个瓦片", "耗时 3s"]);
    assert.equal(logic.runLogLine("a.obj", tiles, "3dtiles"), "✓ a.obj 完成 (3s, 12 个瓦片)");
    const word = { engine: "yelt-pdf-docx-cpp", document_pages: 4, size_bytes: 1536, elapsed_seconds: 2 };
    assert.deepEqual(logic.resultDetailLines(word, "docx"), ["4 页 · 1.5 KB", "耗时 2s · 可下载编辑"]);
    assert.equal(logic.runLogLine("r.pdf", word, "docx"), "✓ r.pdf 完成 (2s, 4 页 Word 文档)");
    assert.equal(logic.runLogLine("x", {}, "3dtiles"), "✓ x 完成 (<1s, 0 个瓦片)");
  });
  test("a card's warning is cut by characters, never inside one", () => {
    const lead = "引擎提示";
    const rare = "𠀀";  // CJK Extension B: two UTF-16 units
    const cases = [
      [lead + rare.repeat(156), lead + rare.repeat(156)],  // 160 characters stay whole
      [lead + rare.repeat(157), lead + rare.repeat(155) + "…"],
      ["a".repeat(161), "a".repeat(159) + "…"],
    ];
    for (const [text, shown] of cases) assert.equal(logic.cardWarning(text), shown, text.length + " units");
  });
  test("batch lines", () => {
    const entries = [
      { success: true, input_name: "a.obj" },
      { success: false, input_name: "b.obj", error: "坏文件" },
      { success: false, input_name: "", error: "" },
    ];
    assert.equal(logic.batchSummaryLine(entries), "! 1/3 个任务完成");
    assert.equal(logic.batchSummaryLine(entries.slice(0, 1)), "✓ 1/1 个任务完成");
    // Counted against the whole batch: while it runs, what has ended; after, what succeeded.
    const cases = [
      [entries.slice(0, 1), 2, true, "… 1/2 个任务已结束，其余进行中"],
      [entries.slice(0, 2), 3, true, "… 2/3 个任务已结束，其余进行中"],
      [entries.slice(0, 1), 2, false, "! 1/2 个任务完成"],
      [[entries[0], entries[0]], 2, false, "✓ 2/2 个任务完成"],
    ];
    for (const [ended, total, running, line] of cases) assert.equal(logic.batchSummaryLine(ended, total, running), line);
    assert.deepEqual(entries.map((e, i) => logic.batchEntryLine(e, i + 1)), ["✓ 1. a.obj：完成", "✗ 2. b.obj：坏文件", "✗ 3. 输入：失败"]);
  });
});

describe("sign-in names", () => {
  test("display name, else user name; e-mail in the tooltip", () => {
    assert.equal(logic.userName({ display_name: "张三", username: "zs" }), "张三");
    assert.equal(logic.userName({ display_name: null, username: "zs" }), "zs");
    assert.equal(logic.userTooltip({ username: "zs", email: "zs@example.com" }), "zs · zs@example.com");
    assert.equal(logic.userTooltip({ username: "zs", email: null }), "zs");
    assert.equal(logic.isSignedIn({ anonymous: false }), true);
    assert.equal(logic.isSignedIn({ anonymous: true }), false);
    assert.equal(logic.isSignedIn(null), false);
    assert.equal(logic.signInSwitchedOff(null), true);
    assert.equal(logic.signInSwitchedOff({ enabled: false }), true);
    assert.equal(logic.signInSwitchedOff({ enabled: true }), false);
  });
});

describe("drag-bar bounds", () => {
  const cases = [
    ["library", () => logic.libraryWidthAt(179), null],
    ["library", () => logic.libraryWidthAt(180), 180],
    ["library", () => logic.libraryWidthAt(450), 450],
    ["library", () => logic.libraryWidthAt(451), null],
    ["panel", () => logic.panelWidthAt(1280, 1280 - 520), null],
    ["panel", () => logic.panelWidthAt(1280, 1280 - 500), 500],
    ["panel", () => logic.panelWidthAt(1280, 1280 - 260), 260],
    ["panel", () => logic.panelWidthAt(1280, 1280 - 259), null],
    ["preview", () => logic.previewHeightAt(800, 701, 600), null],
    ["preview", () => logic.previewHeightAt(800, 700, 600), 100],
    ["preview", () => logic.previewHeightAt(800, 320, 600), 480],
    ["preview", () => logic.previewHeightAt(800, 319, 600), null],
  ];
  cases.forEach(([bar, probe, expected], i) => {
    test(`${bar} #${i}`, () => assert.equal(probe(), expected));
  });
});
