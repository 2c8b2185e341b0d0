// The engine's and the host's English texts in the page's words: warnings
// about a result, progress lines and job states; and what a vector result's
// card and log line count.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { failureReasonWords, progressWords, statusWords, warningWords } from "../../ui/shared/engine-words.mjs";
import * as logic from "../../ui/workbench/page-logic.mjs";

describe("the engine's warnings in the page's words", () => {
  const cases = [
    ["Draco compression is not available; tiles were written uncompressed", "Draco 压缩不可用，瓦片以未压缩形式写出"],
    ["anchor_alt is used only with anchor_lon and anchor_lat; the tile set keeps local coordinates",
      "锚点高度只与锚点经度、纬度一起生效；瓦片集保留本地坐标"],
    ["animations are not carried over", "动画未被转换"],
    ["texture wall.png was not found beside the model; material brick is left untextured",
      "纹理 wall.png 未在模型旁找到；材质 brick 未贴纹理"],
    ["texture n.bmp is neither PNG nor JPEG; material m is left without its normal texture",
      "纹理 n.bmp 既不是 PNG 也不是 JPEG；材质 m 缺少其 normal 纹理"],
    ["texture ../x.png lies outside the input's folder and was not read; material m is left untextured",
      "纹理 ../x.png 位于输入文件夹之外，未读取；材质 m 未贴纹理"],
    ["texture own/x.png is one of this program's own files and was not read; material m is left untextured",
      "纹理 own/x.png 是本程序自己的文件，未读取；材质 m 未贴纹理"],
    ["image 1 (own/a.png) is one of this program's own files and was left out", "图像 1（own/a.png）是本程序自己的文件，已略去"],
    ["cannot read texture a/b.png; material m is left untextured", "无法读取纹理 a/b.png；材质 m 未贴纹理"],
    ["the specular texture s.png of material m has no place in glTF and was left out",
      "材质 m 的 specular 纹理 s.png 在 glTF 中没有对应位置，已略去"],
    ["image 2 (tex/a.png) is missing and was left out", "图像 2（tex/a.png）缺失，已略去"],
    ["image 0 (data:...) is of an unknown image type and was left out", "图像 0（data:...）图像类型未知，已略去"],
    ["../other.mtl lies outside the input's folder and was not read", "../other.mtl 位于输入文件夹之外，未读取"],
    ["own/other.mtl is one of this program's own files and was not read", "own/other.mtl 是本程序自己的文件，未读取"],
    ["layer roads has no coordinate system; its coordinates were taken as WGS 84 longitude and latitude",
      "图层 roads 没有坐标系，其坐标按 WGS 84 经纬度处理"],
    ["layer roads has no coordinate system; its coordinates were written unchanged", "图层 roads 没有坐标系，其坐标原样写出"],
    ["table notes has no geometry and was left out", "表 notes 没有几何，已略去"],
    ["3 layers were merged into one, as GeoJSON holds a single layer", "3 个图层已合并为一个（GeoJSON 只能容纳一个图层）"],
    ["2 of 177 features lost their geometry: it could not be read", "177 个要素中有 2 个的几何无法读取，已丢失"],
    ["4 more warnings not shown", "另有 4 条提示未列出"],
    // A warning of no known form keeps its text behind a Chinese lead; a Chinese one stays.
    ["Field name truncated to 10 characters", "引擎提示：Field name truncated to 10 characters"],
    ["纹理 wall.png 缺失，已略过", "纹理 wall.png 缺失，已略过"],
  ];
  for (const [text, words] of cases) test(text, () => assert.equal(warningWords(text), words));

  test("a result's warnings, of any shape the record holds", () => {
    const result = { extra: { warnings: ["animations are not carried over", { message: "input holds no features" }, "", 7] } };
    assert.deepEqual(logic.resultWarnings(result), ["动画未被转换", "输入中没有要素", "引擎提示：7"]);
    assert.deepEqual(logic.resultWarnings({ extra: {} }), []);
    assert.deepEqual(logic.resultWarnings({}), []);
  });
});

