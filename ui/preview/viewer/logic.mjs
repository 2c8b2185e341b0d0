// The preview's own rules, apart from the renderer: where the result is read
// from, the 3D Tiles content formats, the walk over a tileset, how a tile set
// is turned upright into the scene and framed, and the texts the page shows.
// Nothing here touches three.js or the document.
import { failureMessage } from '../../shared/values.mjs';

export const CONTENT_LIMIT = 512;
export const FAILURES_KEPT = 20;
export const FAILURES_SHOWN = 5;

// ---- Where the result is read from --------------------------------------

// The browser's own account of its platform; each part only when it is a text.
export function platformText(nav) {
  const text = (v) => (typeof v === 'string' ? v : '');
  const hints = nav && nav.userAgentData ? nav.userAgentData.platform : '';
  return `${text(hints)} ${text(nav && nav.platform)} ${text(nav && nav.userAgent)}`;
}

// Windows webviews reach custom schemes as http://<scheme>.localhost.
export function schemeBase(platform) {
  return /windows|android/i.test(platform) ? 'http://yelt-preview.localhost' : 'yelt-preview://localhost';
}

// The page's query read once: the job, the lower-cased format and the base
// address under which every file of the result is read. `assetBase` serves
// the page tests and is honoured only on a page served from the loopback host.
export function previewTarget(pageHref, platform) {
  const page = new URL(pageHref);
  const query = page.searchParams;
  const job = query.get('job') ?? '';
  const format = (query.get('format') ?? '').toLowerCase();
  const override = query.get('assetBase');
  let base;
  if (override !== null && (page.hostname === 'localhost' || page.hostname === '127.0.0.1')) {
    base = new URL(override, page.href).href;
  } else {
    base = `${schemeBase(platform)}/${encodeURIComponent(job)}/`;
  }
  return { job, format, base };
}

// ---- Content formats -------------------------------------------------------

const utf8 = new TextDecoder('utf-8');

// A feature or batch table's JSON: trailing NULs and blanks are padding.
export function jsonChunk(bytes) {
  const text = utf8.decode(bytes).replace(/[\u0000\s]+$/u, '');
  return text === '' ? {} : JSON.parse(text);
}

function asBytes(data) {
  return data instanceof Uint8Array ? data : new Uint8Array(data);
}

function hasMagic(bytes, magic) {
  return bytes.length >= 28 && String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) === magic;
}

function lengthAt(bytes, offset) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(offset, true);
}

// RTC_CENTER as three numbers, or null.
export function rtcCenter(featureTable) {
  const c = featureTable ? featureTable.RTC_CENTER : undefined;
  return Array.isArray(c) && c.length >= 3 ? [Number(c[0]), Number(c[1]), Number(c[2])] : null;
}

// Batched model: the feature table and the embedded glb.
export function parseB3dm(data) {
  const bytes = asBytes(data);
  if (!hasMagic(bytes, 'b3dm')) throw new Error('无效的 B3DM 内容');
  const ftJson = lengthAt(bytes, 12);
  const ftBin = lengthAt(bytes, 16);
  const btJson = lengthAt(bytes, 20);
  const btBin = lengthAt(bytes, 24);
  const featureTable = jsonChunk(bytes.subarray(28, 28 + ftJson));
  const glb = bytes.slice(28 + ftJson + ftBin + btJson + btBin);
  return { featureTable, glb: glb.buffer, rtcCenter: rtcCenter(featureTable) };
}

const wholeNumber = (v) => Number.isInteger(v);

