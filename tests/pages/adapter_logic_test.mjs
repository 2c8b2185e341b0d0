// The adapter's pure logic under node: catalog, result records, error texts,
// menu translations; the modules the adapter's bundle is built from.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as catalog from "../../ui/adapter/catalog.mjs";
import * as menus from "../../ui/adapter/menus.mjs";
import * as results from "../../ui/adapter/results.mjs";
import * as texts from "../../ui/adapter/texts.mjs";
import * as values from "../../ui/shared/values.mjs";

const adapter = { ...catalog, ...menus, ...results, ...values, texts };

const edgesOf = (catalog) => catalog.edges.map((e) => e.from + ">" + e.to + ":" + e.status);
const manifest = (inputs, outputs, directions) => ({
  formats: { inputs, outputs },
  metadata: { capability_directions: directions },
});
const dir = (source, target, status, extra = {}) => ({ source, target, status, ...extra });

describe("format catalog from the engine's manifest", () => {
  const cases = [
    {
      name: "statuses are trimmed and folded; only implemented, validated and released are offered",
      manifest: manifest(["glb", "obj", "fbx", "gltf"], ["3dtiles"], [
        dir("glb", "3dtiles", " Released "),
        dir("obj", "3dtiles", "planned"),
        dir("fbx", "3dtiles", undefined),
        dir("gltf", "3dtiles", "VALIDATED"),
      ]),
      edges: ["glb>3dtiles:released", "gltf>3dtiles:validated"],
    },
    {
      name: "a higher rank replaces the pair in its first place; a tie keeps the first entry",
      manifest: manifest(["glb", "obj"], ["3dtiles", "udbx"], [
        dir("glb", "3dtiles", "implemented", { id: "first", validation: "v1" }),
        dir("obj", "udbx", "validated", { id: "a", validation: "va" }),
        dir("glb", "3dtiles", "released", { id: "second" }),
        dir("obj", "udbx", "validated", { id: "b", validation: "vb" }),
      ]),
      edges: ["glb>3dtiles:released", "obj>udbx:validated"],
      check(catalog) {
        assert.equal(catalog.edges[0].capability_id, "second");
        assert.equal(catalog.edges[0].validation, null);
        assert.deepEqual([catalog.edges[1].capability_id, catalog.edges[1].validation], ["a", "va"]);
      },
    },
    {
      name: "aliases: .JSON is geojson, gdb is filegdb; leading dots and case go",
      manifest: manifest(["JSON", "..OBJ"], ["3dtiles", "GDB"], [
        dir(".JSON", "3dtiles", "implemented"),
        dir("..obj", "gdb", "implemented"),
      ]),
      edges: ["geojson>3dtiles:implemented", "obj>filegdb:implemented"],
      check(catalog) {
        assert.equal(catalog.edges[0].capability_id, "geojson-to-3dtiles");
      },
    },
    {
      name: "deferred and unknown formats are dropped even when declared",
      manifest: manifest(["glb", "dwg", "stl"], ["dwg", "3dtiles"], [
        dir("glb", "dwg", "released"),
        dir("dwg", "3dtiles", "released"),
        dir("stl", "3dtiles", "released"),
      ]),
      edges: [],
    },
    {
      name: "a direction whose source is not a declared input is dropped",
      manifest: manifest(["obj"], ["3dtiles"], [dir("glb", "3dtiles", "released"), dir("obj", "3dtiles", "released")]),
      edges: ["obj>3dtiles:released"],
    },
    {
      name: "without formats nothing is offered, not even PDF to Word",
      manifest: { metadata: { capability_directions: [dir("pdf", "docx", "released"), dir("glb", "3dtiles", "released")] } },
      edges: [],
    },
    {
      name: "pdf and docx declared without a usable direction: the fixed PDF-to-Word edge comes first",
      manifest: manifest(["glb", "pdf"], ["3dtiles", "docx"], [dir("glb", "3dtiles", "released"), dir("pdf", "docx", "planned")]),
      edges: ["pdf>docx:validated", "glb>3dtiles:released"],
      check(catalog) {
        assert.deepEqual(catalog.edges[0], {
          from: "pdf",
          to: "docx",
          status: "validated",
          via: [],
          cpp_supported: true,
          capability_id: "pdf-to-docx.v1",
          validation: "pdf_docx_native_test",
          engine: "yelt-pdf-docx-cpp",
          stage: "validated",
        });
        assert.deepEqual(Object.keys(catalog.edges[1]), ["from", "to", "status", "via", "cpp_supported", "capability_id", "validation"]);
        const pdf = catalog.formats.find((f) => f.name === "pdf");
        assert.deepEqual(Object.keys(pdf), [
          "name", "display_name", "extensions", "category", "capabilities", "params_schema", "cpp_status", "engine", "stage", "featured",
        ]);
        assert.deepEqual([pdf.cpp_status, pdf.engine, pdf.stage, pdf.featured], ["validated", "yelt-pdf-docx-cpp", "validated", true]);
      },
    },
    {
      name: "the manifest's own implemented PDF-to-Word direction is used and nothing is added",
      manifest: manifest(["pdf"], ["docx"], [dir("pdf", "docx", "implemented", { id: "own" })]),
      edges: ["pdf>docx:implemented"],
      check(catalog) {
        assert.equal(catalog.edges[0].capability_id, "own");
        assert.equal(catalog.edges[0].cpp_supported, true);
        assert.equal(catalog.edges[0].engine, undefined);
      },
    },
    {
      name: "via names are made canonical and names outside the table dropped",
      manifest: manifest(["obj"], ["3dtiles"], [dir("obj", "3dtiles", "released", { via: ["GLB", "stl", ".gltf"] })]),
      edges: ["obj>3dtiles:released"],
      check(catalog) {
        assert.deepEqual(catalog.edges[0].via, ["glb", "gltf"]);
      },
    },
    {
      name: "formats are those used by an edge, in table order, with read and write from the edges",
      manifest: manifest(["udbx", "glb", "kml", "obj"], ["3dtiles", "udbx"], [
        dir("udbx", "3dtiles", "released"),
        dir("glb", "udbx", "released"),
      ]),
      edges: ["udbx>3dtiles:released", "glb>udbx:released"],
      check(catalog) {
        assert.deepEqual(catalog.formats.map((f) => f.name), ["glb", "udbx", "3dtiles"]);
        assert.deepEqual(catalog.formats[1].capabilities, ["read", "write"]);
        assert.deepEqual(catalog.formats[1].params_schema.write.dataset_name.default, "GeoModel");
        assert.equal(catalog.formats[0].cpp_status, "supported");
        assert.deepEqual(Object.keys(catalog), ["capability_source", "capability_mode", "limited", "formats", "edges"]);
        assert.deepEqual([catalog.capability_source, catalog.capability_mode, catalog.limited], [
          "manifest", "native-manifest-directions", false,
        ]);
      },
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const catalog = adapter.catalogFromManifest(c.manifest);
      assert.deepEqual(edgesOf(catalog), c.edges);
      if (c.check) c.check(catalog);
    });
  }

  test("malformed manifests give an empty catalog and never throw", () => {
    const malformed = [
      null, undefined, 5, "glb", [], { formats: 5 }, { formats: { inputs: "glb", outputs: null } },
      { formats: { inputs: ["glb"], outputs: ["3dtiles"] }, metadata: { capability_directions: { 0: {} } } },
      { formats: { inputs: ["glb"], outputs: ["3dtiles"] }, metadata: 7 },
      manifest(["glb", 7, null, {}], ["3dtiles"], [null, 3, "glb", [], { source: {}, target: [], status: 1 }, { status: "released" }]),
    ];
    for (const m of malformed) {
      const catalog = adapter.catalogFromManifest(m);
      assert.deepEqual([catalog.formats, catalog.edges], [[], []], JSON.stringify(m));
    }
  });
});

