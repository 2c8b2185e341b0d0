// The shared page harness itself: built assets served, stand-in bridge, clock.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { nodeModules } from "../support/node_modules.mjs";
import { assetDir, sequence, startPageHarness } from "../support/pages/page_harness.mjs";

let harness;
before(async () => {
  harness = await startPageHarness({ pages: { "/blank.html": "<!DOCTYPE html><title>blank</title>" } });
});
after(async () => harness && (await harness.close()));

test("the built folder holds the pages and the graph library's core build from node_modules", async () => {
  const { page } = await harness.open("/index.html");
  const loaded = await page.evaluate(async () => {
    const script = document.createElement("script");
    script.src = "./vendor/litegraph.min.js";
    await new Promise((resolve, reject) => {
      script.onload = resolve;
      script.onerror = reject;
      document.head.appendChild(script);
    });
    const css = await fetch("./vendor/litegraph.css");
    const licence = await (await fetch("./vendor/LICENSE-litegraph.txt")).text();
    return [typeof window.LiteGraph, typeof window.LGraphCanvas, css.status, licence.includes("MIT")];
  });
  assert.deepEqual(loaded, ["object", "function", 200, true]);
  assert.deepEqual(
    fs.readFileSync(path.join(assetDir, "vendor/litegraph.min.js")),
    fs.readFileSync(path.join(nodeModules, "litegraph.js/build/litegraph.core.min.js")),
  );
  assert.equal(await page.title().then((t) => t.length > 0), true);
  const outside = await page.evaluate(() => fetch("/../../etc/passwd").then((r) => r.status));
  assert.equal(outside, 404);
});

test("the stand-in bridge answers from the script, refuses with plain texts and logs every call", async () => {
  const { page, bridge } = await harness.open("/blank.html", {
    commands: {
      get_job: (args) => ({ job_id: args.jobId, status: "ready" }),
      list_jobs: [],
      auth_status: sequence({ authenticated: false }, { authenticated: true }),
      cancel_job: () => {
        throw "cancel lock poisoned";
      },
      retry_job: () => {
        throw new Error("decode retry request: bad");
      },
    },
  });
  const answers = await page.evaluate(async () => {
    const invoke = window.__YELT__.core.invoke;
    const settle = (p) => p.then((v) => ["ok", v], (e) => ["err", typeof e, e]);
    return [
      await settle(invoke("get_job", { jobId: "job-1" })),
      await settle(invoke("list_jobs", { limit: 100 })),
      await settle(invoke("auth_status")),
      await settle(invoke("auth_status")),
      await settle(invoke("auth_status")),
      await settle(invoke("cancel_job", { jobId: "job-1" })),
      await settle(invoke("retry_job", { jobId: "job-1" })),
      await settle(invoke("run_conversion", {})),
    ];
  });
  assert.deepEqual(answers, [
    ["ok", { job_id: "job-1", status: "ready" }],
    ["ok", []],
    ["ok", { authenticated: false }],
    ["ok", { authenticated: true }],
    ["ok", { authenticated: true }],
    ["err", "string", "cancel lock poisoned"],
    ["err", "string", "decode retry request: bad"],
    ["err", "string", "unknown command: run_conversion"],
  ]);
  assert.deepEqual(
    bridge.calls.map((c) => c.name),
    ["get_job", "list_jobs", "auth_status", "auth_status", "auth_status", "cancel_job", "retry_job", "run_conversion"],
  );
  assert.deepEqual(bridge.callsOf("get_job")[0].args, { jobId: "job-1" });
  assert.deepEqual(bridge.callsOf("auth_status")[0].args, {});
});

test("a page without commands has no bridge, and the clock holds timers until the test moves it", async () => {
  const { page } = await harness.open("/blank.html", { clock: true });
  assert.equal(await page.evaluate(() => typeof window.__YELT__), "undefined");
  await page.evaluate(() => {
    window.fired = 0;
    setTimeout(() => (window.fired += 1), 90000);
  });
  await page.clock.runFor(89999);
  assert.equal(await page.evaluate(() => window.fired), 0);
  await page.clock.runFor(1);
  assert.equal(await page.evaluate(() => window.fired), 1);
});
