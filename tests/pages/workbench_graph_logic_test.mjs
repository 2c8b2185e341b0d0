// The format graph's pure logic under node: automatic placement, one-hop
// routes, fan-in counts, node heights, name cutting and library order. The
// module is the one the page bundle is built from.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as graph from "../../ui/workbench/graph-logic.mjs";

describe("automatic place of a library node", () => {
  const area = { left: 0, top: 0, right: 800, bottom: 600 };
  // The default target as the graph places it in an 800 px wide area.
  const defaultTarget = { x: 480, y: 80, w: 280, h: 148 };
  const cases = [
    { name: "empty graph: a source at the top of the left column", area, boxes: [], write: false, at: [8, 24] },
    { name: "empty graph: a target at the top of the right column", area, boxes: [], write: true, at: [552, 24] },
    { name: "beside the default target a source still takes the top left", area, boxes: [defaultTarget], write: false, at: [8, 24] },
    {
      name: "a target goes below the default target in the right column",
      area,
      boxes: [defaultTarget],
      write: true,
      at: [552, 356],
    },
    {
      name: "too short for a row below the default target: the first free place of the grid",
      area: { left: 0, top: 0, right: 800, bottom: 400 },
      boxes: [defaultTarget],
      write: true,
      at: [8, 24],
    },
    {
      name: "the preferred column fills downwards before the grid is tried",
      area,
      boxes: [{ x: 8, y: 24, w: 240, h: 148 }],
      write: false,
      at: [8, 190],
    },
    {
      name: "a node 18 px to the right of the candidate leaves it free",
      area,
      boxes: [{ x: 266, y: 24, w: 240, h: 148 }],
      write: false,
      at: [8, 24],
    },
    {
      name: "a node 17 px to the right of the candidate takes it",
      area,
      boxes: [{ x: 265, y: 24, w: 240, h: 148 }],
      write: false,
      at: [8, 190],
    },
    {
      name: "a node without a width counts 240 wide",
      area,
      boxes: [{ x: -240, y: 24, w: 0, h: 148 }],
      write: false,
      at: [8, 190],
    },
    {
      name: "a node lower than 148 counts 148 high",
      area,
      boxes: [{ x: 8, y: -130, w: 240, h: 10 }],
      write: false,
      at: [8, 190],
    },
    {
      name: "a moved view: candidates start from its top left",
      area: { left: -100, top: 50, right: 700, bottom: 650 },
      boxes: [],
      write: false,
      at: [-92, 74],
    },
    {
      name: "no free place: the preferred column at the top, not below the lowest row",
      area: { left: 0, top: 0, right: 300, bottom: 200 },
      boxes: [{ x: 0, y: 0, w: 300, h: 200 }],
      write: true,
      at: [52, 24],
    },
    {
      name: "no free place in an area lower than a node: the lowest row",
      area: { left: 0, top: 0, right: 300, bottom: 170 },
      boxes: [{ x: 0, y: 0, w: 300, h: 200 }],
      write: false,
      at: [8, 14],
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const place = graph.findLibraryNodePosition(c.area, c.boxes, c.write);
      assert.deepEqual([place.x, place.y], c.at);
    });
  }
});

test("one-hop route: the first edge out of the source, in catalog order, whose end reaches the target", () => {
  const e = (from, to) => ({ from, to, status: "released" });
  const edges = [e("obj", "udbx"), e("obj", "gltf"), e("gltf", "3dtiles"), e("udbx", "3dtiles"), e("pdf", "docx")];
  const cases = [
    [edges, "obj", "3dtiles", "udbx"],
    [[e("obj", "gltf"), ...edges], "obj", "3dtiles", "gltf"],
    [edges, "pdf", "3dtiles", null],
    [edges, "obj", "docx", null],
    [edges, "3dtiles", "obj", null],
    [[], "obj", "3dtiles", null],
    [undefined, "obj", "3dtiles", null],
  ];
  for (const [list, from, to, via] of cases) {
    assert.equal(graph.findViaIn(list, from, to), via, from + " → " + to);
  }
  const obj = { name: "obj", display_name: "Wavefront OBJ" };
  const tiles = { name: "3dtiles", display_name: "Cesium 3D Tiles" };
  assert.equal(graph.invalidLinkMessage(obj, tiles, "udbx"), "✗ Wavefront OBJ → Cesium 3D Tiles 不可直连（建议中转: udbx）");
  assert.equal(graph.invalidLinkMessage(obj, tiles, null), "✗ Wavefront OBJ → Cesium 3D Tiles 不可直连");
});

