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