test("the browser catalog: 36 fixed static edges, limited, never cpp-supported", () => {
  const catalog = adapter.browserDiagnosticCatalog();
  assert.equal(catalog.edges.length, 36);
  assert.deepEqual([catalog.capability_source, catalog.capability_mode, catalog.limited], [
    "static-browser-fallback", "diagnostic-only", true,
  ]);
  assert.ok(catalog.capability_notice.startsWith("浏览器诊断使用静态受限能力；桌面端以 "));
  assert.deepEqual(Object.keys(catalog), ["capability_source", "capability_mode", "limited", "capability_notice", "formats", "edges"]);
  assert.deepEqual(catalog.edges[0], {
    from: "pdf", to: "docx", status: "static", via: [], cpp_supported: false, capability_id: "browser.pdf-to-docx", validation: null,
  });
  assert.deepEqual(edgesOf(catalog).slice(1, 3), ["glb>3dtiles:static", "glb>udbx:static"]);
  for (const edge of catalog.edges) {
    assert.equal(edge.cpp_supported, false);
    assert.equal(edge.validation, null);
    assert.ok(edge.capability_id.startsWith("browser."), edge.capability_id);
  }
  const udbx = catalog.formats.find((f) => f.name === "udbx");
  assert.deepEqual([udbx.capabilities, udbx.cpp_status], [["read", "write"], "static"]);
  assert.equal(catalog.formats.find((f) => f.name === "geotiff"), undefined);
});