// Point cloud: positions (plain or quantised) and colours as floats.
export function parsePnts(data) {
  const bytes = asBytes(data);
  if (!hasMagic(bytes, 'pnts')) throw new Error('无效的 PNTS 内容');
  const ftJson = lengthAt(bytes, 12);
  const ftBin = lengthAt(bytes, 16);
  const ft = jsonChunk(bytes.subarray(28, 28 + ftJson));
  const count = Number(ft.POINTS_LENGTH ?? 0);
  if (!Number.isInteger(count) || count <= 0) throw new Error('PNTS 点数量无效');
  const body = new DataView(bytes.buffer, bytes.byteOffset + 28 + ftJson, ftBin);

  const positions = new Float32Array(count * 3);
  if (ft.POSITION && wholeNumber(ft.POSITION.byteOffset)) {
    const at = ft.POSITION.byteOffset;
    for (let i = 0; i < count * 3; i += 1) positions[i] = body.getFloat32(at + i * 4, true);
  } else if (ft.POSITION_QUANTIZED && wholeNumber(ft.POSITION_QUANTIZED.byteOffset)) {
    const at = ft.POSITION_QUANTIZED.byteOffset;
    const scale = ft.QUANTIZED_VOLUME_SCALE ?? [1, 1, 1];
    const offset = ft.QUANTIZED_VOLUME_OFFSET ?? [0, 0, 0];
    for (let i = 0; i < count * 3; i += 1) {
      const k = i % 3;
      positions[i] = Number(offset[k]) + (body.getUint16(at + i * 2, true) * Number(scale[k])) / 65535;
    }
  } else {
    throw new Error('PNTS 缺少 POSITION/POSITION_QUANTIZED');
  }

  let colors = null;
  const rgba = ft.RGBA && wholeNumber(ft.RGBA.byteOffset) ? ft.RGBA : null;
  const rgb = !ft.RGBA && ft.RGB && wholeNumber(ft.RGB.byteOffset) ? ft.RGB : null;
  if (rgba || rgb) {
    const stride = rgba ? 4 : 3;
    const at = (rgba || rgb).byteOffset;
    colors = new Float32Array(count * 3);
    for (let p = 0; p < count; p += 1) {
      for (let k = 0; k < 3; k += 1) colors[p * 3 + k] = body.getUint8(at + p * stride + k) / 255;
    }
  }
  return { count, positions, colors, rtcCenter: rtcCenter(ft) };
}

// ---- 4 x 4 matrices, column-major as 3D Tiles stores them --------------------

export const IDENTITY = Object.freeze([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]);

export function multiply(a, b) {
  const out = new Array(16).fill(0);
  for (let col = 0; col < 4; col += 1) {
    for (let row = 0; row < 4; row += 1) {
      let sum = 0;
      for (let k = 0; k < 4; k += 1) sum += a[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = sum;
    }
  }
  return out;
}

export function translation(x, y, z) {
  return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1];
}

// The tile's own matrix: the parent's times its transform, when it has one.
export function tileMatrix(tile, parent) {
  const t = tile.transform;
  if (Array.isArray(t) && t.length === 16 && t.every((v) => typeof v === 'number')) return multiply(parent, t);
  return parent;
}

// Under the tile matrix, a content's RTC_CENTER moves it.
export function withRtc(matrix, center) {
  return center ? multiply(matrix, translation(center[0], center[1], center[2])) : matrix;
}

// ---- From the tile set's frame to the scene ----------------------------------

// glTF content is y up and the tile frame z up: (x, y, z) stands for
// (x, -z, y) there. The scene is y up again: (x, y, z) shows as (x, z, -y).
export const Y_UP_TO_Z_UP = Object.freeze([1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1]);
export const Z_UP_TO_Y_UP = Object.freeze([1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1]);

const WGS84_A = 6378137.0;
const WGS84_E2 = (1 / 298.257223563) * (2 - 1 / 298.257223563);
// A root placed farther than this from the ellipsoid surface is not on the globe.
const GLOBE_BAND = 1e6;
// Cosine of the largest tilt between the root's up and the ellipsoid's up.
const UP_AGREEMENT = 0.9;