test("fan-in: linked inputs are counted, and one free input follows the last linked one", () => {
  const L = { link: 7 };
  const F = { link: null };
  const cases = [
    [[], 0, 1],
    [[F], 0, 1],
    [[L], 1, 2],
    [[L, F], 1, 2],
    [[L, L, F], 2, 3],
    [[F, L, F], 1, 3],
    [[L, F, F], 1, 2],
    [[F, F, L], 1, 4],
    [[{ link: 0 }], 1, 2],
  ];
  for (const [inputs, linked, wanted] of cases) {
    const shape = inputs.map((i) => (i.link == null ? "F" : "L")).join("");
    assert.equal(graph.linkedInputCount(inputs), linked, "linked " + shape);
    assert.equal(graph.wantedInputCount(inputs), wanted, "wanted " + shape);
  }
});

test("node height follows the slot count, never below 148", () => {
  const cases = [
    [0, 0, 148],
    [1, 1, 148],
    [2, 1, 148],
    [3, 0, 158],
    [1, 4, 178],
    [10, 1, 298],
  ];
  for (const [inputs, outputs, height] of cases) assert.equal(graph.nodeHeight(inputs, outputs), height, inputs + "/" + outputs);
});

test("a chosen file's name is cut to 24 characters, longer ones keep 21 and get ...", () => {
  const cases = [
    ["model.glb", "model.glb"],
    ["a".repeat(24), "a".repeat(24)],
    ["a".repeat(25), "a".repeat(21) + "..."],
    ["倾斜摄影".repeat(6) + ".osgb", "倾斜摄影".repeat(5) + "倾..."],
    ["🗺".repeat(30), "🗺".repeat(21) + "..."],
  ];
  for (const [name, shown] of cases) assert.equal(graph.cutFileName(name), shown);
});

test("status line of a new node by its role", () => {
  const f = (name, capabilities) => ({ name, capabilities });
  assert.equal(graph.initialStatusText(f("glb", ["read"])), "↓ 双击上传文件");
  assert.equal(graph.initialStatusText(f("docx", ["write"])), "↑ 接收 PDF 文档");
  assert.equal(graph.initialStatusText(f("3dtiles", ["write"])), "↑ 转换输出端");
  assert.equal(graph.initialStatusText(f("udbx", ["read", "write"])), "↑ 转换输出端");
});

test("library order: featured formats first, then display names in zh-CN collation", () => {
  const f = (name, display_name, featured) => ({ name, display_name, ...(featured ? { featured: true } : {}) });
  const formats = [
    f("obj", "Wavefront OBJ"),
    f("docx", "Word 文档", true),
    f("gltf", "glTF JSON"),
    f("las", "LAS 点云"),
    f("pdf", "PDF 文档", true),
    f("fbx", "Autodesk FBX"),
    f("x", "中转"),
  ];
  assert.deepEqual(
    graph.sortLibraryFormats(formats).map((x) => x.name),
    // zh-CN collation puts Han script before Latin.
    ["pdf", "docx", "x", "fbx", "gltf", "las", "obj"],
  );
  assert.equal(formats[0].name, "obj", "the catalog's list stays as it was");
});

test("keeping a box in view clamps each coordinate, the left or top edge winning when it does not fit", () => {
  const area = { left: 0, top: 0, right: 800, bottom: 600 };
  const size = [280, 148];
  const cases = [
    [[480, 80], 20, [480, 80]],
    [[700, 80], 20, [500, 80]],
    [[-50, -50], 20, [20, 20]],
    [[480, 590], 20, [480, 432]],
    [[480, 80], 10, [480, 80]],
  ];
  for (const [pos, margin, out] of cases) assert.deepEqual(graph.clampIntoArea(area, pos, size, margin), out, String(pos));
  assert.deepEqual(graph.clampIntoArea({ left: 100, top: 0, right: 300, bottom: 100 }, [400, 50], size, 20), [120, 20]);
});

test("category colours, raster and unknown categories in black", () => {
  assert.deepEqual(graph.CATEGORY_COLOR, {
    mesh: "#1E76B9",
    volumetric: "#F4B846",
    "gis-3d": "#0F5EA8",
    "gis-vector": "#D67369",
    pointcloud: "#6FA8DC",
    document: "#2F7A62",
  });
  assert.equal(graph.accentColor("raster"), "#000000");
  assert.equal(graph.accentColor("toString"), "#000000");
  assert.equal(graph.accentColor("mesh"), "#1E76B9");
});