test("canonical names fold only json and gdb", () => {
  const table = [
    ["..GLB", "glb"], [" Json ", "geojson"], ["GDB", "filegdb"], ["gltf", "gltf"], ["osg", "osg"],
    ["OSGB", "osgb"], [null, ""], [undefined, ""], [" . ", ""], [".", ""],
  ];
  for (const [input, expected] of table) assert.equal(adapter.canonicalFormat(input), expected, String(input));
  assert.deepEqual(["3DTiles", ".glb", "gltf", "obj", "osgb"].map(adapter.previewSupported), [true, true, true, false, false]);
  assert.deepEqual(adapter.directoryInputs, ["osgb", "filegdb"]);
});

describe("result records", () => {
  const job = (stdout, extra = {}) => ({ job_id: "job-7", status: "ready", stdout, started_at: 100, finished_at: 112, ...extra });
  const glb = { file_id: "/data/city.obj", src_format: "obj", dst_format: "glb" };

  test("a glb result: preview address, size from a text of digits, keys in order", () => {
    const result = adapter.buildConvertResult(job(JSON.stringify({ size_bytes: "2048" })), glb);
    assert.deepEqual(Object.keys(result), [
      "job_id", "success", "elapsed_seconds", "artifact_id", "preview_url", "size_bytes", "layer_count", "tile_count", "extra",
    ]);
    assert.deepEqual(result, {
      job_id: "job-7",
      success: true,
      elapsed_seconds: 12,
      artifact_id: "artifact-job-7",
      preview_url: "./preview/index.html?job=job-7&format=glb",
      size_bytes: 2048,
      layer_count: 0,
      tile_count: 0,
      extra: { size_bytes: "2048" },
    });
    assert.equal(adapter.invalidResult(result, glb), null);
  });

  test("tile count: tile_count, then tiles, then metrics.tile_count", () => {
    const table = [
      [{ tiles: 12 }, 12],
      [{ tile_count: 0, tiles: 0, metrics: { tile_count: 5 } }, 5],
      [{ tile_count: "9", tiles: 3 }, 9],
      [{}, 0],
    ];
    for (const [record, tiles] of table) {
      const r = adapter.buildConvertResult(job(JSON.stringify(record)), glb);
      assert.deepEqual([r.tile_count, r.layer_count], [tiles, tiles], JSON.stringify(record));
    }
  });

  test("layer count: the engine's own (a vector result's), else the tile count", () => {
    const kml = { file_id: "/d/roads.shp", src_format: "shp", dst_format: "kml" };
    const table = [
      [{ feature_count: 1, layer_count: 1, tile_count: 0 }, 1, 0],
      [{ feature_count: 0, layer_count: 0, tile_count: 4 }, 0, 4],
      [{ layer_count: "2", tile_count: 3 }, 3, 3],
    ];
    for (const [record, layers, tiles] of table) {
      const r = adapter.buildConvertResult(job(JSON.stringify(record)), kml);
      assert.deepEqual([r.layer_count, r.tile_count], [layers, tiles], JSON.stringify(record));
    }
  });

  test("why a job did not end ready: the engine's reason, its last error line, the job's message", () => {
    const failed = (fields) => ({ job_id: "job-8", status: "failed", stdout: "", stderr: "", message: "conversion failed", ...fields });
    const reason = "input notes.txt does not have an extension of format obj (it has .txt)";
    const words = "输入 notes.txt 不是 obj 格式的文件（扩展名为 .txt）";
    const table = [
      [{ stdout: JSON.stringify({ success: false, error: reason }), stderr: "yelt-cli: other\n" }, words],
      [{ stderr: "warning: x\nyelt-cli: " + reason + "\n" }, words],
      [{ stderr: "yelt-cli: something new\n" }, "引擎报错：something new"],
      [{}, "转换失败"],
      [{ status: "interrupted", message: "interrupted by host restart" }, "程序重启，任务已中断"],
      [{ status: "cancelled", message: "" }, "任务状态: cancelled"],
    ];
    for (const [fields, expected] of table) assert.equal(adapter.jobFailureReason(failed(fields)), expected, JSON.stringify(fields));
  });

  test("the result check refuses empty products and 3D Tiles without tiles, telling the user to look at the history", () => {
    const tiles = { file_id: "/d/a.obj", src_format: "obj", dst_format: "3dtiles" };
    const table = [
      [JSON.stringify({ size_bytes: 10, tile_count: 0, tiles: 0 }), tiles, true],
      [JSON.stringify({ size_bytes: 10, tiles: 2 }), tiles, false],
      [JSON.stringify({ size_bytes: 0 }), glb, true],
      [JSON.stringify({ size_bytes: "many" }), glb, true],
      ["not json", glb, true],
      [JSON.stringify({ size_bytes: 10, tile_count: 0 }), { ...tiles, dst_format: "3DTILES" }, false],
    ];
    for (const [stdout, payload, refused] of table) {
      const result = adapter.buildConvertResult(job(stdout), payload);
      assert.equal(adapter.invalidResult(result, payload) !== null, refused, stdout);
    }
    const text = adapter.texts.INVALID_PRODUCT_TEXT;
    assert.ok(text.includes("未发布有效转换产物") && text.includes("任务历史"), text);
    assert.ok(!text.includes("已标记为失败"), text);
  });

  test("PDF to Word: pages and download name; a source in upper case gets no document fields", () => {
    const payload = { file_id: "C:\\docs\\report.final.pdf", src_format: "pdf", dst_format: "docx" };
    const result = adapter.buildConvertResult(job(JSON.stringify({ size_bytes: 5, pages: 3 })), payload);
    assert.deepEqual(
      [result.engine, result.document_pages, result.download_name, result.preview_url],
      ["yelt-pdf-docx-cpp", 3, "report.final.docx", null],
    );
    assert.deepEqual(Object.keys(result).slice(-4), ["engine", "document_pages", "download_name", "extra"]);
    const named = adapter.buildConvertResult(
      job(JSON.stringify({ size_bytes: 5, document_pages: "4", source_pages: 9, download_name: "x.docx" })), payload);
    assert.deepEqual([named.document_pages, named.download_name], [4, "x.docx"]);
    const upper = adapter.buildConvertResult(job(JSON.stringify({ pages: 3 })), { ...payload, src_format: "PDF" });
    assert.equal(upper.engine, undefined);
    assert.equal(upper.document_pages, undefined);
  });

  test("elapsed seconds: never negative, 0 without both times; an unreadable record is empty", () => {
    assert.equal(adapter.buildConvertResult(job("", { started_at: null }), glb).elapsed_seconds, 0);
    assert.equal(adapter.buildConvertResult(job("", { started_at: 120 }), glb).elapsed_seconds, 0);
    assert.deepEqual(adapter.buildConvertResult(job("[1,2]"), glb).extra, {});
    assert.deepEqual(adapter.buildConvertResult(job("{bad"), glb).extra, {});
  });

  test("names: leaves and names without extension", () => {
    const table = [
      ["/a/b/model.final.glb", "model.final.glb", "model.final"],
      ["C:\\x\\y.tar.gz", "y.tar.gz", "y.tar"],
      [".hidden", ".hidden", "input"],
      ["/a/dir/", "", "input"],
      ["plain", "plain", "plain"],
    ];
    for (const [p, leaf, stem] of table) {
      assert.equal(adapter.leafName(p), leaf, p);
      assert.equal(adapter.basenameWithoutExtension(p), stem, p);
    }
    assert.equal(adapter.basenameWithoutExtension(undefined), "input");
  });
});

