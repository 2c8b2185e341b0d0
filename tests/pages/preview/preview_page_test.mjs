// The preview page in Chromium, reading fixture files through `assetBase`.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { startPageHarness } from '../../support/pages/page_harness.mjs';
import { anchorTransform, b3dm, boxGlb, floats, pnts, triangleGlb } from './tile_fixtures.mjs';

const json = (v) => JSON.stringify(v);
const triangleBin = floats([0, 0, 0, 1, 0, 0, 0, 1, 0]);
// A glTF result of one triangle whose buffer is at `uri`.
const triangleGltf = (uri) =>
  json({
    asset: { version: '2.0' },
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{ buffer: 0, byteLength: 36 }],
    buffers: [{ uri, byteLength: 36 }],
  });

const fixtures = {
  '/fx/one/root': triangleGlb(),
  // A glTF result whose buffer lies beside it.
  '/fx/sep/root': triangleGltf('tri.bin'),
  '/fx/sep/tri.bin': triangleBin,
  // As the engine writes a glTF result: its buffer held in a data: address.
  '/fx/embedded/root': triangleGltf(`data:application/octet-stream;base64,${Buffer.from(triangleBin).toString('base64')}`),
  // A meshopt stream that does not decode, its fallback buffer without bytes.
  '/fx/meshopt/root': json({
    asset: { version: '2.0' },
    extensionsUsed: ['EXT_meshopt_compression'],
    extensionsRequired: ['EXT_meshopt_compression'],
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 } }] }],
    accessors: [{ bufferView: 0, componentType: 5126, count: 3, type: 'VEC3', min: [0, 0, 0], max: [1, 1, 0] }],
    bufferViews: [{
      buffer: 1, byteLength: 36, byteStride: 12,
      extensions: { EXT_meshopt_compression: { buffer: 0, byteLength: 40, byteStride: 12, count: 3, mode: 'ATTRIBUTES' } },
    }],
    buffers: [
      { uri: `data:application/octet-stream;base64,${Buffer.alloc(40, 0xff).toString('base64')}`, byteLength: 40 },
      { byteLength: 36, extensions: { EXT_meshopt_compression: { fallback: true } } },
    ],
  }),
  '/fx/unread/root': json({ asset: { version: '2.0' }, extensionsUsed: ['EXT_fancy'], extensionsRequired: ['EXT_fancy'] }),
  '/fx/tiles/tileset.json': json({
    root: {
      content: { uri: 'tiles/0.b3dm' },
      children: [
        { content: { uri: 'tiles/gone.b3dm' } },
        { content: { uri: 'cloud.pnts' }, transform: [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1] },
      ],
    },
  }),
  '/fx/tiles/tiles/0.b3dm': b3dm({ featureTable: { RTC_CENTER: [2, 0, 0] } }),
  '/fx/tiles/cloud.pnts': pnts(
    { POINTS_LENGTH: 2, POSITION: { byteOffset: 0 }, RGB: { byteOffset: 24 } },
    new Uint8Array([...floats([0, 0, 0, 1, 1, 1]), 255, 0, 0, 0, 255, 0]),
  ),
  // A red box 3 m wide and 8 m tall, alone and placed on the globe.
  '/fx/box/root': boxGlb([3, 8, 3], [0.6, 0.02, 0.01]),
  '/fx/placed/tileset.json': json({
    root: { transform: anchorTransform(116.39, 39.9, 50), content: { uri: 'tiles/0.glb' } },
  }),
  '/fx/placed/tiles/0.glb': boxGlb([3, 8, 3], [0.6, 0.02, 0.01]),
  '/fx/bad/tileset.json': json({ root: { content: { uri: 'a.b3dm' } } }),
  '/fx/bad/a.b3dm': new Uint8Array(40),
};
const pages = Object.fromEntries(Object.entries(fixtures).map(([k, v]) => [k, typeof v === 'string' ? v : Buffer.from(v)]));

let harness;
before(async () => {
  harness = await startPageHarness({ pages });
});
after(async () => harness && (await harness.close()));

