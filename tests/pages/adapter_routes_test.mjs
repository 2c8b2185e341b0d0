// The adapter's /api/ routes and conversion runs, in Chromium with a
// stand-in bridge; conversion waits run on Playwright's clock.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { startPageHarness } from "../support/pages/page_harness.mjs";
import { fixturePage, pageRecord, until } from "./adapter_fixture.mjs";

let harness;
before(async () => {
  harness = await startPageHarness({ pages: { "/fixture.html": fixturePage } });
});
after(async () => harness && (await harness.close()));

const manifest = {
  formats: { inputs: ["glb", "obj", "pdf"], outputs: ["3dtiles", "docx"] },
  metadata: { capability_directions: [{ id: "glb-3dt", source: "glb", target: "3dtiles", status: "released" }] },
};

// Fetches inside the page: [status, content type, body as JSON or text].
async function fetchAll(page, requests) {
  return page.evaluate(async (list) => {
    const out = [];
    for (const [url, init] of list) {
      const r = await fetch(url, init);
      const text = await r.text();
      let body;
      try {
        body = JSON.parse(text);
      } catch (e) {
        body = text;
      }
      out.push([r.status, r.headers.get("Content-Type"), body]);
    }
    return out;
  }, requests);
}

describe("routes under /api/", () => {
  test("desktop mode: each route answers from its command", async () => {
    const authStatus = { authenticated: true, subject_id: "u1", username: "<b>li</b>", display_name: null, email: null, expires_at: 9 };
    const { page, bridge } = await harness.open("/fixture.html", {
      commands: {
        auth_config: { enabled: true, mode: "authorization_code_pkce" },
        auth_status: authStatus,
        engine_manifest: { available: true, output: JSON.stringify(manifest) },
        agent_pending_approvals: { items: [] },
      },
    });
    await bridge.settle();
    bridge.calls.length = 0;
    const answers = await fetchAll(page, [
      ["/api/auth/config"],
      ["api/auth/me?x=1"],
      ["/api/formats", { method: "GET" }],
      ["/api/health/cpp"],
      ["/api/materials"],
      ["/api/demos"],
      ["/api/gallery?page=2"],
      ["/api/convert"],
      ["/api/convert", { method: "put", body: "{}" }],
      ["/api/publish", { method: "POST", body: "{}" }],
      ["/api/"],
    ]);
    const json = "application/json";
    assert.deepEqual(answers.slice(0, 2), [
      [200, json, { enabled: true, mode: "authorization_code_pkce" }],
      [200, json, { ...authStatus, anonymous: false }],
    ]);
    const [status, type, catalog] = answers[2];
    assert.deepEqual([status, type, catalog.capability_source, catalog.edges.map((e) => e.capability_id)], [
      200, json, "manifest", ["pdf-to-docx.v1", "glb-3dt"],
    ]);
    assert.deepEqual(answers[3], [200, json, { available: true, output: JSON.stringify(manifest) }]);
    assert.deepEqual(answers.slice(4, 7), [[200, json, []], [200, json, []], [200, json, []]]);
    for (const answer of answers.slice(7)) {
      assert.deepEqual(answer, [501, json, { detail: "此 Web API 未进入免费离线桌面运行链" }]);
    }
    assert.deepEqual(bridge.calls.map((c) => c.name), ["auth_config", "auth_status", "engine_manifest", "engine_manifest"]);
  });

  test("desktop mode: failures become the documented answers", async () => {
    const { page } = await harness.open("/fixture.html", {
      commands: {
        auth_config: () => {
          throw "auth state lock poisoned";
        },
        auth_status: () => {
          throw "AUTH_SERVICE_UNAVAILABLE: down";
        },
        engine_manifest: { available: false, output: "spawn yelt-cli: No such file" },
        agent_pending_approvals: { items: [] },
      },
    });
    const answers = await fetchAll(page, [["/api/auth/config"], ["/api/auth/me"], ["/api/formats"], ["/api/health/cpp"]]);
    assert.deepEqual(answers.map(([s, , b]) => [s, b]), [
      [503, { enabled: false, detail: "auth state lock poisoned" }],
      [200, { anonymous: true, detail: "AUTH_SERVICE_UNAVAILABLE: down" }],
      [503, { detail: "spawn yelt-cli: No such file" }],
      [200, { available: false, output: "spawn yelt-cli: No such file" }],
    ]);
  });

  test("the format route: an empty failure output and an unreadable manifest", async () => {
    const { page, bridge } = await harness.open("/fixture.html", {
      commands: {
        engine_manifest: { available: false, output: "" },
        agent_pending_approvals: { items: [] },
      },
    });
    const [[status, , body]] = await fetchAll(page, [["/api/formats"]]);
    assert.equal(status, 503);
    assert.ok(body.detail.endsWith("引擎不可用"), body.detail);
    bridge.commands.engine_manifest = { available: true, output: "{not json" };
    const [[status2, , body2]] = await fetchAll(page, [["/api/formats"]]);
    assert.equal(status2, 503);
    assert.ok(body2.detail.startsWith("SyntaxError: "), body2.detail);
    bridge.commands.engine_manifest = () => {
      throw "engine manifest task failed";
    };
    const [[status3, , body3], [status4, , body4]] = await fetchAll(page, [["/api/formats"], ["/api/health/cpp"]]);
    assert.deepEqual([status3, body3, status4, body4], [
      503, { detail: "engine manifest task failed" }, 503, { available: false, output: "engine manifest task failed" },
    ]);
  });

  test("other origins and other prefixes go to the network untouched", async () => {
    const { page, bridge } = await harness.open("/fixture.html", { commands: { agent_pending_approvals: { items: [] } } });
    const seen = [];
    await page.route("http://elsewhere.test/**", (route) => {
      seen.push(route.request().url());
      return route.fulfill({
        status: 299,
        contentType: "text/plain",
        headers: { "Access-Control-Allow-Origin": "*" },
        body: "from the network",
      });
    });
    await bridge.settle();
    bridge.calls.length = 0;
    const answers = await fetchAll(page, [
      ["http://elsewhere.test/api/formats"],
      ["/apix/formats"],
      ["/api"],
    ]);
    assert.deepEqual(answers[0], [299, "text/plain", "from the network"]);
    assert.deepEqual(seen, ["http://elsewhere.test/api/formats"]);
    // The test server itself answers these: 404, not the adapter's JSON.
    for (const answer of answers.slice(1)) assert.deepEqual(answer, [404, "text/plain", "not found"]);
    assert.deepEqual(bridge.calls, []);
  });

  test("browser mode: the fixed catalog, sign-in switched off, no desktop object", async () => {
    const { page } = await harness.open("/fixture.html");
    const answers = await fetchAll(page, [["/api/formats"], ["/api/auth/config"], ["/api/auth/me"], ["/api/convert", { method: "POST", body: JSON.stringify({ file_id: "/a.glb", dst_format: "3dtiles" }) }]]);
    const browserText = "Error: 当前为浏览器预览；请在 DIRUVazavodur 桌面应用中执行本地转换";
    assert.equal(answers[0][0], 200);
    assert.deepEqual([answers[0][2].capability_source, answers[0][2].edges.length], ["static-browser-fallback", 36]);
    assert.deepEqual(answers.slice(1).map(([s, , b]) => [s, b]), [
      [503, { enabled: false, detail: browserText }],
      [200, { anonymous: true, detail: browserText }],
      [500, { detail: browserText }],
    ]);
    const state = await page.evaluate(() => [
      typeof window.YELTDesktop,
      document.getElementById("desktop-engine-state").textContent,
      document.getElementById("quillo-agent-button"),
      document.getElementById("agent-approval-bar"),
    ]);
    assert.deepEqual(state, ["undefined", "浏览器预览", null, null]);
  });
});