test("error texts: refusals as they came, page exceptions as kind and message", () => {
  assert.equal(adapter.errorText("AUTH_REQUIRED: 请先登录后再保存到本地"), "AUTH_REQUIRED: 请先登录后再保存到本地");
  assert.equal(adapter.errorText(new Error(adapter.texts.BROWSER_PREVIEW_TEXT)), "Error: " + adapter.texts.BROWSER_PREVIEW_TEXT);
  let syntax;
  try {
    JSON.parse("{");
  } catch (e) {
    syntax = e;
  }
  assert.ok(adapter.errorText(syntax).startsWith("SyntaxError: "));
  assert.ok(adapter.texts.BROWSER_PREVIEW_TEXT.startsWith("当前为浏览器预览；请在 "));
  assert.ok(adapter.texts.BROWSER_PREVIEW_TEXT.endsWith(" 桌面应用中执行本地转换"));
  assert.ok(adapter.texts.ENGINE_UNAVAILABLE_TEXT.endsWith("引擎不可用"));
  assert.equal(adapter.progressLine({ progress: 42.5, message: "", status: "running" }), "43% 转换中");
  assert.equal(adapter.progressLine({ progress: null, message: "读取中", status: "running" }), "0% 读取中");
  assert.equal(adapter.progressLine({ progress: 5, message: "reading mesh", status: "running" }), "5% 读取网格");
});