// Geodetic longitude and latitude (radians) and height of an earth-centred point.
export function geodeticOf([x, y, z]) {
  const p = Math.hypot(x, y);
  let lat = Math.atan2(z, p * (1 - WGS84_E2));
  let height = 0;
  for (let i = 0; i < 8; i += 1) {
    const sin = Math.sin(lat);
    const n = WGS84_A / Math.sqrt(1 - WGS84_E2 * sin * sin);
    height = p * Math.cos(lat) + z * sin - WGS84_A * Math.sqrt(1 - WGS84_E2 * sin * sin);
    lat = Math.atan2(z, p * (1 - (WGS84_E2 * n) / (n + height)));
  }
  return { longitude: Math.atan2(y, x), latitude: lat, height };
}

// The east-north-up frame with its origin at `origin`, at the given
// longitude and latitude: columns east, north, up, origin.
export function eastNorthUpFrame(longitude, latitude, origin) {
  const sl = Math.sin(longitude);
  const cl = Math.cos(longitude);
  const sp = Math.sin(latitude);
  const cp = Math.cos(latitude);
  return [-sl, cl, 0, 0, -sp * cl, -sp * sl, cp, 0, cp * cl, cp * sl, sp, 0, origin[0], origin[1], origin[2], 1];
}

// The inverse of a rotation followed by a translation.
export function inverseRigid(m) {
  const out = [m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0, 0, 0, 0, 1];
  for (let row = 0; row < 3; row += 1) {
    out[12 + row] = -(out[row] * m[12] + out[4 + row] * m[13] + out[8 + row] * m[14]);
  }
  return out;
}

// The east-north-up frame at the matrix's origin when the matrix places a
// tile set on the globe (an origin near the ellipsoid, with its z axis
// pointing up there); else null.
export function globePlacement(m) {
  const origin = [m[12], m[13], m[14]];
  const { longitude, latitude, height } = geodeticOf(origin);
  if (!(Math.abs(height) < GLOBE_BAND)) return null;
  const frame = eastNorthUpFrame(longitude, latitude, origin);
  const zLength = Math.hypot(m[8], m[9], m[10]);
  const agreement = (m[8] * frame[8] + m[9] * frame[9] + m[10] * frame[10]) / zLength;
  return agreement > UP_AGREEMENT ? frame : null;
}

// From the tile set's frame to the scene, given the root tile's matrix: a
// tile set placed on the globe is shown in the east-north-up frame at its
// root's origin, so that it stands upright at the scene's origin.
export function sceneFrame(rootMatrix) {
  const enu = globePlacement(rootMatrix);
  return enu ? multiply(Z_UP_TO_Y_UP, inverseRigid(enu)) : [...Z_UP_TO_Y_UP];
}

// A content's matrix in the scene: glTF-based content turns from y up to the
// tile frame's z up before the tile matrix and its RTC_CENTER apply.
export function scenePlacement(frame, tile, center, gltfBased) {
  const placed = multiply(frame, withRtc(tile, center));
  return gltfBased ? multiply(placed, Y_UP_TO_Z_UP) : placed;
}

// ---- Framing ---------------------------------------------------------------

// A little room around the fitted content.
const FIT_MARGIN = 1.05;

// The camera distance at which a sphere of `radius` fills no more than the
// narrower of the two fields of view (vertical `fov` in degrees, width /
// height `aspect`), with near and far planes around it and room to zoom.
// `covered` is the share of the view's height hidden under the tool bar at
// the top: the sphere then fits the rest, whose middle the view is shifted to.
export function fitCamera(radius, fov, aspect, covered = 0) {
  const tan = Math.tan((fov * Math.PI) / 360);
  const half = Math.atan(tan * (1 - covered));
  const halfWide = Math.atan(tan * aspect);
  const distance = (radius * FIT_MARGIN) / Math.sin(Math.min(half, halfWide));
  return { distance, near: Math.max(radius / 10000, 0.01), far: Math.max((distance + radius) * 100, 1000) };
}

// `content` first, then `contents`; `uri`, else the older `url`.
export function contentAddresses(tile) {
  const entries = [];
  if (tile.content) entries.push(tile.content);
  if (Array.isArray(tile.contents)) entries.push(...tile.contents);
  const out = [];
  for (const c of entries) {
    const address = c ? (c.uri || c.url) : '';
    if (typeof address === 'string' && address !== '') out.push(address);
  }
  return out;
}