describe("conversion runs", () => {
  const record = (jobId, status, fields = {}) => ({
    job_id: jobId, input: "/in/x", to: "glb", format: "obj", overwrite: true, status, progress: 0, message: "",
    attempts: 1, stdout: "", stderr: "", created_at: 100, started_at: 100, finished_at: null, ...fields,
  });
  const ready = (jobId, stdout, fields = {}) =>
    record(jobId, "ready", { progress: 100, message: "完成", stdout: JSON.stringify(stdout), finished_at: 104, ...fields });

  // One page runs every case at once: each case's job answers from its own list
  // (the last entry repeats), and the clock drives all their waits together.
  async function runCases(cases, stepMs, maxSteps) {
    const scripts = new Map();
    const { page, bridge } = await harness.open("/fixture.html", {
      clock: true,
      commands: {
        agent_pending_approvals: { items: [] },
        engine_manifest: { available: true, output: "{}" },
        submit_conversion: ({ request }) => {
          const id = "job-" + request.input.split("/").pop();
          if (id === "job-refused") throw "conversion params must be a JSON object";
          return record(id, "queued");
        },
        get_job: ({ jobId }) => {
          const list = scripts.get(jobId);
          const n = (list.seen = (list.seen || 0) + 1);
          return list[Math.min(n, list.length) - 1];
        },
      },
    });
    for (const c of cases) scripts.set("job-" + c.name, c.jobs);
    await page.evaluate((list) => {
      window.__results = {};
      for (const c of list) {
        const init = { method: c.method || "POST", headers: { "Content-Type": "application/json" }, body: c.body };
        fetch("/api/convert", init).then(async (r) => {
          window.__results[c.name] = [r.status, await r.json()];
        });
      }
    }, cases.map((c) => ({ name: c.name, method: c.method, body: c.body ?? JSON.stringify({ file_id: "/in/" + c.name, src_format: "obj", dst_format: c.to || "glb", params: { a: 1 }, ...c.payload }) })));
    await bridge.settle();
    for (let step = 0; step < maxSteps; step++) {
      const done = await page.evaluate((n) => Object.keys(window.__results).length === n, cases.length);
      if (done) break;
      await bridge.advance(stepMs);
    }
    return { results: await page.evaluate(() => window.__results), bridge, page };
  }

  test("progress is logged once per change of its line", async () => {
    const cases = [{
      name: "progress",
      jobs: [
        record("job-progress", "queued"),
        record("job-progress", "running", { progress: 10.4, message: "读取" }),
        record("job-progress", "running", { progress: 9.6, message: "读取" }),
        record("job-progress", "running", { progress: 55, message: "" }),
        record("job-progress", "running", { progress: 55, message: "" }),
        record("job-progress", "running", { progress: 70, message: "writing tiles" }),
        ready("job-progress", { size_bytes: "2048", tiles: 3 }),
      ],
    }];
    const { results, bridge, page } = await runCases(cases, 220, 50);
    assert.deepEqual(results.progress, [200, {
      job_id: "job-progress", success: true, elapsed_seconds: 4, artifact_id: "artifact-job-progress",
      preview_url: "./preview/index.html?job=job-progress&format=glb", size_bytes: 2048, layer_count: 3, tile_count: 3,
      extra: { size_bytes: "2048", tiles: 3 },
    }]);
    assert.equal(bridge.callsOf("get_job").length, 7);
    assert.deepEqual(bridge.callsOf("get_job")[0].args, { jobId: "job-progress" });
    // The engine's English and the job states in the page's words.
    const lines = (await pageRecord(page)).logs.filter(([, text]) => /^\d+% /.test(text));
    assert.deepEqual(lines, [["info", "0% 排队中"], ["info", "10% 读取"], ["info", "55% 转换中"], ["info", "70% 写出瓦片"],
      ["info", "100% 完成"]]);
  });

  test("outcomes by the job's end: result, refusals, check of the product", async () => {
    const cases = [
      { name: "cancelled-stderr", jobs: [record("x", "cancelled", { stderr: "engine killed", message: "已取消" })], expect: [409, { detail: "引擎报错：engine killed" }] },
      { name: "cancelled-message", jobs: [record("x", "cancelled", { message: "已取消" })], expect: [409, { detail: "已取消" }] },
      { name: "cancelled-bare", jobs: [record("x", "cancelled")], expect: [409, { detail: "任务状态: cancelled" }] },
      { name: "failed-bare", jobs: [record("x", "failed")], expect: [500, { detail: "任务状态: failed" }] },
      { name: "failed-stderr", jobs: [record("x", "failed", { stderr: "<script>alert(1)</script>" })], expect: [500, { detail: "引擎报错：<script>alert(1)</script>" }] },
      { name: "interrupted", jobs: [record("x", "interrupted", { message: "程序退出时中断" })], expect: [500, { detail: "程序退出时中断" }] },
      // The engine's reason from its result record, in the page's words, before its standard error.
      { name: "failed-reason", jobs: [record("x", "failed", { message: "conversion failed", stderr: "yelt-cli: x\n",
        stdout: JSON.stringify({ success: false, error: "input notes.txt does not have an extension of format obj (it has .txt)" }) })],
        expect: [500, { detail: "输入 notes.txt 不是 obj 格式的文件（扩展名为 .txt）" }] },
      { name: "failed-message", jobs: [record("x", "failed", { message: "output validation failed" })], expect: [500, { detail: "产物校验失败" }] },
      { name: "succeeded", jobs: [record("job-succeeded", "succeeded", { stdout: JSON.stringify({ size_bytes: 1 }) })], expect: [200, null] },
      { name: "no-tiles", to: "3dtiles", jobs: [ready("x", { size_bytes: 10, tile_count: 0, tiles: 0 })], expect: [500, "invalid"] },
      { name: "tiles", to: "3dtiles", jobs: [ready("x", { size_bytes: 10, tiles: 7 })], expect: [200, null] },
      { name: "empty-product", jobs: [ready("x", { size_bytes: 0 })], expect: [500, "invalid"] },
      { name: "missing", jobs: [null], expect: [500, { detail: "任务状态不可用" }] },
      { name: "no-input", payload: { file_id: null, server_path: "" }, jobs: [], expect: [400, { detail: "请选择本地输入文件或目录" }] },
      { name: "refused", jobs: [], expect: [500, { detail: "conversion params must be a JSON object" }] },
      { name: "bad-body", body: "{oops", jobs: [], expect: [500, "SyntaxError"] },
    ];
    const { results, bridge } = await runCases(cases, 220, 50);
    for (const c of cases) {
      const [status, body] = results[c.name] || [];
      assert.equal(status, c.expect[0], c.name + ": " + JSON.stringify(body));
      if (c.expect[1] === "invalid") {
        assert.ok(body.detail.includes("未发布有效转换产物") && body.detail.includes("请在任务历史中查看"), body.detail);
        assert.ok(!body.detail.includes("标记为失败"), body.detail);
      } else if (c.expect[1] === "SyntaxError") {
        assert.ok(body.detail.startsWith("SyntaxError: "), body.detail);
      } else if (c.expect[1] !== null) {
        assert.deepEqual(body, c.expect[1], c.name);
      }
    }
    assert.equal(bridge.callsOf("submit_conversion").length, cases.length - 2, "no submission without an input or a readable body");
    // A refused product leaves the job alone: nothing but polling follows the submission.
    assert.deepEqual([...new Set(bridge.calls.map((c) => c.name))].sort(), ["agent_pending_approvals", "engine_manifest", "get_job", "submit_conversion"]);
  });

  test("the request: server path before file id, overwrite only false when sent false", async () => {
    const done = [ready("x", { size_bytes: 5 })];
    const cases = [
      { name: "osgb-dir", payload: { server_path: "/data/osgb-dir", file_id: "/in/other" }, jobs: done },
      { name: "keep", payload: { overwrite: false }, jobs: done },
      { name: "defaults", payload: { overwrite: null, params: null }, jobs: done },
    ];
    const { results, bridge } = await runCases(cases, 220, 20);
    assert.deepEqual(Object.values(results).map((r) => r[0]), [200, 200, 200]);
    const requests = Object.fromEntries(bridge.callsOf("submit_conversion").map((c) => [c.args.request.input, c.args.request]));
    assert.deepEqual(Object.keys(requests).sort(), ["/data/osgb-dir", "/in/defaults", "/in/keep"]);
    assert.equal(requests["/in/keep"].overwrite, false);
    assert.equal(requests["/in/defaults"].overwrite, true);
    assert.deepEqual(requests["/in/defaults"].params, {});
  });

  test("a submission or a status poll that never answers ends the wait after 30 s with its reason", async () => {
    const { page } = await harness.open("/fixture.html", {
      clock: true,
      commands: {
        agent_pending_approvals: { items: [] },
        engine_manifest: { available: true, output: "{}" },
        submit_conversion: ({ request }) =>
          request.input === "/in/silent-submit" ? new Promise(() => {}) : record("job-silent-poll", "queued"),
        get_job: () => new Promise(() => {}),
      },
    });
    await page.evaluate(() => {
      window.__results = {};
      for (const name of ["silent-submit", "silent-poll"]) {
        const body = JSON.stringify({ file_id: "/in/" + name, src_format: "obj", dst_format: "glb", params: {} });
        fetch("/api/convert", { method: "POST", body }).then(async (r) => {
          window.__results[name] = [r.status, await r.json()];
        });
      }
    });
    await page.clock.runFor(29000);
    assert.deepEqual(await page.evaluate(() => window.__results), {});
    await page.clock.runFor(2000);
    const results = await until(() => page.evaluate(() => Object.keys(window.__results).length === 2 && window.__results),
      "both runs to give up");
    assert.deepEqual(results, {
      "silent-submit": [500, { detail: "桌面程序 30 秒内没有回应（submit_conversion），已停止等待" }],
      "silent-poll": [500, { detail: "桌面程序 30 秒内没有回应（get_job），已停止等待" }],
    });
  });

  test("a job still queued after 90 s is given up; a running one is not; the job is left alone", async () => {
    const cases = [
      { name: "stalled", jobs: [record("job-stalled", "queued")] },
      { name: "slow", jobs: [record("job-slow", "running", { progress: 5, message: "转换" })] },
    ];
    const { page, bridge } = await runCases(cases, 220, 1);
    for (let i = 0; i < 10; i++) await bridge.advance(8800); // 88.22 s since the submission
    assert.deepEqual(await page.evaluate(() => window.__results), {});
    for (let i = 0; i < 12 && !(await page.evaluate(() => window.__results.stalled)); i++) await bridge.advance(220);
    assert.deepEqual(await page.evaluate(() => window.__results), {
      stalled: [500, { detail: "转换进程未启动，任务已停止等待；请在任务历史中取消或重试该任务。" }],
    });
    const polls = bridge.callsOf("get_job").length;
    await bridge.advance(220);
    await bridge.advance(220);
    const after = bridge.callsOf("get_job").map((c) => c.args.jobId).slice(polls);
    assert.deepEqual(after, ["job-slow", "job-slow"], "the stalled job is no longer polled; the running one is");
    assert.ok(!bridge.calls.some((c) => c.name === "cancel_job"));
  });

  test("any job is given up after 24 hours", async () => {
    const cases = [{ name: "endless", jobs: [record("job-endless", "running", { progress: 50, message: "转换" })] }];
    const { page, bridge } = await runCases(cases, 220, 1);
    // Jumps of an hour, as a sleeping machine makes them: the poll due fires
    // once and is answered, no wait in between runs out.
    const jump = async (ms) => {
      await bridge.settle();
      await page.clock.fastForward(ms);
      await bridge.settle();
    };
    for (let hour = 0; hour < 23; hour++) await jump(3600000);
    await jump(3599000);
    assert.deepEqual(await page.evaluate(() => window.__results), {});
    for (let i = 0; i < 12 && !(await page.evaluate(() => window.__results.endless)); i++) await bridge.advance(220);
    assert.deepEqual(await page.evaluate(() => window.__results), {
      endless: [500, { detail: "转换等待超过上限，已停止等待；请在任务历史中查看任务状态。" }],
    });
  });
});