describe("menu translations", () => {
  test("the table has 62 rows; en-US differs from the key only where listed", () => {
    assert.equal(adapter.contextMenuMessages.length, 62);
    const differing = adapter.contextMenuMessages.filter((r) => r["en-US"] !== r.key).map((r) => r.key);
    assert.equal(differing.length, 21);
    assert.deepEqual(adapter.contextMenuMessages[0], { key: "Add Node", "zh-CN": "添加节点", "en-US": "Add Node" });
  });

  test("items by key or translation; shared translations answer with the earlier row", () => {
    const table = [
      ["Clone Node", "zh-CN", "克隆节点"],
      ["Clone Node", "en-US", "Clone Node"],
      ["克隆节点", "en-US", "Clone Node"],
      ["删除", "en-US", "Remove"],
      ["颜色", "en-US", "Colors"],
      ["标题", "en-US", "Title"],
      ["title", "en-US", "Title"],
      ["round", "en-US", "Rounded"],
      ["Rounded", "zh-CN", "圆角"],
      ["pale_blue", "en-US", "Pale Blue"],
      ["Unknown thing", "zh-CN", "Unknown thing"],
      ["<span class='property_name'>Title</span><span class='property_value'>a</span>", "zh-CN",
        "<span class='property_name'>标题</span><span class='property_value'>a</span>"],
      ["<span class='property_name'>speed</span><span class='property_value'>red</span>", "zh-CN",
        "<span class='property_name'>speed</span><span class='property_value'>红色</span>"],
      ["<span>pale_blue</span>", "en-US", "<span>Pale Blue</span>"],
      ["<span>pale_blue</span> x", "en-US", "<span>pale_blue</span> x"],
    ];
    for (const [text, locale, expected] of table) {
      assert.equal(adapter.translateContextMenuText(text, locale), expected, text + " / " + locale);
    }
  });

  test("titles: format and pipeline nodes, slot types, otherwise as items", () => {
    const table = [
      ["format/glb", "zh-CN", "格式节点"],
      ["FORMAT/obj", "en-US", "Format Node"],
      ["Pipeline/Publish", "zh-CN", "管线节点"],
      ["pipeline/x", "en-US", "Pipeline Node"],
      ["mesh", "zh-CN", "网格"],
      ["boolean", "en-US", "Boolean"],
      ["number", "zh-CN", "数值"],
      ["Group", "zh-CN", "分组"],
      ["basic/const", "zh-CN", "basic/const"],
    ];
    for (const [title, locale, expected] of table) {
      assert.equal(adapter.translateContextMenuTitle(title, locale), expected, title + " / " + locale);
    }
  });

  test("the locale is en-US only for values beginning with en", () => {
    const table = [["en-GB", "en-US"], [" EN ", "en-US"], ["english", "en-US"], ["zh-CN", "zh-CN"], ["fr", "zh-CN"], [null, "zh-CN"], ["", "zh-CN"]];
    for (const [value, locale] of table) assert.equal(adapter.normalizeLocale(value), locale, String(value));
  });
});
