// Small 3D Tiles and glTF files built in memory for the preview's tests.

const encoder = new TextEncoder();

function pad(bytes, to, fill) {
  const size = Math.ceil(bytes.length / to) * to;
  const out = new Uint8Array(size).fill(fill);
  out.set(bytes);
  return out;
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// A JSON chunk padded with blanks to 8 bytes, as writers do.
export function jsonBytes(value, fill = 0x20) {
  return pad(encoder.encode(JSON.stringify(value)), 8, fill);
}

function header(magic, total, lengths) {
  const bytes = new Uint8Array(28);
  const view = new DataView(bytes.buffer);
  bytes.set(encoder.encode(magic), 0);
  view.setUint32(4, 1, true);
  view.setUint32(8, total, true);
  lengths.forEach((n, i) => view.setUint32(12 + i * 4, n, true));
  return bytes;
}

// A binary glTF of one mesh from its JSON and its one buffer.
function glbOf(gltf, bin) {
  gltf.buffers = [{ byteLength: bin.length }];
  const json = jsonBytes(gltf);
  const binChunk = pad(bin, 4, 0);
  const total = 12 + 8 + json.length + 8 + binChunk.length;
  const head = new Uint8Array(20);
  const hv = new DataView(head.buffer);
  head.set(encoder.encode('glTF'), 0);
  hv.setUint32(4, 2, true);
  hv.setUint32(8, total, true);
  hv.setUint32(12, json.length, true);
  hv.setUint32(16, 0x4e4f534a, true);
  const binHead = new Uint8Array(8);
  const bv = new DataView(binHead.buffer);
  bv.setUint32(0, binChunk.length, true);
  bv.setUint32(4, 0x004e4942, true);
  return concat(head, json, binHead, binChunk);
}

// One triangle, optionally at an offset, as a binary glTF.
export function triangleGlb([x, y, z] = [0, 0, 0]) {
  const positions = new Float32Array([x, y, z, x + 1, y, z, x, y + 1, z]);
  const bin = new Uint8Array(positions.buffer);
  return glbOf({
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [x, y, z], max: [x + 1, y + 1, z] }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: bin.length }],
  }, bin);
}

// A box of the given size (x, y up, z) standing on the origin, in one
// colour (red, green, blue from 0 to 1), as a binary glTF.
export function boxGlb([sx, sy, sz], color) {
  const corners = [];
  for (let i = 0; i < 8; i += 1) corners.push(((i & 1) - 0.5) * sx, (i >> 1) & 1 ? sy : 0, (((i >> 2) & 1) - 0.5) * sz);
  // Two triangles a side, wound outwards.
  const faces = [0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5, 0, 1, 5, 0, 5, 4, 2, 6, 7, 2, 7, 3, 0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6];
  const positions = new Uint8Array(new Float32Array(corners).buffer);
  const bin = concat(positions, new Uint8Array(new Uint16Array(faces).buffer));
  return glbOf({
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    materials: [{ pbrMetallicRoughness: { baseColorFactor: [...color, 1], metallicFactor: 0, roughnessFactor: 1 } }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 }, indices: 1, material: 0 }] }],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 8, type: 'VEC3', min: [-sx / 2, 0, -sz / 2], max: [sx / 2, sy, sz / 2] },
      { bufferView: 1, componentType: 5123, count: faces.length, type: 'SCALAR' },
    ],
    bufferViews: [
      { buffer: 0, byteOffset: 0, byteLength: positions.length },
      { buffer: 0, byteOffset: positions.length, byteLength: faces.length * 2 },
    ],
  }, bin);
}

// A batched model around `glb`; the batch table's chunks are filled with
// bytes the reader must skip.
export function b3dm({ featureTable = {}, glb = triangleGlb(), batchJson = 0, batchBin = 0 } = {}) {
  const ft = jsonBytes(featureTable, 0);
  const skipped = new Uint8Array(batchJson + batchBin).fill(0x7b);
  const total = 28 + ft.length + skipped.length + glb.length;
  return concat(header('b3dm', total, [ft.length, 0, batchJson, batchBin]), ft, skipped, glb);
}

// A point cloud from a feature table and its binary body.
export function pnts(featureTable, body = new Uint8Array(0)) {
  const ft = jsonBytes(featureTable);
  const bin = pad(body, 8, 0);
  return concat(header('pnts', 28 + ft.length + bin.length, [ft.length, bin.length, 0, 0]), ft, bin);
}

export function floats(values) {
  return new Uint8Array(new Float32Array(values).buffer);
}

export function uint16s(values) {
  return new Uint8Array(new Uint16Array(values).buffer);
}

export { concat };

// The matrix a writer puts on the root tile to place a tile set on the globe:
// the east-north-up frame at longitude and latitude (degrees) and height
// (metres) on WGS 84, column-major, to earth-centred coordinates.
export function anchorTransform(longitude, latitude, height) {
  const a = 6378137.0;
  const f = 1 / 298.257223563;
  const e2 = f * (2 - f);
  const lon = (longitude * Math.PI) / 180;
  const lat = (latitude * Math.PI) / 180;
  const [sl, cl, sp, cp] = [Math.sin(lon), Math.cos(lon), Math.sin(lat), Math.cos(lat)];
  const n = a / Math.sqrt(1 - e2 * sp * sp);
  const at = [(n + height) * cp * cl, (n + height) * cp * sl, (n * (1 - e2) + height) * sp];
  return [-sl, cl, 0, 0, -sp * cl, -sp * sl, cp, 0, cp * cl, cp * sl, sp, 0, ...at, 1];
}