// The kind of content by the ending of its path; null for forms not shown.
export function contentKind(url) {
  const path = new URL(url).pathname.toLowerCase();
  if (path.endsWith('.b3dm')) return 'b3dm';
  if (path.endsWith('.pnts')) return 'pnts';
  if (path.endsWith('.glb') || path.endsWith('.gltf')) return 'gltf';
  if (path.endsWith('.json')) return 'tileset';
  return null;
}

export function folderOf(url) {
  return new URL('./', url).href;
}

// ---- The walk ---------------------------------------------------------------

// Walks a tileset depth first, one content at a time, and keeps the counts
// and failures the page reports. `show` places what was read:
//   show.batched({glb, resourcePath}, matrix), show.points(points, matrix),
//   show.gltf(url, matrix) (all may be async), each matrix from the content
//   to the y-up scene. The first tileset's root fixes the scene frame.
export class PreviewWalk {
  constructor({ fetch, show, onStarted = () => {} }) {
    this.fetch = fetch;
    this.show = show;
    this.onStarted = onStarted;
    this.frame = null;
    this.started = 0;
    this.shown = 0;
    this.failureCount = 0;
    this.failures = [];
    this.limitReached = false;
  }

  async fetchBytes(url) {
    const response = await this.fetch(url);
    if (!response.ok) throw new Error(`读取失败 (${response.status}): ${url}`);
    return new Uint8Array(await response.arrayBuffer());
  }

  async loadTileset(url, matrix) {
    const response = await this.fetch(url);
    if (!response.ok) throw new Error(`无法读取 tileset.json (${response.status})`);
    const tileset = JSON.parse(await response.text());
    if (!tileset || typeof tileset !== 'object' || !('root' in tileset)) throw new Error('tileset.json 缺少 root');
    const root = tileset.root;
    if (this.frame === null) this.frame = sceneFrame(root && typeof root === 'object' ? tileMatrix(root, matrix) : matrix);
    await this.walkTile(root, folderOf(url), matrix);
  }

  async walkTile(tile, base, parentMatrix) {
    if (!tile || typeof tile !== 'object' || this.limitReached) return;
    const matrix = tileMatrix(tile, parentMatrix);
    for (const address of contentAddresses(tile)) {
      if (this.started >= CONTENT_LIMIT) {
        this.limitReached = true;
        return;
      }
      try {
        await this.loadContent(address, base, matrix);
      } catch (error) {
        this.recordFailure(address, base, error);
      }
    }
    if (Array.isArray(tile.children)) {
      for (const child of tile.children) {
        await this.walkTile(child, base, matrix);
        if (this.limitReached) return;
      }
    }
  }

  async loadContent(address, base, matrix) {
    const url = new URL(address, base).href;
    const kind = contentKind(url);
    if (!kind) return;
    this.started += 1;
    this.onStarted(this.started);
    if (kind === 'b3dm') {
      const model = parseB3dm(await this.fetchBytes(url));
      const placed = scenePlacement(this.frame, matrix, model.rtcCenter, true);
      await this.show.batched({ glb: model.glb, resourcePath: folderOf(url) }, placed);
    } else if (kind === 'pnts') {
      const points = parsePnts(await this.fetchBytes(url));
      await this.show.points(points, scenePlacement(this.frame, matrix, points.rtcCenter, false));
    } else if (kind === 'gltf') {
      await this.show.gltf(url, scenePlacement(this.frame, matrix, null, true));
    } else {
      await this.loadTileset(url, matrix);
    }
    this.shown += 1;
  }

  recordFailure(address, base, error) {
    this.failureCount += 1;
    if (this.failures.length >= FAILURES_KEPT) return;
    let where = address;
    try {
      where = new URL(address, base).href;
    } catch {
      // kept as written
    }
    this.failures.push({ address: where, message: failureMessage(error) });
  }