describe("progress lines and job states in the page's words", () => {
  const progress = [
    ["reading mesh", "running", "读取网格"],
    ["writing tiles", "running", "写出瓦片"],
    ["writing tileset.json", "running", "写出 tileset.json"],
    ["reading roads.shp", "running", "读取 roads.shp"],
    ["writing features 200 of 1000", "running", "写出要素 200 / 1000"],
    ["finishing KML", "running", "收尾 KML"],
    ["saving roads.kml", "running", "保存 roads.kml"],
    ["done", "running", "完成"],
    ["conversion complete; artifact ready for preview or export", "ready", "转换完成，产物可预览或保存"],
    ["queued for retry", "queued", "已排队重试"],
    ["interrupted by host restart", "interrupted", "程序重启，任务已中断"],
    // No message: the state; one of no known form stays as it came.
    ["", "queued", "排队中"],
    ["cannot open worker database: disk I/O error", "failed", "cannot open worker database: disk I/O error"],
    ["私有产物已过期（保留期结束），请重新转换", "failed", "私有产物已过期（保留期结束），请重新转换"],
  ];
  for (const [message, status, words] of progress) {
    test(`${JSON.stringify(message)} (${status})`, () => assert.equal(progressWords(message, status), words));
  }

  test("each state of a job", () => {
    const states = { queued: "排队中", running: "转换中", cancelling: "正在取消", cancelled: "已取消", failed: "失败",
      ready: "已完成", succeeded: "已完成", interrupted: "已中断" };
    for (const [status, words] of Object.entries(states)) assert.equal(statusWords(status), words, status);
    assert.equal(statusWords("paused"), "paused");
    assert.equal(statusWords(undefined), "未知状态");
  });
});

describe("a result's card and log line", () => {
  // [what, target format, result, card lines, log summary]; the results as the adapter answers them
  // from the engine's records.
  const cases = [
    ["a KML from a one-layer shapefile: its features and layers", "kml",
      { size_bytes: 51200, tile_count: 0, layer_count: 1, elapsed_seconds: 1,
        extra: { feature_count: 177, layer_count: 1, elapsed_ms: 677, warnings: [] } },
      ["50.0 KB · 177 个要素 · 1 个图层", "耗时 0.7s"], "0.7s, 177 个要素 · 1 个图层"],
    ["a single glb: no tiles, no layers", "glb",
      { size_bytes: 2048, tile_count: 1, layer_count: 1, elapsed_seconds: 0, extra: { tile_count: 1, elapsed_ms: 40 } },
      ["2.0 KB", "耗时 <0.1s"], "<0.1s, 2.0 KB"],
    ["a tile set: its tiles", "3dtiles",
      { size_bytes: 2048, tile_count: 12, layer_count: 12, elapsed_seconds: 13, extra: { tile_count: 12, elapsed_ms: 12600 } },
      ["2.0 KB · 12 个瓦片", "耗时 13s"], "13s, 12 个瓦片"],
    ["a result without the engine's time: whole seconds, never 0", "3dtiles",
      { size_bytes: 1024, tile_count: 2, elapsed_seconds: 0 }, ["1.0 KB · 2 个瓦片", "耗时 <1s"], "<1s, 2 个瓦片"],
    ["a result of several seconds without the engine's time", "glb", { size_bytes: 1024, elapsed_seconds: 3 },
      ["1.0 KB", "耗时 3s"], "3s, 1.0 KB"],
  ];
  for (const [what, to, result, lines, summary] of cases) {
    test(what, () => {
      assert.deepEqual(logic.resultDetailLines(result, to), lines);
      assert.equal(logic.runLogLine("in", result, to), "✓ in 完成 (" + summary + ")");
      // Every word of the card is the page's own.
      assert.doesNotMatch(lines.join(" ") + summary, /tiles|layers/);
    });
  }
});

