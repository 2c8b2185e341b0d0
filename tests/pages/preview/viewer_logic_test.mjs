// The preview's rules without a browser: node --test.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import * as THREE from 'three';

import {
  IDENTITY,
  PreviewWalk,
  checkRequiredExtensions,
  contentAddresses,
  dataUriBytes,
  decodersNeeded,
  fitCamera,
  gltfDocument,
  loaderFailureText,
  replaceDataUris,
  jsonChunk,
  parseB3dm,
  parsePnts,
  platformText,
  previewTarget,
  schemeBase,
  startPreview,
  tileMatrix,
} from '../../../ui/preview/viewer/logic.mjs';
import { anchorTransform, b3dm, concat, floats, jsonBytes, pnts, triangleGlb, uint16s } from './tile_fixtures.mjs';

const BASE = 'yelt-preview://localhost/job-1/';

describe('address rule', () => {
  it('picks the scheme form from the platform text', () => {
    const cases = [
      [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' }, 'yelt-preview://localhost'],
      [{ platform: 'Win32', userAgent: 'x' }, 'yelt-preview://localhost'],
      [{ userAgentData: { platform: 'Windows' }, userAgent: '' }, 'http://yelt-preview.localhost'],
      [{ userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120' }, 'http://yelt-preview.localhost'],
      [{ userAgent: 'Mozilla/5.0 (Linux; ANDROID 14)' }, 'http://yelt-preview.localhost'],
      [{ userAgentData: { platform: 42 }, platform: null, userAgent: 'Linux' }, 'yelt-preview://localhost'],
    ];
    for (const [nav, expected] of cases) assert.equal(schemeBase(platformText(nav)), expected, JSON.stringify(nav));
    assert.equal(platformText({ userAgentData: { platform: 'macOS' }, platform: 'MacIntel', userAgent: 'UA' }), 'macOS MacIntel UA');
  });

  it('reads the job and format and honours assetBase only on a loopback page', () => {
    const linux = 'X11; Linux';
    const cases = [
      ['yelt-app://workbench/preview/index.html?job=job%201%2Fa&format=3DTiles', { job: 'job 1/a', format: '3dtiles', base: 'yelt-preview://localhost/job%201%2Fa/' }],
      ['yelt-app://workbench/preview/index.html?format=glb', { job: '', format: 'glb', base: 'yelt-preview://localhost//' }],
      ['yelt-app://workbench/preview/index.html?job=j&format=glb&assetBase=http://127.0.0.1:9/x/', { job: 'j', format: 'glb', base: 'yelt-preview://localhost/j/' }],
      ['http://example.localhost:8000/preview/index.html?job=j&format=glb&assetBase=/x/', { job: 'j', format: 'glb', base: 'yelt-preview://localhost/j/' }],
      ['http://localhost:8000/preview/index.html?job=j&format=glb&assetBase=../fixtures/a/', { job: 'j', format: 'glb', base: 'http://localhost:8000/fixtures/a/' }],
      ['http://127.0.0.1:8000/preview/index.html?job=j&format=gltf&assetBase=http://127.0.0.1:9/b/', { job: 'j', format: 'gltf', base: 'http://127.0.0.1:9/b/' }],
    ];
    for (const [href, expected] of cases) assert.deepEqual(previewTarget(href, linux), expected, href);
    assert.equal(previewTarget('yelt-app://workbench/p.html?job=j', 'Windows').base, 'http://yelt-preview.localhost/j/');
  });
});

describe('content formats', () => {
  it('reads a JSON chunk without its padding', () => {
    const enc = (s) => new TextEncoder().encode(s);
    assert.deepEqual(jsonChunk(enc('{"a":1}\0\0  \n\0')), { a: 1 });
    assert.deepEqual(jsonChunk(enc('')), {});
    assert.deepEqual(jsonChunk(enc('\0\0\0 ')), {});
    assert.deepEqual(jsonChunk(enc(' {"名":"值"} ')), { 名: '值' });
    assert.throws(() => jsonChunk(enc('{"a":')), SyntaxError);
  });

  it('finds the glb of a batched model behind both tables', () => {
    const glb = triangleGlb([1, 2, 3]);
    const model = parseB3dm(b3dm({ featureTable: { BATCH_LENGTH: 0, RTC_CENTER: [10, '20', 30, 40] }, glb, batchJson: 24, batchBin: 8 }));
    assert.deepEqual(new Uint8Array(model.glb), glb);
    assert.deepEqual(model.rtcCenter, [10, 20, 30]);
    assert.equal(parseB3dm(b3dm({ featureTable: { RTC_CENTER: [1, 2] } })).rtcCenter, null);
    assert.equal(parseB3dm(b3dm()).rtcCenter, null);
  });

  it('refuses batched models with a bad header', () => {
    const good = b3dm();
    const badMagic = good.slice();
    badMagic[0] = 0x42;
    for (const bytes of [badMagic, good.slice(0, 27), new Uint8Array(0), pnts({ POINTS_LENGTH: 1 })]) {
      assert.throws(() => parseB3dm(bytes), { message: '无效的 B3DM 内容' });
    }
    assert.throws(() => parsePnts(good), { message: '无效的 PNTS 内容' });
    assert.throws(() => parsePnts(good.slice(0, 20)), { message: '无效的 PNTS 内容' });
  });

  it('reads point positions and colours', () => {
    const plain = parsePnts(pnts(
      { POINTS_LENGTH: 2, POSITION: { byteOffset: 8 }, RGB: { byteOffset: 0 }, RTC_CENTER: [5, 6, 7] },
      concat(new Uint8Array([255, 0, 51, 0, 102, 255, 0, 0]), floats([1, 2, 3, -4, 5.5, 6])),
    ));
    assert.equal(plain.count, 2);
    assert.deepEqual([...plain.positions], [1, 2, 3, -4, 5.5, 6]);
    assert.deepEqual([...plain.colors].map((c) => Math.round(c * 255)), [255, 0, 51, 0, 102, 255]);
    assert.deepEqual(plain.rtcCenter, [5, 6, 7]);

    // Quantised positions use the volume's scale and offset; RGBA wins over RGB and loses its alpha.
    const quantised = parsePnts(pnts(
      {
        POINTS_LENGTH: 2,
        POSITION_QUANTIZED: { byteOffset: 0 },
        QUANTIZED_VOLUME_OFFSET: [10, 20, 30],
        QUANTIZED_VOLUME_SCALE: [65535, 2, 4],
        RGBA: { byteOffset: 12 },
        RGB: { byteOffset: 0 },
      },
      concat(uint16s([0, 65535, 32768, 1, 0, 65535]), new Uint8Array([10, 20, 30, 99, 40, 50, 60, 77])),
    ));
    const q = [...quantised.positions];
    assert.deepEqual(q.slice(0, 3), [10, 22, 30 + (32768 * 4) / 65535].map(Math.fround));
    assert.deepEqual(q.slice(3), [11, 20, 34]);
    assert.deepEqual([...quantised.colors].map((c) => Math.round(c * 255)), [10, 20, 30, 40, 50, 60]);

    const defaults = parsePnts(pnts({ POINTS_LENGTH: 1, POSITION_QUANTIZED: { byteOffset: 0 } }, uint16s([65535, 0, 65535])));
    assert.deepEqual([...defaults.positions], [1, 0, 1]);
    assert.equal(defaults.colors, null);
    assert.equal(defaults.rtcCenter, null);
  });

  it('refuses point clouds with a bad count or no positions', () => {
    const body = floats([0, 0, 0]);
    const cases = [
      [{ POSITION: { byteOffset: 0 } }, 'PNTS 点数量无效'],
      [{ POINTS_LENGTH: 0, POSITION: { byteOffset: 0 } }, 'PNTS 点数量无效'],
      [{ POINTS_LENGTH: 1.5, POSITION: { byteOffset: 0 } }, 'PNTS 点数量无效'],
      [{ POINTS_LENGTH: 'many', POSITION: { byteOffset: 0 } }, 'PNTS 点数量无效'],
      [{ POINTS_LENGTH: -1, POSITION: { byteOffset: 0 } }, 'PNTS 点数量无效'],
      [{ POINTS_LENGTH: 1 }, 'PNTS 缺少 POSITION/POSITION_QUANTIZED'],
      [{ POINTS_LENGTH: 1, POSITION: { byteOffset: '0' } }, 'PNTS 缺少 POSITION/POSITION_QUANTIZED'],
      [{ POINTS_LENGTH: 1, POSITION: { byteOffset: 0.5 } }, 'PNTS 缺少 POSITION/POSITION_QUANTIZED'],
    ];
    for (const [ft, message] of cases) assert.throws(() => parsePnts(pnts(ft, body)), { message }, JSON.stringify(ft));
    assert.equal(parsePnts(pnts({ POINTS_LENGTH: '1', POSITION: { byteOffset: 0 } }, body)).count, 1);
    // Positions past the end of the body fail instead of reading the next bytes.
    assert.throws(() => parsePnts(pnts({ POINTS_LENGTH: 3, POSITION: { byteOffset: 0 } }, body)), RangeError);
  });
});

describe('glTF documents', () => {
  it('reads the document of a glb and of a glTF file, and refuses a damaged one in the page\'s words', () => {
    const glb = triangleGlb();
    const { doc, binary } = gltfDocument(glb);
    assert.equal(binary, true);
    assert.equal(doc.asset.version, '2.0');
    const text = new TextEncoder().encode(JSON.stringify({ asset: { version: '2.0' } }));
    assert.deepEqual(gltfDocument(text), { doc: { asset: { version: '2.0' } }, binary: false });
    const cases = [
      [glb.subarray(0, 30), 'glb 文件不完整或已损坏'],
      [new TextEncoder().encode('{"asset": '), 'glTF 文件不是有效的 JSON'],
      [new TextEncoder().encode('[1, 2]'), 'glTF 文件不是有效的 JSON'],
    ];
    for (const [bytes, said] of cases) assert.throws(() => gltfDocument(bytes), { message: said });
  });

  it('decodes data: addresses, base64 or percent-escaped, and refuses broken ones', () => {
    const cases = [
      ['data:application/octet-stream;base64,AAEC/w==', 'application/octet-stream', [0, 1, 2, 255]],
      ['data:application/gltf-buffer;base64,AA%3D%3D', 'application/gltf-buffer', [0]],
      ['data:;base64,', 'application/octet-stream', []],
      ['data:,a%00%FFb', 'application/octet-stream', [0x61, 0, 0xff, 0x62]],
      ['data:text/plain;charset=utf-8,é', 'text/plain', [0xc3, 0xa9]],
    ];
    for (const [uri, type, bytes] of cases) {
      const read = dataUriBytes(uri);
      assert.equal(read.type, type, uri);
      assert.deepEqual([...read.bytes], bytes, uri);
    }
    for (const uri of ['data:application/octet-stream;base64,@@@', 'data:no-comma', 'blob:x,y']) {
      assert.throws(() => dataUriBytes(uri), { message: '模型内嵌的数据地址无效' }, uri);
    }
  });

  it('hands every buffer and image held in a data: address over as an address the page may read', () => {
    const doc = {
      buffers: [{ uri: 'data:application/octet-stream;base64,AQI=', byteLength: 2 }, { uri: 'tri.bin' }, { byteLength: 4 }],
      images: [{ uri: 'DATA:image/png;base64,iVBO' }, { bufferView: 0, mimeType: 'image/png' }, { uri: 'a.png' }],
    };
    const handed = [];
    replaceDataUris(doc, ({ type, bytes }) => {
      handed.push([type, [...bytes]]);
      return `blob:${handed.length}`;
    });
    assert.deepEqual(doc.buffers.map((b) => b.uri), ['blob:1', 'tri.bin', undefined]);
    assert.deepEqual(doc.images.map((i) => i.uri), ['blob:2', undefined, 'a.png']);
    assert.deepEqual(handed, [['application/octet-stream', [1, 2]], ['image/png', [0x89, 0x50, 0x4e]]]);
  });

  it('names the decoders a document needs, and what it requires that nothing reads', () => {
    const cases = [
      [{}, []],
      [{ extensionsUsed: ['KHR_materials_unlit'] }, []],
      [{ extensionsUsed: ['KHR_draco_mesh_compression'], extensionsRequired: ['KHR_draco_mesh_compression'] }, ['draco']],
      [{ extensionsRequired: ['KHR_texture_basisu', 'EXT_meshopt_compression'] }, ['meshopt', 'ktx2']],
      [{ extensionsUsed: 'KHR_draco_mesh_compression' }, []],
    ];
    for (const [doc, decoders] of cases) assert.deepEqual(decodersNeeded(doc), decoders, JSON.stringify(doc));
    checkRequiredExtensions({ extensionsRequired: ['KHR_draco_mesh_compression', 'KHR_mesh_quantization', 'EXT_texture_webp'] });
    assert.throws(() => checkRequiredExtensions({ extensionsRequired: ['KHR_mesh_quantization', 'EXT_fancy', 'KHR_gaussian'] }),
      { message: '预览暂不支持模型所需的扩展：EXT_fancy、KHR_gaussian' });
  });

  it('says the glTF loader\'s failures in the page\'s words', () => {
    const cases = [
      ['THREE.GLTFLoader: No DRACOLoader instance provided.', '无法解码 Draco 压缩的网格'],
      ['THREE.DRACOLoader: Decoding failed: bad stream', '无法解码 Draco 压缩的网格'],
      ['THREE.GLTFLoader: setMeshoptDecoder must be called before loading compressed files', '无法解码 meshopt 压缩的网格'],
      ['THREE.KTX2Loader: Missing initialization with `.detectSupport( renderer )`.', '无法解码 KTX2 纹理'],
      ['THREE.GLTFLoader: Failed to load buffer "data:application/octet-stream;base64,AAAA".', '无法读取模型的缓冲数据'],
      ['THREE.GLTFLoader: Image 0 is missing URI and bufferView', '无法读取模型的纹理图像'],
      ['THREE.GLTFLoader: Unsupported asset. glTF versions >=2.0 are supported.', '只能预览 glTF 2.0 模型'],
      ['Unexpected token } in JSON', '无法解析模型内容，文件可能已损坏'],
      ['读取失败 (404): yelt-preview://localhost/j/root', '读取失败 (404): yelt-preview://localhost/j/root'],
    ];
    for (const [message, said] of cases) assert.equal(loaderFailureText(new Error(message)), said, message);
    assert.equal(loaderFailureText('plain text'), '无法解析模型内容，文件可能已损坏');
  });
});

describe('tiles', () => {
  it('applies a transform of exactly 16 numbers, column-major', () => {
    const parent = [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 1, 1, 1];
    const move = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1];
    assert.deepEqual(tileMatrix({ transform: move }, parent), [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 21, 41, 61, 1]);
    assert.equal(tileMatrix({ transform: move.slice(0, 15) }, parent), parent);
    assert.equal(tileMatrix({ transform: [...move.slice(0, 15), '1'] }, parent), parent);
    assert.equal(tileMatrix({}, parent), parent);
  });

  it('lists content first, then contents, by uri or url', () => {
    const tile = {
      content: { url: 'a.b3dm' },
      contents: [{ uri: 'b.pnts', url: 'ignored' }, { uri: '' }, {}, null, { url: 'c.glb' }],
    };
    assert.deepEqual(contentAddresses(tile), ['a.b3dm', 'b.pnts', 'c.glb']);
    assert.deepEqual(contentAddresses({ content: { uri: '' } }), []);
  });
});

// A walk over files held in memory; records what was placed, in order.
function memoryWalk(files) {
  const requested = [];
  const placed = [];
  const fetch = async (url) => {
    requested.push(url);
    const body = files[url.split('#')[0]]; // a fragment is never sent
    if (body === undefined) return { ok: false, status: 404 };
    const bytes = typeof body === 'string' ? new TextEncoder().encode(body) : body;
    return { ok: true, status: 200, text: async () => new TextDecoder().decode(bytes), arrayBuffer: async () => bytes.slice().buffer };
  };
  const show = {
    batched: (model, matrix) => placed.push({ kind: 'b3dm', resourcePath: model.resourcePath, matrix }),
    points: (points, matrix) => placed.push({ kind: 'pnts', count: points.count, matrix }),
    gltf: (url, matrix) => {
      if (url.includes('broken')) throw new Error('glTF parse failed');
      placed.push({ kind: 'gltf', url, matrix });
    },
  };
  const statuses = [];
  const walk = new PreviewWalk({ fetch, show, onStarted: (n) => statuses.push(`读取内容 ${n}`) });
  return { walk, requested, placed, statuses };
}

const move = (x, y, z) => [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1];
const json = (v) => JSON.stringify(v);

describe('tileset walk', () => {
  it('walks depth first and resolves nested tilesets against their own folder', async () => {
    const files = {
      [`${BASE}tileset.json`]: json({
        root: {
          transform: move(100, 0, 0),
          content: { uri: 'tiles/0.b3dm?v=1#x' },
          children: [
            { content: { url: 'sub/tileset.json' }, transform: move(0, 10, 0), children: [{ content: { uri: 'after.glb' } }] },
            { contents: [{ uri: 'cloud.PNTS' }, { uri: 'model.i3dm' }, { uri: 'comp.cmpt' }, { uri: 'ok.gltf' }] },
          ],
        },
      }),
      [`${BASE}tiles/0.b3dm?v=1`]: b3dm({ featureTable: { RTC_CENTER: [1, 2, 3] } }),
      [`${BASE}sub/tileset.json`]: json({ root: { children: [{ content: { uri: 'inner/a.glb' } }] } }),
      [`${BASE}cloud.PNTS`]: pnts({ POINTS_LENGTH: 1, POSITION: { byteOffset: 0 } }, floats([0, 0, 0])),
    };
    const { walk, requested, placed, statuses } = memoryWalk(files);
    await walk.loadTileset(`${BASE}tileset.json`, IDENTITY);

    assert.deepEqual(placed.map((p) => p.url ?? p.kind), [
      'b3dm',
      `${BASE}sub/inner/a.glb`,
      `${BASE}after.glb`,
      'pnts',
      `${BASE}ok.gltf`,
    ]);
    // Tile frame z up, scene y up: (x, y, z) shows at (x, z, -y); glTF
    // content keeps its own axes, points turn with the frame.
    assert.deepEqual(placed[0].matrix, move(101, 3, -2));
    assert.equal(placed[0].resourcePath, `${BASE}tiles/`);
    assert.deepEqual(placed[1].matrix, move(100, 0, -10), 'nested contents inherit the naming tile');
    assert.deepEqual(placed[2].matrix, move(100, 0, -10));
    assert.deepEqual(placed[3].matrix, [1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 100, 0, 0, 1]);
    // i3dm and cmpt are skipped: nothing requested, counted or failed.
    assert.ok(!requested.some((u) => /i3dm|cmpt/.test(u)));
    assert.equal(walk.started, 6);
    assert.equal(walk.shown, 6);
    assert.equal(walk.failureCount, 0);
    assert.deepEqual(statuses, [1, 2, 3, 4, 5, 6].map((n) => `读取内容 ${n}`));
    assert.equal(walk.summaryText(), '6 个内容');
    assert.equal(walk.failureNotice(), '');
  });

  it('counts failing contents and goes on', async () => {
    const files = {
      [`${BASE}tileset.json`]: json({
        root: {
          contents: [
            { uri: 'missing.b3dm' },
            { uri: 'bad.b3dm' },
            { uri: 'bad.pnts' },
            { uri: 'broken.glb' },
            { uri: 'nested/tileset.json' },
            { uri: 'norooot.json' },
            { uri: 'fine.glb' },
          ],
        },
      }),
      [`${BASE}bad.b3dm`]: new Uint8Array(10),
      [`${BASE}bad.pnts`]: pnts({ POINTS_LENGTH: 0 }),
      [`${BASE}norooot.json`]: json({ asset: {} }),
    };
    const { walk, placed } = memoryWalk(files);
    await walk.loadTileset(`${BASE}tileset.json`, IDENTITY);
    assert.equal(placed.length, 1);
    assert.equal(walk.started, 7);
    assert.equal(walk.shown, 1);
    assert.equal(walk.failureCount, 6);
    assert.deepEqual(walk.failures, [
      { address: `${BASE}missing.b3dm`, message: `读取失败 (404): ${BASE}missing.b3dm` },
      { address: `${BASE}bad.b3dm`, message: '无效的 B3DM 内容' },
      { address: `${BASE}bad.pnts`, message: 'PNTS 点数量无效' },
      { address: `${BASE}broken.glb`, message: 'glTF parse failed' },
      { address: `${BASE}nested/tileset.json`, message: '无法读取 tileset.json (404)' },
      { address: `${BASE}norooot.json`, message: 'tileset.json 缺少 root' },
    ]);
    assert.equal(walk.formatFailures(2), [`读取失败 (404): ${BASE}missing.b3dm`, `无效的 B3DM 内容：${BASE}bad.b3dm`, '…另有 4 处失败未列出'].join('\n'));
    assert.equal(walk.summaryText(), '1 个内容，6 个加载失败');
    assert.equal(walk.failureNotice().split('\n')[0], '已显示 1 个内容，6 个内容加载失败：');
    assert.equal(walk.failureNotice().split('\n').at(-1), '（点击本提示可关闭）');
  });

  it('stops at 512 started contents', async () => {
    const children = [];
    for (let i = 0; i < 600; i += 1) children.push({ content: { uri: `t/${i}.glb` }, children: [{ content: { uri: `t/${i}.i3dm` } }] });
    const files = { [`${BASE}tileset.json`]: json({ root: { children } }) };
    const { walk, placed } = memoryWalk(files);
    await walk.loadTileset(`${BASE}tileset.json`, IDENTITY);
    assert.equal(placed.length, 512);
    assert.equal(placed.at(-1).url, `${BASE}t/511.glb`);
    assert.equal(walk.limitReached, true);
    assert.equal(walk.summaryText(), '已加载前 512 个内容（达到上限，其余未显示）');
  });

  it('keeps 20 failures and lists the rest as a count', async () => {
    const contents = [];
    for (let i = 0; i < 30; i += 1) contents.push({ uri: `gone/${i}.pnts` });
    const { walk } = memoryWalk({ [`${BASE}tileset.json`]: json({ root: { contents } }) });
    await walk.loadTileset(`${BASE}tileset.json`, IDENTITY);
    assert.equal(walk.failureCount, 30);
    assert.equal(walk.failures.length, 20);
    const tooltip = walk.formatFailures(20).split('\n');
    assert.equal(tooltip.length, 21);
    assert.equal(tooltip[19], `读取失败 (404): ${BASE}gone/19.pnts`);
    assert.equal(tooltip[20], '…另有 10 处失败未列出');
    const notice = walk.failureNotice().split('\n');
    assert.deepEqual(notice.slice(-2), ['…另有 25 处失败未列出', '（点击本提示可关闭）']);
    assert.equal(notice.length, 1 + 5 + 1 + 1);
    assert.equal(walk.summaryText(), '0 个内容，30 个加载失败');
  });

  it('records an address that does not resolve as written', () => {
    const { walk } = memoryWalk({});
    walk.recordFailure('x.b3dm', 'not a base', 'plain text');
    assert.deepEqual(walk.failures, [{ address: 'x.b3dm', message: 'plain text' }]);
  });
});

// A column-major matrix applied to a point (w = 1) or a direction (w = 0).
const apply = (m, [x, y, z], w) => [0, 1, 2].map((r) => m[r] * x + m[4 + r] * y + m[8 + r] * z + m[12 + r] * w);

function assertNear(actual, expected, tolerance, message) {
  const off = actual.map((v, i) => Math.abs(v - expected[i]));
  assert.ok(off.every((d) => d <= tolerance), `${message}: ${JSON.stringify(actual)} is not ${JSON.stringify(expected)}`);
}

describe('tile set upright in the scene', () => {
  // Each content's scene matrix, read through a walk of one tileset.
  async function placements(root, files = {}) {
    const { walk, placed } = memoryWalk({ [`${BASE}tileset.json`]: json({ root }), ...files });
    await walk.loadTileset(`${BASE}tileset.json`, IDENTITY);
    assert.equal(walk.failureCount, 0, walk.formatFailures(5));
    return placed;
  }

  it('shows a glTF content of an anchored tile set as the same model shows alone: up stays up', async () => {
    // [case, root transform, content tile transform, where the model's origin shows]
    const cases = [
      ['anchored at 116.39, 39.9, 50 m', anchorTransform(116.39, 39.9, 50), null, [0, 0, 0]],
      ['anchored on the equator and prime meridian', anchorTransform(0, 0, 0), null, [0, 0, 0]],
      ['anchored in the south-west, 2500 m up', anchorTransform(-70.6, -33.4, 2500), null, [0, 0, 0]],
      ['anchored next to the pole', anchorTransform(10, 89.95, 0), null, [0, 0, 0]],
      ['anchored, a child 10 m east, 20 m north, 5 m up', anchorTransform(116.39, 39.9, 50), move(10, 20, 5), [10, 5, -20]],
      ['not anchored', null, null, [0, 0, 0]],
      ['moved in a local frame, not on the globe', move(300000, 6300000, 0), null, [300000, 0, -6300000]],
      ['lifted 100 m in a local frame, far from the ellipsoid', move(0, 0, 100), null, [0, 100, 0]],
    ];
    for (const [name, rootTransform, childTransform, origin] of cases) {
      const root = { children: [{ content: { uri: 'model.glb' } }] };
      if (rootTransform) root.transform = rootTransform;
      if (childTransform) root.children[0].transform = childTransform;
      const [{ matrix }] = await placements(root);
      // glTF axes: x east, y up, -z north; the scene is y up.
      assertNear(apply(matrix, [0, 1, 0], 0), [0, 1, 0], 1e-9, `${name}: up`);
      assertNear(apply(matrix, [1, 0, 0], 0), [1, 0, 0], 1e-9, `${name}: east`);
      assertNear(apply(matrix, [0, 0, -1], 0), [0, 0, -1], 1e-9, `${name}: north`);
      assertNear(apply(matrix, [0, 0, 0], 1), origin, 1e-6, `${name}: origin`);
    }
  });

  it('stands points and batched models of an anchored tile set upright too', async () => {
    const anchor = anchorTransform(116.39, 39.9, 50);
    const placed = await placements(
      { transform: anchor, contents: [{ uri: 'cloud.pnts' }, { uri: 'house.b3dm' }] },
      {
        [`${BASE}cloud.pnts`]: pnts({ POINTS_LENGTH: 1, POSITION: { byteOffset: 0 } }, floats([0, 0, 10])),
        [`${BASE}house.b3dm`]: b3dm({ featureTable: { RTC_CENTER: [3, 4, 0] } }),
      },
    );
    const [points, house] = placed;
    // Points are in the tile frame, z up: 10 m up shows 10 m along the scene's up.
    assertNear(apply(points.matrix, [0, 0, 10], 1), [0, 10, 0], 1e-6, 'a point 10 m up');
    assertNear(apply(house.matrix, [0, 1, 0], 0), [0, 1, 0], 1e-9, 'the batched model\'s up');
    assertNear(apply(house.matrix, [0, 0, 0], 1), [3, 0, -4], 1e-6, 'the batched model at its RTC_CENTER');
  });

  it('keeps the first root\'s frame for nested tilesets', async () => {
    const placed = await placements(
      { transform: anchorTransform(116.39, 39.9, 50), content: { uri: 'sub/tileset.json' } },
      { [`${BASE}sub/tileset.json`]: json({ root: { transform: move(0, 0, 7), content: { uri: 'a.glb' } } }) },
    );
    assertNear(apply(placed[0].matrix, [0, 0, 0], 1), [0, 7, 0], 1e-6, 'the nested root 7 m up');
    assertNear(apply(placed[0].matrix, [0, 1, 0], 0), [0, 1, 0], 1e-9, 'its up');
  });
});

describe('fit view', () => {
  // Points spread over a sphere of `radius` around the origin.
  function spherePoints(radius) {
    const out = [];
    const n = 800;
    for (let i = 0; i < n; i += 1) {
      const y = 1 - (2 * (i + 0.5)) / n;
      const ring = Math.sqrt(1 - y * y);
      const turn = i * Math.PI * (3 - Math.sqrt(5));
      out.push(new THREE.Vector3(Math.cos(turn) * ring, y, Math.sin(turn) * ring).multiplyScalar(radius));
    }
    return out;
  }

  it('puts the whole bounding sphere inside the view, wide or tall, clear of the tool bar, filling the narrower side', () => {
    const direction = new THREE.Vector3(1.35, 0.95, 1.35).normalize();
    const height = 600;
    for (const aspect of [0.3, 0.6, 1, 16 / 9, 3.5]) {
      for (const covered of [0, 0.17, 0.3]) {
        for (const radius of [1, 240, 52000]) {
          const { distance, near, far } = fitCamera(radius, 45, aspect, covered);
          const camera = new THREE.PerspectiveCamera(45, aspect, near, far);
          // As the page shifts the view: the middle of the part below the tool bar.
          camera.setViewOffset(aspect * height, height, 0, (-covered * height) / 2, aspect * height, height);
          camera.position.copy(direction).multiplyScalar(distance);
          camera.lookAt(0, 0, 0);
          camera.updateMatrixWorld();
          camera.updateProjectionMatrix();
          // The tool bar covers the view's top from 1 down to 1 - 2 covered.
          const free = { left: -1, right: 1, bottom: -1, top: 1 - 2 * covered };
          let seen = { left: 0, right: 0, bottom: 0, top: 0 };
          for (const p of spherePoints(radius)) {
            const ndc = p.clone().project(camera);
            const where = `aspect ${aspect}, covered ${covered}, radius ${radius}: ${ndc.toArray()}`;
            assert.ok(ndc.x >= free.left && ndc.x <= free.right && ndc.y >= free.bottom && ndc.y <= free.top, `inside the free view at ${where}`);
            assert.ok(Math.abs(ndc.z) <= 1, `between near and far at ${where}`);
            seen = { left: Math.min(seen.left, ndc.x), right: Math.max(seen.right, ndc.x), bottom: Math.min(seen.bottom, ndc.y), top: Math.max(seen.top, ndc.y) };
          }
          const filled = aspect < 1 ? (seen.right - seen.left) / 2 : (seen.top - seen.bottom) / (free.top - free.bottom);
          assert.ok(filled > 0.8, `aspect ${aspect}, covered ${covered}, radius ${radius}: fills ${filled} of the narrower side`);
        }
      }
    }
  });
});

// A view that records what the page would show.
function recordingView({ failRoot = false } = {}) {
  const shown = { title: '转换结果', status: '正在准备', tooltip: null, message: '正在读取本地产物...', error: false, hidden: false, roots: [], fits: 0 };
  let count = 0;
  return {
    shown,
    addContent: () => { count += 1; },
    view: {
      setTitle: (t) => { shown.title = t; },
      setStatus: (t) => { shown.status = t; },
      setStatusTooltip: (t) => { shown.tooltip = t; },
      showMessage: (t, error) => Object.assign(shown, { message: t, error, hidden: false }),
      hideMessage: () => { shown.hidden = true; },
      loadRoot: async (url) => {
        shown.roots.push(url);
        if (failRoot) throw new Error('glTF parse failed');
        count += 1;
      },
      contentCount: () => count,
      fit: () => { shown.fits += 1; },
    },
  };
}

describe('start of the preview', () => {
  it('fails at once, with no request, for a missing job or an unknown format', async () => {
    const cases = [
      [{ job: '', format: 'glb' }, '缺少预览任务标识', '转换结果'],
      [{ job: 'j', format: 'obj' }, '暂不支持 obj 预览', 'OBJ 转换结果'],
      [{ job: 'j', format: '' }, '暂不支持 未知格式 预览', ' 转换结果'],
    ];
    for (const [target, message, title] of cases) {
      const { walk, requested } = memoryWalk({});
      const { view, shown } = recordingView();
      await startPreview({ ...target, base: BASE }, walk, view);
      assert.deepEqual(requested, []);
      assert.deepEqual(shown.roots, []);
      assert.equal(shown.message, message);
      assert.equal(shown.error, true);
      assert.equal(shown.status, '加载失败');
      assert.equal(shown.title, title);
    }
  });

  it('reads a single glTF result from the base followed by root', async () => {
    const { walk } = memoryWalk({});
    const { view, shown } = recordingView();
    await startPreview({ job: 'j', format: 'glb', base: BASE }, walk, view);
    assert.deepEqual(shown.roots, [`${BASE}root`]);
    assert.equal(shown.title, 'GLB 转换结果');
    assert.equal(shown.status, '1 个内容');
    assert.equal(shown.hidden, true);
    assert.equal(shown.fits, 1);

    const failing = recordingView({ failRoot: true });
    await startPreview({ job: 'j', format: 'gltf', base: BASE }, memoryWalk({}).walk, failing.view);
    assert.equal(failing.shown.message, 'glTF parse failed');
    assert.equal(failing.shown.status, '加载失败');
    assert.equal(failing.shown.fits, 0);
  });

  it('fails the whole preview when the top tileset is unusable or nothing shows', async () => {
    const cases = [
      [{}, '无法读取 tileset.json (404)'],
      [{ [`${BASE}tileset.json`]: '{"asset":' }, null],
      [{ [`${BASE}tileset.json`]: json({ asset: {} }) }, 'tileset.json 缺少 root'],
      [{ [`${BASE}tileset.json`]: json({ root: {} }) }, '产物中没有可显示的三维内容'],
      [{ [`${BASE}tileset.json`]: json({ root: { content: { uri: 'a.b3dm' } } }) },
        `产物中没有可显示的三维内容：\n读取失败 (404): ${BASE}a.b3dm`],
    ];
    for (const [files, message] of cases) {
      const { walk } = memoryWalk(files);
      const { view, shown } = recordingView();
      await startPreview({ job: 'j', format: '3dtiles', base: BASE }, walk, view);
      assert.equal(shown.status, '加载失败');
      assert.equal(shown.error, true);
      if (message) assert.equal(shown.message, message);
      else assert.match(shown.message, /JSON/);
      assert.equal(shown.fits, 0);
    }
  });

  it('shows the summary and the failure notice when some contents failed', async () => {
    const files = {
      [`${BASE}tileset.json`]: json({ root: { contents: [{ uri: 'a.glb' }, { uri: 'gone.glb' }] } }),
    };
    const { walk } = memoryWalk(files);
    walk.show.gltf = async (url) => {
      if (url.endsWith('gone.glb')) throw new Error(`读取失败 (404): ${url}`);
      placedCount.addContent();
    };
    const placedCount = recordingView();
    await startPreview({ job: 'j', format: '3dtiles', base: BASE }, walk, placedCount.view);
    const { shown } = placedCount;
    assert.equal(shown.status, '1 个内容，1 个加载失败');
    assert.equal(shown.tooltip, `读取失败 (404): ${BASE}gone.glb`);
    assert.equal(shown.message, `已显示 1 个内容，1 个内容加载失败：\n读取失败 (404): ${BASE}gone.glb\n（点击本提示可关闭）`);
    assert.equal(shown.error, false);
    assert.equal(shown.fits, 1);
  });
});