  formatFailures(n) {
    const lines = this.failures
      .slice(0, n)
      .map((f) => (f.message.includes(f.address) ? f.message : `${f.message}：${f.address}`));
    if (this.failureCount > lines.length) lines.push(`…另有 ${this.failureCount - lines.length} 处失败未列出`);
    return lines.join('\n');
  }

  summaryText() {
    let text = this.limitReached
      ? `已加载前 ${this.started} 个内容（达到上限，其余未显示）`
      : `${this.shown} 个内容`;
    if (this.failureCount > 0) text += `，${this.failureCount} 个加载失败`;
    return text;
  }

  failureNotice() {
    if (this.failureCount === 0) return '';
    return `已显示 ${this.shown} 个内容，${this.failureCount} 个内容加载失败：\n${this.formatFailures(FAILURES_SHOWN)}\n（点击本提示可关闭）`;
  }
}

// ---- glTF documents -------------------------------------------------------

// The glTF document of a glb or of a glTF JSON file, and whether it was a glb.
export function gltfDocument(data) {
  const bytes = asBytes(data);
  if (bytes.length >= 4 && String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) === 'glTF') {
    if (bytes.length < 20 || lengthAt(bytes, 16) !== 0x4e4f534a || 20 + lengthAt(bytes, 12) > bytes.length) {
      throw new Error('glb 文件不完整或已损坏');
    }
    return { doc: jsonChunk(bytes.subarray(20, 20 + lengthAt(bytes, 12))), binary: true };
  }
  let doc;
  try {
    doc = JSON.parse(utf8.decode(bytes));
  } catch {
    throw new Error('glTF 文件不是有效的 JSON');
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) throw new Error('glTF 文件不是有效的 JSON');
  return { doc, binary: false };
}

// The bytes of a data: address ("data:[type][;base64],data") and its media type.
export function dataUriBytes(uri) {
  const comma = uri.indexOf(',');
  if (!/^data:/i.test(uri) || comma < 0) throw new Error('模型内嵌的数据地址无效');
  const meta = uri.slice(5, comma).split(';');
  const body = uri.slice(comma + 1);
  const base64 = meta.length > 1 && meta[meta.length - 1].toLowerCase() === 'base64';
  let bytes;
  try {
    if (base64) {
      const text = atob(decodeURIComponent(body).replace(/\s+/g, ''));
      bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
    } else {
      bytes = percentBytes(body);
    }
  } catch {
    throw new Error('模型内嵌的数据地址无效');
  }
  return { type: meta[0] || 'application/octet-stream', bytes };
}

// Percent-escapes as the bytes they stand for, other characters as UTF-8.
function percentBytes(text) {
  const out = [];
  const encoder = new TextEncoder();
  for (let i = 0; i < text.length; ) {
    if (text[i] === '%' && /^[0-9a-f]{2}$/i.test(text.slice(i + 1, i + 3))) {
      out.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 3;
    } else {
      const point = text.codePointAt(i);
      const char = String.fromCodePoint(point);
      out.push(...encoder.encode(char));
      i += char.length;
    }
  }
  return Uint8Array.from(out);
}

// The page reads no data: address itself (its policy lets it fetch none):
// every buffer and image held in one is handed over through `addressOf`
// ({type, bytes} to an address the page may read) instead. Changes `doc`.
export function replaceDataUris(doc, addressOf) {
  for (const list of [doc.buffers, doc.images]) {
    if (!Array.isArray(list)) continue;
    for (const entry of list) {
      if (entry && typeof entry.uri === 'string' && /^data:/i.test(entry.uri)) entry.uri = addressOf(dataUriBytes(entry.uri));
    }
  }
  return doc;
}

// Extensions whose data the glTF loader reads only through a decoder.
const DECODED_EXTENSIONS = [
  ['KHR_draco_mesh_compression', 'draco'],
  ['EXT_meshopt_compression', 'meshopt'],
  ['KHR_texture_basisu', 'ktx2'],
];