describe("why a conversion failed, in the page's words", () => {
  const cases = [
    ["input notes.txt does not have an extension of format obj (it has .txt)",
      "输入 notes.txt 不是 obj 格式的文件（扩展名为 .txt）"],
    ["input notes does not have an extension of format obj (it has none)", "输入 notes 不是 obj 格式的文件（没有扩展名）"],
    ["cannot read obj input: the file holds no faces", "无法读取 obj 输入：文件中没有面"],
    ["the file holds no faces", "文件中没有面"],
    ["cannot read obj input: Validation failed: aiScene::mNumMeshes is 0. At least one mesh must be there",
      "无法读取 obj 输入：文件中没有网格"],
    ["cannot read fbx input: Unexpected end of file", "无法读取 fbx 输入：Unexpected end of file"],
    ["input m.obj is not an OBJ file", "输入 m.obj 不是 OBJ 文件"],
    ["input m.glb is not a glb file", "输入 m.glb 不是 glb 文件"],
    ["the obj input holds no triangle mesh (points and lines are not carried over)", "obj 输入中没有三角网格（点和线不会被转换）"],
    ["unsupported conversion: kml -> glb", "不支持的转换：kml → glb"],
    ["input holds no features: roads.shp", "输入中没有要素：roads.shp"],
    ["3D Tiles output contains no tile content", "3D Tiles 产物中没有瓦片内容"],
    ["cannot read states-10m.json as GeoJSON: it is a TopoJSON file, which this program does not read",
      "无法按 GeoJSON 读取 states-10m.json：这是 TopoJSON 文件，本程序不读取 TopoJSON"],
    ["cannot read cut.geojson as GeoJSON: it is not valid JSON (line 3, character 17)",
      "无法按 GeoJSON 读取 cut.geojson：文件不是有效的 JSON（第 3 行第 17 个字符处）"],
    // As a job of the history holds it from an engine of before.
    ["cannot read cut.geojson as GeoJSON: Failed to read GeoJSON data", "无法按 GeoJSON 读取 cut.geojson：文件不是有效的 JSON"],
    // No words known: the engine's text after a lead of the page's; a Chinese text as it came.
    ["the mesh is inside out", "引擎报错：the mesh is inside out"],
    ["坏文件", "坏文件"],
  ];
  for (const [text, words] of cases) {
    test(text, () => assert.equal(failureReasonWords(text), words));
  }
  test("the host's job messages of a failure", () => {
    assert.equal(progressWords("engine reported success without a valid output", "failed"), "引擎报告成功，但没有写出有效的产物");
    assert.equal(progressWords("output validation failed", "failed"), "产物校验失败");
  });
});

// The engine's own sources, and the rows of one of its tables of lines (an example of each kind of line,
// what varies in braces).
const engineDir = path.resolve(import.meta.dirname, "../../engine");
const engineSources = fs
  .readdirSync(engineDir, { recursive: true })
  .filter((name) => /\.(cpp|h)$/.test(name))
  .map((name) => [name, fs.readFileSync(path.join(engineDir, name), "utf8")]);

function tableRows(file) {
  return fs
    .readFileSync(path.join(engineDir, file), "utf8")
    .split("\n")
    .filter((line) => line.trim() !== "" && !line.startsWith("#"))
    .map((marked) => ({
      line: marked.replace(/[{}]/g, ""),
      values: [...marked.matchAll(/\{([^}]*)\}/g)].map((m) => m[1]),
    }));
}

const isProse = (text) => /\s/.test(text) && (text.match(/[A-Za-z]{2,}/g) || []).length >= 2;