// Opens the preview with `query` and waits until it has shown or failed.
// Software WebGL: a small view keeps each frame cheap.
async function preview(t, query, size = { width: 480, height: 320 }) {
  const requests = [];
  const { page, bridge, context } = await harness.open(`/preview/index.html?${query}`, {
    beforeLoad: async (p) => {
      await p.setViewportSize(size);
      p.on('request', (r) => requests.push(new URL(r.url()).pathname));
      // Every frame the page draws begins with clearing the canvas.
      await p.addInitScript(() => {
        window.__framesDrawn = 0;
        const clear = WebGL2RenderingContext.prototype.clear;
        WebGL2RenderingContext.prototype.clear = function countedClear(mask) {
          window.__framesDrawn += 1;
          return clear.call(this, mask);
        };
      });
    },
  });
  await page.waitForFunction(() => {
    const s = document.getElementById('status').textContent;
    return s !== '正在准备' && !s.startsWith('读取内容');
  }, null, { timeout: 60000, polling: 50 });
  const shown = await page.evaluate(() => {
    const m = document.getElementById('message');
    const status = document.getElementById('status');
    return {
      title: document.getElementById('title').textContent,
      status: status.textContent,
      tooltip: status.title,
      message: m.textContent,
      error: m.classList.contains('error'),
      hidden: m.classList.contains('hidden'),
      canvas: document.querySelector('#viewport canvas') !== null,
    };
  });
  // The render loop of a finished page would slow the next ones down.
  t.after(() => context.close());
  return { page, shown, requests, errors: bridge.errors };
}

const fixtureRequests = (requests) => requests.filter((p) => p.startsWith('/fx/'));

const modelExtentScript = fs.readFileSync(new URL('../../support/pages/model_extent.js', import.meta.url), 'utf8');

// Until the view says it has drawn its last frame and rests.
async function settled(page) {
  await page.waitForSelector('#viewport[data-view="settled"]', { state: 'attached', timeout: 60000 });
}

const framesDrawn = (page) => page.evaluate(() => window.__framesDrawn);

// The frames the page draws while the browser shows `count` frames of its own.
async function framesDrawnOver(page, count) {
  const before = await framesDrawn(page);
  await page.evaluate((n) => new Promise((done) => {
    const next = (left) => (left === 0 ? done() : requestAnimationFrame(() => next(left - 1)));
    next(n);
  }), count);
  return (await framesDrawn(page)) - before;
}

// Where the red model shows once the view rests, and the bottom of the tool
// bar over the view.
async function modelOnScreen(page) {
  await settled(page);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const png = (await page.screenshot()).toString('base64');
  const extent = await page.evaluate(`(${modelExtentScript})(${JSON.stringify(png)})`);
  extent.toolbarBottom = await page.evaluate(() => document.getElementById('toolbar').getBoundingClientRect().bottom);
  return extent;
}

// The whole model in the view: clear of its edges and of the tool bar.
function assertWhollyInView(extent, what) {
  const inside = extent.count > 0 && extent.left >= 2 && extent.right <= extent.width - 2 &&
    extent.top >= extent.toolbarBottom + 2 && extent.bottom <= extent.height - 2;
  assert.ok(inside, `${what}: the model is not wholly in view: ${JSON.stringify(extent)}`);
}

