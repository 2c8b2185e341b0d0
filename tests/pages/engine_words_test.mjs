// The engine's and the host's English texts in the page's words: warnings
// about a result, progress lines and job states; and what a vector result's
// card and log line count.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { progressWords, statusWords, warningWords } from "../../ui/shared/engine-words.mjs";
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
    ["cannot read texture a/b.png; material m is left untextured", "无法读取纹理 a/b.png；材质 m 未贴纹理"],
    ["the specular texture s.png of material m has no place in glTF and was left out",
      "材质 m 的 specular 纹理 s.png 在 glTF 中没有对应位置，已略去"],
    ["image 2 (tex/a.png) is missing and was left out", "图像 2（tex/a.png）缺失，已略去"],
    ["image 0 (data:...) is of an unknown image type and was left out", "图像 0（data:...）图像类型未知，已略去"],
    ["../other.mtl lies outside the input's folder and was not read", "../other.mtl 位于输入文件夹之外，未读取"],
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

describe("a vector result", () => {
  test("counts the features and layers of its result record, not tiles", () => {
    // As the adapter answers a shapefile converted to KML: no tiles, the record's own counts.
    const kml = { size_bytes: 51200, tile_count: 0, layer_count: 0, elapsed_seconds: 1,
      extra: { feature_count: 177, layer_count: 1, warnings: [] } };
    assert.deepEqual(logic.resultDetailLines(kml), ["50.0 KB · 177 个要素 · 1 个图层", "耗时 1s"]);
    assert.equal(logic.runLogLine("roads.shp", kml), "✓ roads.shp 完成 (1s, 177 个要素 · 1 个图层)");
    // A 3D result keeps its tiles.
    const tiles = { size_bytes: 2048, tile_count: 12, layer_count: 12, elapsed_seconds: 3, extra: { tile_count: 12 } };
    assert.deepEqual(logic.resultDetailLines(tiles), ["2.0 KB · 12 tiles · 12 layers", "耗时 3s"]);
  });
});