// The pieces of prose of the statements `starts` finds: the text literals up to the end of the call it opens
// (when it ends in "(") or of the statement; a constant the statement names (kName) gives its text too.
function proseOf(starts, skipped = new Set()) {
  const texts = [];
  for (const [name, code] of engineSources) {
    for (const m of code.matchAll(starts)) {
      const call = m[0].endsWith("(");
      let depth = call ? 1 : 0;
      let statement = "";
      for (let i = m.index + m[0].length; i < code.length; i += 1) {
        const c = code[i];
        statement += c;
        if (c === '"') {
          let text = "";
          for (i += 1; code[i] !== '"'; i += 1) text += code[i] === "\\" ? code[++i] : code[i];
          if (isProse(text) && !skipped.has(text)) texts.push([name, text]);
        } else if (c === "(") depth += 1;
        else if (c === ")" && --depth === 0 && call) break;
        else if (c === ";" && depth <= 0) break;
      }
      for (const [constant] of statement.matchAll(/\bk[A-Z]\w*/g)) {
        const defined = new RegExp("\\b" + constant + "\\s*=\\s*((?:\"(?:[^\"\\\\]|\\\\.)*\"\\s*)+);").exec(code);
        if (!defined) continue;
        const text = [...defined[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((piece) => piece[1]).join("");
        if (isProse(text)) texts.push([name, text]);
      }
    }
  }
  return texts;
}

// The texts of `found` ([source, text]) that no row of `file` holds, each as "source: text", for the message.
function withoutRow(found, rows) {
  return found.filter(([, text]) => !rows.some((row) => row.line.includes(text))).map(([name, text]) => name + ": " + text);
}

// Words a line may keep: names of formats, keys and fields, as the file or the request spells them.
const KEPT = new Set(
  ("glb glTF gltf JSON OBJ KML KMZ GeoJSON FBX UTF ASCII WGS Tiles URI data uri byteLength byteOffset bufferView accessor " +
    "shapefile shx dbf prj anchor_lon anchor_lat src_format dst_format params GiB " +
    "Draco PNG JPEG XML FFFD GBK ISO cpg id TopoJSON").split(" "),
);

// The Latin words left in `words` once the row's varying values are taken out.
function latinLeft(words, values) {
  let rest = words;
  for (const value of [...values].sort((a, b) => b.length - a.length)) rest = rest.split(value).join(" ");
  return (rest.match(/[A-Za-z_][A-Za-z0-9_]*/g) || []).filter((word) => !KEPT.has(word) && word.length > 1);
}

// The engine's failure lines: engine/failure_lines.txt holds an example of each, what varies in braces.
describe("every failure line the engine writes, in the page's words", () => {
  const rows = tableRows("failure_lines.txt");

  // The texts of every statement that fails a run or makes its reason: a throw, the helpers that throw
  // (a glb's, a .dbf's, the OBJ readers'), the reasons a check returns or sets.
  const FAILING = /\bthrow\s+[\w:]*\(|\b(?:unsound|damaged|fail|fail_at_line)\(|\breturn\s+(?=(?:std::string\()?")|(?:\bfailure|\.error|\.problem)\s*=\s*/g;
  // Texts such statements make that are no failure: a texture's role, named in a warning.
  const NOT_FAILURES = new Set(["height (bump)"]);

  test("each text the engine fails with has its example", () => {
    const texts = proseOf(FAILING, NOT_FAILURES);
    assert.ok(texts.length > 100, "the engine's failure texts were found: " + texts.length);
    assert.deepEqual(withoutRow(texts, rows), []);
  });

  for (const { line, values } of rows) {
    test(line, () => {
      const words = failureReasonWords(line);
      assert.doesNotMatch(words, /^引擎报错：/);
      assert.deepEqual(latinLeft(words, values), [], words);
    });
  }
});

// The engine's warnings: engine/warning_lines.txt holds an example of each, what varies in braces.
describe("every warning the engine writes, in the page's words", () => {
  const rows = tableRows("warning_lines.txt");
  // The statements that add a warning: to a list of warnings, as a KML output's loss, as a probe's only one.
  const WARNING = /\b(?:\w+\.)?warnings_?(?:\.|->)push_back\(|\bcount_loss\(|\["warnings"\]\s*=\s*/g;

  test("each text the engine warns with has its example", () => {
    const texts = proseOf(WARNING);
    assert.ok(texts.length > 40, "the engine's warning texts were found: " + texts.length);
    const missing = withoutRow(texts, rows);
    assert.ok(missing.length === 0,
      "these texts of the engine's warnings have no example in engine/warning_lines.txt (add a row for each, " +
      "what varies in braces, and its words in ui/shared/engine-words.mjs):\n  " + missing.join("\n  "));
  });

  for (const { line, values } of rows) {
    test(line, () => {
      const words = warningWords(line);
      assert.doesNotMatch(words, /^引擎提示：/);
      assert.deepEqual(latinLeft(words, values), [], words);
    });
  }
});