describe('preview page', () => {
  it('shows a tiny glb read from the base followed by root', async (t) => {
    const { shown, requests, errors } = await preview(t, 'job=job-1&format=GLB&assetBase=/fx/one/');
    assert.deepEqual(errors, []);
    assert.equal(shown.status, '1 个内容');
    assert.equal(shown.title, 'GLB 转换结果');
    assert.equal(shown.hidden, true);
    assert.equal(shown.canvas, true);
    assert.deepEqual(fixtureRequests(requests), ['/fx/one/root']);
    assert.deepEqual(requests.filter((p) => p.startsWith('/vendor/')), [], 'a result without compression reads no decoder');
  });

  it('reads a glTF result whose buffer is held in a data: address, and says in its words what it cannot read', async (t) => {
    const shown = await preview(t, 'job=j&format=gltf&assetBase=/fx/embedded/');
    assert.deepEqual(shown.errors, []);
    assert.equal(shown.shown.status, '1 个内容');
    assert.deepEqual(fixtureRequests(shown.requests), ['/fx/embedded/root']);
    // [result, what the page says]
    const cases = [
      ['/fx/unread/', '预览暂不支持模型所需的扩展：EXT_fancy'],
      ['/fx/meshopt/', '无法解码 meshopt 压缩的网格'],
    ];
    for (const [base, said] of cases) {
      const failed = await preview(t, `job=j&format=gltf&assetBase=${base}`);
      assert.equal(failed.shown.status, '加载失败', base);
      assert.equal(failed.shown.message, said, base);
    }
  });

  it('reads the buffer of a glTF result from beside it', async (t) => {
    const { shown, requests, errors } = await preview(t, 'job=j&format=gltf&assetBase=/fx/sep/');
    assert.deepEqual(errors, []);
    assert.equal(shown.status, '1 个内容');
    assert.deepEqual(fixtureRequests(requests), ['/fx/sep/root', '/fx/sep/tri.bin']);
  });

  it('shows a tileset with a failing content, and a click hides the notice', async (t) => {
    const { page, shown, requests, errors } = await preview(t, 'job=j&format=3dtiles&assetBase=/fx/tiles/');
    assert.deepEqual(errors, []);
    assert.equal(shown.status, '2 个内容，1 个加载失败');
    assert.equal(shown.error, false);
    assert.equal(shown.hidden, false);
    const gone = `${harness.origin}/fx/tiles/tiles/gone.b3dm`;
    const notice = `已显示 2 个内容，1 个内容加载失败：\n读取失败 (404): ${gone}\n（点击本提示可关闭）`;
    assert.equal(shown.message, notice);
    // The line breaks show as such.
    assert.equal(await page.evaluate(() => document.getElementById('message').innerText), notice);
    assert.equal(shown.tooltip, `读取失败 (404): ${gone}`);
    assert.deepEqual(fixtureRequests(requests), ['/fx/tiles/tileset.json', '/fx/tiles/tiles/0.b3dm', '/fx/tiles/tiles/gone.b3dm', '/fx/tiles/cloud.pnts']);

    await page.click('#message');
    assert.equal(await page.evaluate(() => document.getElementById('message').classList.contains('hidden')), true);
    // The fit button puts the view back; it leaves the counts alone.
    await page.click('#reset-view');
    assert.equal(await page.evaluate(() => document.getElementById('status').textContent), '2 个内容，1 个加载失败');
  });

  it('stands a tile set placed on the globe upright, as its model shows alone, and fits it in view', async (t) => {
    for (const size of [{ width: 480, height: 320 }, { width: 260, height: 420 }]) {
      const alone = await preview(t, 'job=j&format=glb&assetBase=/fx/box/', size);
      const model = await modelOnScreen(alone.page);
      const placed = await preview(t, 'job=j&format=3dtiles&assetBase=/fx/placed/', size);
      assert.equal(placed.shown.status, '1 个内容');
      const tiles = await modelOnScreen(placed.page);
      const where = `${size.width}x${size.height}`;
      // Upright: 8 m up against 3 m across, seen from above at a slant.
      assert.ok(model.bottom - model.top > 1.5 * (model.right - model.left), `${where}: the glb stands: ${JSON.stringify(model)}`);
      for (const side of ['left', 'top', 'right', 'bottom']) {
        assert.ok(Math.abs(tiles[side] - model[side]) <= 2, `${where}: the tile set shows as the glb on the ${side}: ${JSON.stringify([tiles, model])}`);
      }
      assertWhollyInView(model, `${where} glb`);
      assertWhollyInView(tiles, `${where} 3dtiles`);
    }
  });

  it('puts a dragged view back where the fit had it, at once', async (t) => {
    const { page } = await preview(t, 'job=j&format=3dtiles&assetBase=/fx/placed/');
    const fitted = await modelOnScreen(page);
    // A drag with the right button pans; the fit button is pressed while the pan still eases out.
    await page.mouse.move(240, 200);
    await page.mouse.down({ button: 'right' });
    await page.mouse.move(60, 120, { steps: 5 });
    await page.mouse.up({ button: 'right' });
    await page.click('#reset-view');
    const refitted = await modelOnScreen(page);
    for (const side of ['left', 'top', 'right', 'bottom']) {
      assert.ok(Math.abs(refitted[side] - fitted[side]) <= 2, `back on the ${side}: ${JSON.stringify([refitted, fitted])}`);
    }
  });

  it('draws after loading, each camera change with its easing, a resize and a fit, and rests in between', async (t) => {
    const { page } = await preview(t, 'job=j&format=glb&assetBase=/fx/box/');
    await settled(page);
    assert.ok((await framesDrawn(page)) > 0, 'the loaded model was drawn');
    assert.equal(await framesDrawnOver(page, 30), 0, 'no frame while nothing moves');

    // A drag turns the view; it eases out after the button is let go.
    await page.mouse.move(240, 200);
    await page.mouse.down();
    const beforeDrag = await framesDrawn(page);
    await page.mouse.move(160, 160, { steps: 5 });
    await page.mouse.up();
    const released = await framesDrawn(page);
    assert.ok(released > beforeDrag, 'the drag was drawn');
    await settled(page);
    assert.ok((await framesDrawn(page)) - released > 2, 'the easing after the drag was drawn');
    assert.equal(await framesDrawnOver(page, 30), 0, 'no frame once the easing ended');

    for (const [what, change] of [
      ['适配视图', () => page.click('#reset-view')],
      ['a resize', () => page.setViewportSize({ width: 400, height: 300 })],
    ]) {
      const before = await framesDrawn(page);
      await change();
      // The resize reaches the page a little later than the call returns.
      await page.waitForFunction((n) => window.__framesDrawn > n, before, { timeout: 20000 })
        .catch(() => assert.fail(`${what} was not drawn`));
      await settled(page);
      assert.equal(await framesDrawnOver(page, 30), 0, `no frame after ${what}`);
    }
  });

  it('fits the model again for a view that changed its shape', async (t) => {
    const { page } = await preview(t, 'job=j&format=3dtiles&assetBase=/fx/placed/', { width: 480, height: 320 });
    assertWhollyInView(await modelOnScreen(page), 'wide');
    // Narrowed after the fit, the model no longer fits until the fit button is pressed.
    await page.setViewportSize({ width: 140, height: 320 });
    await page.click('#reset-view');
    assertWhollyInView(await modelOnScreen(page), 'narrowed and fitted again');
  });

  it('fails with the failures listed when nothing can be shown', async (t) => {
    const { shown } = await preview(t, 'job=j&format=3dtiles&assetBase=/fx/bad/');
    assert.equal(shown.status, '加载失败');
    assert.equal(shown.error, true);
    assert.equal(shown.message, `产物中没有可显示的三维内容：\n无效的 B3DM 内容：${harness.origin}/fx/bad/a.b3dm`);
  });

  it('errors at once, with no request sent, for an unknown format or a missing job', async (t) => {
    const cases = [
      ['job=j&format=obj&assetBase=/fx/one/', '暂不支持 obj 预览', 'OBJ 转换结果'],
      ['format=glb&assetBase=/fx/one/', '缺少预览任务标识', '转换结果'],
      ['job=&format=3dtiles&assetBase=/fx/tiles/', '缺少预览任务标识', '转换结果'],
    ];
    for (const [query, message, title] of cases) {
      const { page, shown, requests, errors } = await preview(t, query);
      assert.deepEqual(errors, [], query);
      assert.deepEqual(requests, ['/preview/index.html', '/assets/preview-Cw2Tu1wz.js'], query);
      assert.equal(shown.status, '加载失败', query);
      assert.equal(shown.message, message, query);
      assert.equal(shown.error, true, query);
      assert.equal(shown.title, title, query);
      // Nothing was fitted, so the fit button does nothing.
      await page.click('#reset-view');
      assert.equal(await page.evaluate(() => document.getElementById('status').textContent), '加载失败');
    }
  });
});
