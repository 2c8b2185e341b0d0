// The workbench's graph canvas in Chromium: an idle page asks for no
// animation frame, and every change the user sees (a node added, dragged,
// linked, the view zoomed, an input chosen, the window resized) is drawn.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { until } from "./adapter_fixture.mjs";
import {
  clickTile,
  freshGraph,
  graphToClient,
  linkByMouse,
  mouseDrag,
  nodesOf,
  slotPoint,
  useWorkbench,
} from "./workbench_fixture.mjs";

// Counts the animation-frame callbacks the page runs, whoever asked for them,
// and keeps the ones asked for that have not run yet.
const countFrames = (page) =>
  page.addInitScript(() => {
    window.__frames = 0;
    window.__framesDue = new Set();
    const request = window.requestAnimationFrame.bind(window);
    const cancel = window.cancelAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      const id = request((time) => {
        window.__framesDue.delete(id);
        window.__frames += 1;
        callback(time);
      });
      window.__framesDue.add(id);
      return id;
    };
    window.cancelAnimationFrame = (id) => {
      window.__framesDue.delete(id);
      cancel(id);
    };
  });

const wb = useWorkbench({ beforeLoad: countFrames });

// Frames the page ran during `ms` of real time with nobody touching it, and
// whether one was still due at the end.
function framesOver(page, ms) {
  return page.evaluate(
    (wait) =>
      new Promise((resolve) => {
        const start = window.__frames;
        setTimeout(() => resolve({ ran: window.__frames - start, due: window.__framesDue.size }), wait);
      }),
    ms,
  );
}

// Waits until the page has gone quiet: a stretch without any frame, and none due.
async function settled(page) {
  let last = null;
  await until(async () => {
    last = await framesOver(page, 300);
    return last.ran === 0 && last.due === 0;
  }, "the canvas to go quiet").catch((e) => {
    throw new Error(e.message + ": still " + JSON.stringify(last) + " frames in 300 ms");
  });
}

// The colour drawn at a client point of the canvas, as "#rrggbb".
function colourAt(page, [x, y]) {
  return page.evaluate(([cx, cy]) => {
    const canvas = CANVAS.canvas;
    const r = canvas.getBoundingClientRect();
    const ratio = canvas.width / r.width;
    const [red, green, blue] = canvas.getContext("2d").getImageData(Math.round((cx - r.left) * ratio), Math.round((cy - r.top) * ratio), 1, 1).data;
    return "#" + [red, green, blue].map((v) => v.toString(16).padStart(2, "0")).join("").toUpperCase();
  }, [x, y]);
}

// A point in the node's accent square (beside its letter), in client coordinates.
async function accentOf(page, nodeId) {
  const [x, y] = await page.evaluate((id) => Array.from(GRAPH.getNodeById(id).pos), nodeId);
  return graphToClient(page, [x + 16, y + 10]);
}

// A copy of what the canvas shows, to tell a drawn change from none.
const picture = (page) => page.evaluate(() => CANVAS.canvas.toDataURL());

describe("drawing on demand", () => {
  test("an idle workbench runs no animation frame once loaded", async () => {
    const { page } = wb;
    // Clearing closes the preview pane; once the pane's height has settled
    // (a while later, however busy the machine) the page fits the graph's
    // surface to it again and draws that. The surface written anew is the
    // page's sign that its own last work is done.
    await page.evaluate(() => {
      window.__surfaceFits = 0;
      window.__surfaceWatch = new MutationObserver(() => (window.__surfaceFits += 1));
      window.__surfaceWatch.observe(CANVAS.canvas, { attributeFilter: ["width"] });
    });
    await freshGraph(page);
    await until(() => page.evaluate(() => window.__surfaceFits > 0), "the graph's surface fitted to the closed preview pane");
    await page.evaluate(() => window.__surfaceWatch.disconnect());
    await settled(page);
    const frames = await framesOver(page, 2000);
    assert.deepEqual(frames, { ran: 0, due: 0 }, "animation frames in two idle seconds");
  });

  test("every visible change is drawn, then the page goes quiet again", async () => {
    const { page, bridge } = wb;
    await freshGraph(page);
    await settled(page);
    const OBJ_BLUE = "#1E76B9";
    const GIS_3D_BLUE = "#0F5EA8";

    // A node added from the library shows its mesh-blue square.
    const obj = await clickTile(page, "source-formats", "obj");
    await until(async () => (await colourAt(page, await accentOf(page, obj.id))) === OBJ_BLUE, "the new node drawn");
    await settled(page);

    // Dragged by its title row, it is drawn where it went and gone from where it was.
    const from = await accentOf(page, obj.id);
    const grip = await graphToClient(page, [obj.pos[0] + 120, obj.pos[1] + 18]);
    await mouseDrag(page, grip, [grip[0], grip[1] + 120]);
    const moved = (await nodesOf(page)).find((n) => n.id === obj.id);
    assert.equal(moved.pos[1], obj.pos[1] + 120, "the node moved with the mouse");
    await until(async () => (await colourAt(page, await accentOf(page, obj.id))) === OBJ_BLUE, "the node drawn where it went");
    assert.notEqual(await colourAt(page, from), OBJ_BLUE, "the node is no longer drawn where it was");
    await settled(page);

    // A link drawn with the mouse turns the target's input mark blue.
    const target = await page.evaluate(() => DEFAULT_OUTPUT_NODE.id);
    const input = await slotPoint(page, target, true, 0);
    assert.equal(await colourAt(page, input), "#A0A0A0", "a free input's mark");
    const glb = await clickTile(page, "source-formats", "glb");
    await settled(page);
    await linkByMouse(page, glb.id, target);
    await until(async () => (await colourAt(page, input)) === OBJ_BLUE, "the linked input drawn");
    await settled(page);

    // An input chosen through the adapter's file dialog shows its name on the node.
    bridge.commands.pick_input_path = "/data/city.glb";
    bridge.commands.agent_scope_open = { scope_id: "scope-1", expires_at: 1767229200 };
    let before = await picture(page);
    await page.evaluate((id) => window.triggerUpload(GRAPH.getNodeById(id)), glb.id);
    await until(async () => (await picture(page)) !== before, "the chosen input drawn");
    await settled(page);

    // A zoom by the wheel redraws the whole view.
    before = await picture(page);
    const centre = await graphToClient(page, await page.evaluate(() => [DEFAULT_OUTPUT_NODE.pos[0], DEFAULT_OUTPUT_NODE.pos[1]]));
    await page.mouse.move(centre[0], centre[1]);
    await page.mouse.wheel(0, -240);
    await until(async () => (await picture(page)) !== before, "the zoomed view drawn");
    assert.notEqual(await page.evaluate(() => CANVAS.ds.scale), 1, "the view zoomed");
    await until(async () => (await colourAt(page, await accentOf(page, target))) === GIS_3D_BLUE, "the node drawn at the new scale");
    await settled(page);

    // A smaller window: the canvas is fitted and drawn anew.
    const size = page.viewportSize();
    await page.setViewportSize({ width: size.width - 120, height: size.height - 60 });
    await until(async () => (await colourAt(page, await accentOf(page, target))) === GIS_3D_BLUE, "the node drawn after the resize");
    await settled(page);
    await page.setViewportSize(size);
    await page.evaluate(() => CANVAS.ds.reset());
    assert.deepEqual(bridge.errors, []);
  });
});