// Extensions the glTF loader reads, decoders included.
const READ_EXTENSIONS = new Set([
  'KHR_draco_mesh_compression', 'KHR_lights_punctual', 'KHR_materials_clearcoat', 'KHR_materials_dispersion',
  'KHR_materials_ior', 'KHR_materials_sheen', 'KHR_materials_specular', 'KHR_materials_transmission',
  'KHR_materials_iridescence', 'KHR_materials_anisotropy', 'KHR_materials_unlit', 'KHR_materials_volume',
  'KHR_texture_basisu', 'KHR_texture_transform', 'KHR_mesh_quantization', 'KHR_materials_emissive_strength',
  'EXT_materials_bump', 'EXT_texture_webp', 'EXT_texture_avif', 'EXT_meshopt_compression', 'EXT_mesh_gpu_instancing',
]);

function extensionList(doc, key) {
  return Array.isArray(doc[key]) ? doc[key].filter((name) => typeof name === 'string') : [];
}

// The decoders a document needs: of 'draco', 'meshopt' and 'ktx2'.
export function decodersNeeded(doc) {
  const used = new Set([...extensionList(doc, 'extensionsUsed'), ...extensionList(doc, 'extensionsRequired')]);
  return DECODED_EXTENSIONS.filter(([name]) => used.has(name)).map(([, decoder]) => decoder);
}

// Fails, in the page's words, on a document that requires what the loader cannot read.
export function checkRequiredExtensions(doc) {
  const unread = extensionList(doc, 'extensionsRequired').filter((name) => !READ_EXTENSIONS.has(name));
  if (unread.length > 0) throw new Error(`预览暂不支持模型所需的扩展：${unread.join('、')}`);
}

// What the glTF loader's failures mean, in the page's words: the first rule
// whose pattern matches the loader's (English) message.
const LOADER_FAILURES = [
  [/draco/i, '无法解码 Draco 压缩的网格'],
  [/meshopt/i, '无法解码 meshopt 压缩的网格'],
  [/ktx2|basis|transcod/i, '无法解码 KTX2 纹理'],
  [/failed to load buffer|buffer type/i, '无法读取模型的缓冲数据'],
  [/texture|image/i, '无法读取模型的纹理图像'],
  [/unsupported asset|versions? ?>=/i, '只能预览 glTF 2.0 模型'],
];

export function loaderFailureText(error) {
  const text = failureMessage(error);
  if (/[\u4e00-\u9fff]/u.test(text)) return text;
  for (const [pattern, said] of LOADER_FAILURES) if (pattern.test(text)) return said;
  return '无法解析模型内容，文件可能已损坏';
}

// ---- The preview from start to end ----------------------------------------

// Loads the job's result and reports through `view`:
//   setTitle(text), setStatus(text), setStatusTooltip(text),
//   showMessage(text, isError), hideMessage(), loadRoot(url) (a glTF scene),
//   contentCount(), fit().
export async function startPreview({ job, format, base }, walk, view) {
  try {
    if (job === '') throw new Error('缺少预览任务标识');
    view.setTitle(`${format.toUpperCase()} 转换结果`);
    if (format === '3dtiles') {
      await walk.loadTileset(new URL('tileset.json', base).href, IDENTITY);
    } else if (format === 'glb' || format === 'gltf') {
      await view.loadRoot(new URL('root', base).href);
      walk.started = 1;
      walk.shown = 1;
    } else {
      throw new Error(`暂不支持 ${format || '未知格式'} 预览`);
    }
    view.setStatusTooltip(walk.formatFailures(FAILURES_KEPT));
    if (view.contentCount() === 0) {
      const empty = '产物中没有可显示的三维内容';
      throw new Error(walk.failureCount > 0 ? `${empty}：\n${walk.formatFailures(FAILURES_SHOWN)}` : empty);
    }
    view.fit();
    view.setStatus(walk.summaryText());
    const notice = walk.failureNotice();
    if (notice) view.showMessage(notice, false);
    else view.hideMessage();
  } catch (error) {
    view.setStatus('加载失败');
    view.showMessage(failureMessage(error), true);
  }
}
