// Saving results in Chromium with a stand-in bridge: the message says where
// a save went, and the next dialog opens where the last save went unless the
// page names a place of its own.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startPageHarness } from "../support/pages/page_harness.mjs";
import { fixturePage, pageRecord } from "./adapter_fixture.mjs";

let harness;
before(async () => {
  harness = await startPageHarness({ pages: { "/fixture.html": fixturePage } });
});
after(async () => harness && (await harness.close()));

const quiet = { agent_pending_approvals: { items: [] }, engine_manifest: { available: true, output: "{}" } };

// A fresh page (nothing saved yet) whose toasts are recorded as page calls.
async function savingPage(commands) {
  const opened = await harness.open("/fixture.html", { commands: { ...quiet, auth_status: { authenticated: true }, ...commands } });
  await opened.bridge.settle();
  await opened.page.evaluate(() => {
    window.toast = (level, text) => window.__pageCalls.push(["toast", level, text]);
  });
  await pageRecord(opened.page, true);
  const run = (expr) => opened.page.evaluate(`(async () => { await ${expr}; })()`);
  return { ...opened, run };
}

describe("where a save went", () => {
  test("a save says its place in the log and the toast, and the next dialogs open in its folder", async () => {
    const picks = ["/home/u/out/model.glb", "/home/u/out/more.glb", "/home/u/batch", "/elsewhere/x.glb"];
    const opened = await savingPage({
      get_job: (args) => ({ job_id: args.jobId, input: "/data/" + args.jobId + ".obj", status: "ready" }),
      pick_output_path: (args, i) => picks[i],
      export_artifact: (args) => ({ success: true, job_id: args.request.job_id, destination: args.request.destination }),
      export_batch: { success: true, exported: 2, failed: 0, results: [] },
    });
    await opened.run(`saveDesktopArtifact("job-1", "glb")`);
    const first = await pageRecord(opened.page, true);
    assert.deepEqual(first.logs, [["ok", "已保存到本地：/home/u/out/model.glb"]]);
    assert.deepEqual(first.calls, [["toast", "ok", "已保存到本地：/home/u/out/model.glb"]]);

    await opened.run(`saveDesktopArtifact("job-2", "glb")`);
    await opened.run(`saveDesktopBatchArtifact([{ job_id: "job-1" }, { job_id: "job-2" }], "glb")`);
    // A place the page names wins over the last save's folder.
    await opened.run(`saveDesktopArtifact("job-3", "glb", "/elsewhere/x.glb")`);
    assert.deepEqual(opened.bridge.callsOf("pick_output_path").map((c) => c.args), [
      { to: "glb", suggestedName: "job-1", batch: false },
      { to: "glb", suggestedName: "job-2", batch: false, suggestedPath: "/home/u/out/job-2.obj" },
      { to: "glb", suggestedName: "converted", batch: true, suggestedPath: "/home/u/out/converted" },
      { to: "glb", suggestedName: "x", batch: false, suggestedPath: "/elsewhere/x.glb" },
    ]);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, [
      ["ok", "已保存到本地：/home/u/out/more.glb"],
      ["ok", "批量保存 2/2：/home/u/batch"],
      ["ok", "已保存到本地：/elsewhere/x.glb"],
    ]);
  });

  test("the place the host answers is the one shown; a cancelled dialog leaves the last folder", async () => {
    const opened = await savingPage({
      get_job: { job_id: "job-1", input: "/data/city.obj", status: "ready" },
      pick_output_path: (args, i) => (i === 0 ? "/out/tiles" : null),
      export_artifact: { success: true, destination: "/out/tiles/city-3dtiles" },
    });
    await opened.run(`saveDesktopArtifact("job-1", "3dtiles")`);
    await opened.run(`saveDesktopArtifact("job-1", "3dtiles")`);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, [["ok", "已保存到本地：/out/tiles/city-3dtiles"]]);
    assert.equal(opened.bridge.callsOf("pick_output_path")[1].args.suggestedPath, "/out/tiles/city.obj");
  });
});
