// The adapter's flows in Chromium with a stand-in bridge: start-up, saving,
// task history, approvals, input choice and the graph menus.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { deferred, sequence, startPageHarness } from "../support/pages/page_harness.mjs";
import { fixturePage, pageRecord, until } from "./adapter_fixture.mjs";

let harness;
before(async () => {
  harness = await startPageHarness({ pages: { "/fixture.html": fixturePage } });
});
after(async () => harness && (await harness.close()));

const MARKUP = `<img src=x onerror="window.__injected=1">"'&`;
const quiet = { agent_pending_approvals: { items: [] }, engine_manifest: { available: true, output: "{}" } };

// Opens the fixture in desktop mode with `commands` over the quiet defaults.
async function desktopPage(commands, options = {}) {
  const opened = await harness.open("/fixture.html", { ...options, commands: { ...quiet, ...commands } });
  await opened.bridge.settle();
  return opened;
}

// Replaces the script, forgets earlier calls and page records.
async function scenario(opened, commands) {
  opened.bridge.commands = { ...quiet, ...commands };
  opened.bridge.calls.length = 0;
  await pageRecord(opened.page, true);
}

const job = (id, status, fields = {}) => ({
  job_id: id, input: "/data/" + id + ".obj", to: "shp", format: "obj", overwrite: true, status, progress: 100,
  message: "", attempts: 1, stdout: "", stderr: "", created_at: 1767225600, started_at: null, finished_at: null, ...fields,
});

describe("start-up when the document has loaded", () => {
  test("header texts, engine state, agent elements and replaced page functions", async () => {
    const { page, bridge } = await desktopPage({ engine_manifest: { available: true, output: "{}" } });
    const view = await page.evaluate(() => {
      const header = document.getElementById("app-header");
      const title = document.getElementById("app-title");
      const help = document.getElementById("library-help");
      return {
        first: [header.children[0].id, header.children[1].id],
        state: document.getElementById("quillo-connection-state").textContent,
        button: [document.getElementById("quillo-agent-button").textContent, document.getElementById("quillo-agent-button").title,
          document.getElementById("quillo-agent-button").classList.contains("primary")],
        title: [title.textContent, title.querySelector("img.brand-logo").getAttribute("src"), title.querySelector("img").alt,
          title.querySelector("img").getAttribute("aria-hidden")],
        subtitle: document.getElementById("app-subtitle").textContent,
        documentTitle: document.title,
        history: [document.getElementById("btn-history").textContent, document.getElementById("btn-history").style.backgroundColor],
        gallery: [document.querySelector("#gallery-header h2").textContent, getComputedStyle(document.getElementById("gallery-tabs")).display,
          document.getElementById("gallery-search").placeholder],
        help: [help.querySelector("b").textContent, help.textContent],
        engine: [document.getElementById("desktop-engine-state").textContent,
          document.getElementById("desktop-engine-state").classList.contains("ready")],
        frozen: Object.isFrozen(window.YELTDesktop) && Object.isFrozen(window.YELTDesktopI18n),
        functions: [window.triggerUpload.name, window.refreshGallery.name],
        blocked: window.open("yelt-output://job-1/result.glb"),
      };
    });
    assert.deepEqual(view.first, ["quillo-connection-state", "quillo-agent-button"]);
    assert.equal(view.state, "奎洛智能体未连接");
    assert.deepEqual(view.button, ["奎洛智能体", "打开独立的 TELVARO 智能体并发起配对", true]);
    assert.deepEqual(view.title, ["耶尔特格式转换工具", "./favicon.png", "", "true"]);
    assert.ok(view.subtitle.startsWith("DIRUVazavodur · ") && view.subtitle.endsWith(" 离线版"), view.subtitle);
    assert.equal(view.documentTitle, "耶尔特格式转换工具 · DIRUVazavodur");
    assert.deepEqual(view.history, ["任务历史", "rgb(0, 0, 0)"]);
    assert.deepEqual(view.gallery, ["任务历史", "none", "搜索格式、输入或输出路径"]);
    assert.deepEqual(view.help, ["使用方法",
      "使用方法1. 拖动或单击左侧格式块添加节点2. 从输出端口拖线到输入端口3. 双击输入节点选择本地数据4. 选中节点配置参数5. 在输出节点运行转换"]);
    assert.ok(view.engine[0].endsWith(" 引擎已就绪") && view.engine[1], JSON.stringify(view.engine));
    assert.equal(view.frozen, true);
    assert.deepEqual(view.functions, ["chooseLocalInput", "refreshDesktopHistory"]);
    assert.equal(view.blocked, null);
    // Approvals are asked for before the engine.
    assert.deepEqual(bridge.calls.map((c) => c.name), ["agent_pending_approvals", "engine_manifest"]);
  });

  test("engine unavailable or failing reads 引擎不可用 with the reason", async () => {
    const cases = [
      [{ available: false, output: "未找到引擎程序 yelt-cli" }, "未找到引擎程序 yelt-cli"],
      [{ available: false, output: "" }, "yelt-cli C++20 引擎不可用"],
      [() => { throw "engine manifest task failed"; }, "engine manifest task failed"],
    ];
    for (const [answer, reason] of cases) {
      const { page } = await desktopPage({ engine_manifest: answer });
      const state = await page.evaluate(() => {
        const s = document.getElementById("desktop-engine-state");
        return [s.textContent, s.title, s.classList.contains("ready")];
      });
      assert.deepEqual(state, ["引擎不可用：" + reason, reason, false]);
    }
  });

  test("the agent button connects, or says why not", async () => {
    const opened = await desktopPage({
      agent_connect_quillo: { request_id: "r", challenge_id: "c", code: "<b>123456</b>", expires_at: 1, deep_link: "telvaro://x" },
    });
    const { page } = opened;
    await page.click("#quillo-agent-button");
    await opened.bridge.settle();
    const ok = await pageRecord(page, true);
    const state = await page.evaluate(() => {
      const s = document.getElementById("quillo-connection-state");
      return [s.textContent, s.classList.contains("ready"), s.children.length];
    });
    assert.deepEqual(state, ["已唤起奎洛智能体 · 验证码 <b>123456</b>", true, 0]);
    assert.deepEqual(ok.logs, [["info", "已向奎洛智能体发起连接，请确认验证码 <b>123456</b>"]]);
    await scenario(opened, { agent_connect_quillo: () => { throw "未找到奎洛智能体。请先安装奎洛，或手动打开 telvaro://x"; } });
    await page.click("#quillo-agent-button");
    await opened.bridge.settle();
    const failed = await pageRecord(page, true);
    assert.deepEqual(failed.logs, [["err", "奎洛智能体连接失败: 未找到奎洛智能体。请先安装奎洛，或手动打开 telvaro://x"]]);
    assert.deepEqual(await page.evaluate(() => {
      const s = document.getElementById("quillo-connection-state");
      return [s.textContent, s.classList.contains("ready")];
    }), ["奎洛智能体未连接", false]);
  });
});

describe("saving", () => {
  let opened;
  before(async () => {
    opened = await desktopPage({});
  });
  const run = (expr) => opened.page.evaluate(`(async () => { await ${expr}; })()`);

  test("signed out: sign-in starts, polling starts, nothing is picked", async () => {
    await scenario(opened, { auth_status: { authenticated: false }, auth_login_start: { started: true } });
    await run(`saveDesktopArtifact("job-1", "glb")`);
    await run(`saveDesktopBatchArtifact([{ job_id: "job-1" }], "glb")`);
    const rec = await pageRecord(opened.page, true);
    assert.deepEqual(opened.bridge.calls.map((c) => c.name), ["auth_status", "auth_login_start", "auth_status", "auth_login_start"]);
    assert.deepEqual(rec.calls, [["startDesktopAuthPolling"], ["startDesktopAuthPolling"]]);
    assert.deepEqual(rec.logs, [
      ["info", "请在浏览器完成登录，登录完成后再次选择保存位置"],
      ["info", "请在浏览器完成登录，登录完成后再次选择批量保存位置"],
    ]);
  });

  test("signed in: the name from the job, the export arguments, success", async () => {
    await scenario(opened, {
      auth_status: { authenticated: true },
      get_job: job("job-1", "ready", { input: "C:\\in\\model.final.glb" }),
      pick_output_path: "/home/u/out/model.final.glb",
      export_artifact: { success: true },
    });
    await run(`saveDesktopArtifact("job-1", "glb")`);
    assert.deepEqual(opened.bridge.calls.map((c) => [c.name, c.args]), [
      ["auth_status", {}],
      ["get_job", { jobId: "job-1" }],
      ["pick_output_path", { to: "glb", suggestedName: "model.final", batch: false }],
      ["export_artifact", { request: { job_id: "job-1", destination: "/home/u/out/model.final.glb", overwrite: false } }],
    ]);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, [["ok", "已保存到本地：/home/u/out/model.final.glb"]]);
  });

  test("a preferred location names the file and travels along; a failing job read falls back to converted", async () => {
    await scenario(opened, {
      auth_status: { authenticated: true },
      get_job: () => { throw "jobs database lock poisoned"; },
      pick_output_path: null,
    });
    await run(`saveDesktopArtifact("job-1", "3dtiles", "  /out/city tiles.json  ")`);
    await run(`saveDesktopArtifact("job-1", "3dtiles", "")`);
    assert.deepEqual(opened.bridge.callsOf("pick_output_path").map((c) => c.args), [
      { to: "3dtiles", suggestedName: "city tiles", batch: false, suggestedPath: "/out/city tiles.json" },
      { to: "3dtiles", suggestedName: "converted", batch: false, suggestedPath: "/home/u/out/converted" },
    ]);
    // Cancelled: no export, no message.
    assert.equal(opened.bridge.callsOf("export_artifact").length, 0);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, []);
  });

  test("an expired session or a sign-in refusal starts sign-in; other refusals are logged", async () => {
    const table = [
      ["AUTH_SESSION_EXPIRED: 登录已过期", { started: true }, [["info", "请在浏览器完成登录，登录后再次点击保存到本地"]], 1],
      ["AUTH_REQUIRED: 请先登录后再保存到本地", () => { throw "AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: x"; },
        [["err", "浏览器启动失败: x"]], 0],
      ["OUTPUT_CONFLICT: 输出已存在: /out/a.glb", { started: true }, [["err", "保存失败：输出已存在: /out/a.glb"]], 0],
    ];
    for (const [refusal, login, logs, polls] of table) {
      await scenario(opened, {
        auth_status: { authenticated: true },
        get_job: job("job-1", "ready"),
        pick_output_path: "/out/a.glb",
        export_artifact: () => { throw refusal; },
        auth_login_start: login,
      });
      await run(`saveDesktopArtifact("job-1", "glb")`);
      const rec = await pageRecord(opened.page, true);
      assert.deepEqual(rec.logs, logs, refusal);
      assert.equal(rec.calls.filter((c) => c[0] === "startDesktopAuthPolling").length, polls, refusal);
      assert.equal(opened.bridge.callsOf("auth_login_start").length, refusal.startsWith("AUTH_") ? 1 : 0, refusal);
    }
  });

  test("a second save of a result while the first runs opens no second dialog", async () => {
    const dialog = deferred();
    await scenario(opened, {
      auth_status: { authenticated: true },
      get_job: job("job-1", "ready"),
      pick_output_path: () => dialog.promise,
      export_artifact: { success: true },
    });
    const first = run(`saveDesktopArtifact("job-1", "glb")`);
    await until(() => opened.bridge.callsOf("pick_output_path").length === 1, "the dialog");
    // Not awaited alone: a second save that runs would wait on the open dialog
    // for ever; it shows as a second dialog at once instead.
    let secondDone = false;
    const second = run(`saveDesktopArtifact("job-1", "glb")`).then(() => { secondDone = true; });
    await until(() => secondDone || opened.bridge.callsOf("pick_output_path").length > 1, "the second save to end");
    const dialogs = opened.bridge.callsOf("pick_output_path").length;
    dialog.resolve("/out/a.glb");
    await Promise.all([first, second]);
    assert.equal(dialogs, 1, "a second dialog was opened");
    assert.deepEqual(opened.bridge.calls.map((c) => c.name), ["auth_status", "get_job", "pick_output_path", "export_artifact"]);
    await run(`saveDesktopArtifact("job-1", "glb")`);
    assert.equal(opened.bridge.callsOf("export_artifact").length, 2, "a finished save lets the next one run");
  });

  test("an export waits 30 minutes for the desktop, other commands 30 s, the file dialog as long as the user", async () => {
    const clocked = await desktopPage({}, { clock: true });
    const never = () => new Promise(() => {});
    const cases = [
      { silent: "export_artifact", save: `saveDesktopArtifact("job-1", "glb")`, bound: 1800000 },
      { silent: "export_batch", save: `saveDesktopBatchArtifact([{ job_id: "job-1" }], "glb")`, bound: 1800000 },
      { silent: "auth_status", save: `saveDesktopArtifact("job-1", "glb")`, bound: 30000 },
      { silent: "get_job", save: `saveDesktopArtifact("job-1", "glb")`, bound: 30000 },
      // Last: this save never ends.
      { silent: "pick_output_path", save: `saveDesktopArtifact("job-1", "glb")`, bound: null },
    ];
    for (const c of cases) {
      await scenario(clocked, {
        auth_status: { authenticated: true },
        get_job: job("job-1", "ready"),
        pick_output_path: "/out/a.glb",
        export_artifact: { success: true },
        export_batch: { success: true, exported: 1 },
        [c.silent]: never,
      });
      await clocked.page.evaluate(`void ${c.save}`);
      await until(() => clocked.bridge.callsOf(c.silent).length === 1, c.silent + " to be asked");
      await clocked.page.clock.runFor((c.bound || 3600000) - 1);
      const waiting = await pageRecord(clocked.page, true);
      assert.deepEqual(waiting.logs, [], c.silent + " still waited for");
      if (c.bound === null) continue;
      await clocked.page.clock.runFor(1);
      const log = await until(async () => (await pageRecord(clocked.page, true)).logs.find(() => true), c.silent + " given up");
      if (c.silent === "get_job") {
        // The name is only a suggestion: the save goes on without it.
        assert.equal(clocked.bridge.callsOf("pick_output_path")[0].args.suggestedName, "converted");
        assert.deepEqual(log, ["ok", "已保存到本地：/out/a.glb"]);
      } else {
        assert.deepEqual(log, ["err", "保存失败：桌面程序 " + c.bound / 1000 + " 秒内没有回应（" + c.silent + "），已停止等待"]);
      }
    }
  });

  test("batch: the export arguments, partial success, no job ids", async () => {
    const batch = (success, exported) => ({ success, exported, failed: 2 - exported, results: [] });
    await scenario(opened, { auth_status: { authenticated: true }, pick_output_path: "/out", export_batch: batch(false, 1) });
    await run(`saveDesktopBatchArtifact([{ job_id: "job-1" }, { job_id: "" }, { input_name: "b" }, null, { job_id: "job-2" }], "3dtiles")`);
    assert.deepEqual(opened.bridge.calls.map((c) => [c.name, c.args]).slice(1), [
      ["pick_output_path", { to: "3dtiles", suggestedName: "converted", batch: true, suggestedPath: "/out/converted" }],
      ["export_batch", { request: { job_ids: ["job-1", "job-2"], destination: "/out", overwrite: false } }],
    ]);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, [["err", "批量保存 1/2：/out"]]);
    await scenario(opened, { auth_status: { authenticated: true }, pick_output_path: "/out", export_batch: batch(true, 2) });
    await run(`saveDesktopBatchArtifact([{ job_id: "job-1" }, { job_id: "job-2" }], "glb")`);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, [["ok", "批量保存 2/2：/out"]]);
    await scenario(opened, { auth_status: { authenticated: true }, pick_output_path: "/out" });
    await run(`saveDesktopBatchArtifact([{ input_name: "a" }], "glb")`);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, [["err", "保存失败：没有可导出的任务"]]);
    assert.equal(opened.bridge.callsOf("export_batch").length, 0);
    await scenario(opened, {
      auth_status: { authenticated: true }, pick_output_path: "/out", auth_login_start: {},
      export_batch: () => { throw "AUTH_REQUIRED: 请先登录后再保存到本地"; },
    });
    await run(`saveDesktopBatchArtifact([{ job_id: "job-1" }], "glb")`);
    assert.deepEqual((await pageRecord(opened.page, true)).logs, [["info", "请在浏览器完成登录，登录后再次点击保存全部"]]);
  });

  test("browser mode: the save flows do nothing", async () => {
    const { page } = await harness.open("/fixture.html");
    await page.evaluate(async () => {
      await saveDesktopArtifact("job-1", "glb");
      await saveDesktopBatchArtifact([{ job_id: "job-1" }], "glb");
    });
    assert.deepEqual(await pageRecord(page), { logs: [], calls: [] });
  });
});

describe("task history", () => {
  const jobs = [
    job("job-q", "queued", { progress: 0, message: "" }),
    job("job-r", "running", { progress: 42.6, message: "转换中" }),
    job("job-c", "cancelling", { progress: 10 }),
    job("job-ready", "ready", { to: "3dtiles", format: "glb" }),
    job("job-s", "succeeded", { to: "obj", format: null, input: "" }),
    job("job-f", "failed", { progress: 140, message: MARKUP, input: "/data/" + MARKUP + ".obj" }),
    job("job-x", "cancelled", { progress: -5 }),
    job("job-i", "interrupted", { to: MARKUP, format: MARKUP }),
  ];

  async function cards(page) {
    return page.evaluate(() => [...document.querySelectorAll("#gallery-grid > *")].map((card) => ({
      text: [...card.children].filter((c) => !c.querySelector("button") && c.tagName !== "BUTTON").map((c) => c.textContent),
      buttons: [...card.querySelectorAll("button")].map((b) => [b.textContent, b.dataset.action, b.dataset.jobId,
        b.classList.contains("primary"), b.getAttributeNames().filter((n) => n.startsWith("on")).length]),
      bar: card.querySelector(".history-progress > div") && card.querySelector(".history-progress > div").style.width,
    })));
  }

  test("cards: texts as plain text, the bar, the buttons per status", async () => {
    const opened = await desktopPage({ list_jobs: jobs }, { clock: true });
    const { page, bridge } = opened;
    await page.evaluate(() => refreshDesktopHistory());
    assert.deepEqual(bridge.callsOf("list_jobs").map((c) => c.args), [{ limit: 100 }]);
    const shown = await cards(page);
    const actions = shown.map((c) => c.buttons.map((b) => b[1]).join(","));
    assert.deepEqual(actions, ["cancel", "cancel", "cancel", "preview,save", "save", "retry", "retry", "retry"]);
    assert.deepEqual(shown[3].buttons[0], ["预览", "preview", "job-ready", true, 0]);
    assert.deepEqual(shown[3].buttons[1], ["保存到本地", "save", "job-ready", false, 0]);
    const created = new Date(1767225600 * 1000).toLocaleString("zh-CN", { hour12: false });
    assert.deepEqual(shown[1].text, ["OBJ → SHP", "转换中 · 43%", "", "job-r.obj", "转换中 · " + created]);
    assert.deepEqual(shown[0].text.slice(3), ["job-q.obj", "等待任务状态 · " + created]);
    assert.deepEqual(shown[3].text.slice(-1), ["应用私有产物，可预览或登录后保存"]);
    assert.deepEqual(shown[4].text.slice(0, 1).concat(shown[4].text.slice(3, 4)), ["AUTO → OBJ", "job-s"]);
    assert.equal(shown[4].text.includes("应用私有产物，可预览或登录后保存"), false);
    assert.deepEqual([shown[5].bar, shown[6].bar, shown[1].bar], ["100%", "0%", "42.6%"]);
    // Markup from a job stays text everywhere.
    assert.deepEqual(shown[5].text.slice(3), [MARKUP + ".obj", MARKUP + " · " + created]);
    assert.equal(shown[7].text[0], MARKUP.toUpperCase() + " → " + MARKUP.toUpperCase());
    const injected = await page.evaluate(() => [window.__injected, document.querySelectorAll("#gallery-grid img").length]);
    assert.deepEqual(injected, [undefined, 0]);
  });

  test("the search filter and the empty and failed lists", async () => {
    const opened = await desktopPage({ list_jobs: jobs }, { clock: true });
    const { page } = opened;
    const shownIds = () => page.evaluate(() => [...document.querySelectorAll("#gallery-grid button")].map((b) => b.dataset.jobId)
      .filter((v, i, a) => a.indexOf(v) === i));
    const search = async (q) => {
      await page.evaluate((v) => {
        document.getElementById("gallery-search").value = v;
        return refreshDesktopHistory();
      }, q);
      return shownIds();
    };
    assert.deepEqual(await search("  GLB "), ["job-ready"]);
    assert.deepEqual(await search("AUTO"), ["job-s"]);
    assert.deepEqual(await search("3dtiles /data/job-ready"), ["job-ready"]);
    await search("nothing-like-this");
    assert.deepEqual(await page.evaluate(() => [document.getElementById("gallery-empty").textContent,
      document.querySelectorAll("#gallery-grid > *").length]), ["暂无本地转换任务。", 1]);
    opened.bridge.commands.list_jobs = () => { throw "jobs database lock poisoned"; };
    await page.evaluate(() => refreshDesktopHistory());
    assert.equal(await page.evaluate(() => document.getElementById("gallery-empty").textContent), "加载失败: jobs database lock poisoned");
    // The page's gallery calls now refresh the history, whatever the tab.
    opened.bridge.commands.list_jobs = [];
    opened.bridge.calls.length = 0;
    await page.evaluate(() => { setGalleryTab("demos"); refreshGallery(); });
    await opened.bridge.settle();
    assert.equal(opened.bridge.callsOf("list_jobs").length, 2);
  });

  test("in view with an unfinished job the list is read again every 2 s; finished or out of view, not", async () => {
    const { page, bridge } = await desktopPage({
      list_jobs: (args, i) => [i < 2 ? job("job-r", "running", { progress: 40 * i }) : job("job-r", "ready", { to: "glb" })],
    }, { clock: true });
    const reads = () => bridge.callsOf("list_jobs").length;
    const status = () => page.evaluate(() => document.querySelector("#gallery-grid .history-status").textContent);
    await page.evaluate(() => refreshDesktopHistory());
    await bridge.advance(1999);
    assert.equal(reads(), 1);
    await bridge.advance(1);
    assert.equal(reads(), 2);
    assert.equal(await status(), "转换中 · 40%");
    await bridge.advance(2000);
    assert.equal(await status(), "已完成 · 100%");
    await bridge.advance(6000);
    assert.equal(reads(), 3, "a list of finished jobs is not read again");
    // Out of view (the overlay closed): no reading either.
    bridge.commands.list_jobs = [job("job-r", "running")];
    await page.evaluate(() => refreshDesktopHistory());
    await page.evaluate(() => { document.getElementById("gallery").style.display = "none"; });
    await bridge.advance(6000);
    assert.equal(reads(), 4);
  });

  test("a retry that fails again: the log says it ran and how it ended, the card shows the new attempt", async () => {
    const failed = job("job-f", "failed", { progress: 0, message: "conversion failed", started_at: 1767225610 });
    const again = { ...failed, attempts: 2, started_at: 1767229200,
      stderr: "yelt-cli: input notes.txt does not have an extension of format obj (it has .txt)\n" };
    const { page, bridge } = await desktopPage({ list_jobs: sequence([failed], [{ ...again, status: "running" }], [again]),
      retry_job: { ...failed, status: "queued", message: "queued for retry" },
      get_job: sequence({ ...again, status: "running" }, again) }, { clock: true });
    await page.evaluate(() => refreshDesktopHistory());
    await bridge.settle();
    const card = () => page.evaluate(() => [...document.querySelectorAll("#gallery-grid .history-card")].map((c) =>
      [c.querySelector(".history-status").textContent, c.querySelector(".history-meta").textContent]));
    const [[status, meta]] = await card();
    assert.equal(status, "失败 · 0%");
    await pageRecord(page, true);
    await page.click('button[data-action="retry"][data-job-id="job-f"]');
    await bridge.settle();
    await bridge.advance(1000);
    await bridge.advance(1000);
    const logs = (await pageRecord(page, true)).logs;
    assert.deepEqual(logs, [["info", "↻ 重试 job-f.obj：排队中"],
      ["err", "✗ job-f.obj 重试失败：输入 notes.txt 不是 obj 格式的文件（扩展名为 .txt）"]]);
    const [[statusAfter, metaAfter]] = await card();
    assert.equal(statusAfter, "失败 · 0% · 第 2 次尝试");
    assert.notEqual(metaAfter, meta, "the card shows when the new attempt started");
    assert.match(metaAfter, /^输入 notes.txt 不是 obj 格式的文件/);
  });

  test("the card buttons: preview, save, cancel and retry through the bridge", async () => {
    const opened = await desktopPage({ list_jobs: jobs, cancel_job: true, retry_job: job("job-f", "queued"), auth_status: { authenticated: false }, auth_login_start: {} },
      { clock: true });
    const { page, bridge } = opened;
    await page.evaluate(() => refreshDesktopHistory());
    await pageRecord(page, true);
    bridge.calls.length = 0;
    await page.click('button[data-action="preview"][data-job-id="job-ready"]');
    await page.click('button[data-action="save"][data-job-id="job-s"]');
    await bridge.settle();
    assert.deepEqual((await pageRecord(page, true)).calls, [
      ["openPreview", "./preview/index.html?job=job-ready&format=3dtiles"],
      ["startDesktopAuthPolling"],
    ]);
    bridge.calls.length = 0;
    await page.click('button[data-action="cancel"][data-job-id="job-r"]');
    await until(() => bridge.callsOf("list_jobs").length === 1, "the refresh after cancel");
    await page.click('button[data-action="retry"][data-job-id="job-f"]');
    await until(() => bridge.callsOf("list_jobs").length === 2, "the refresh after retry");
    // The approval bar's own polling may fall between the clicks on a slow machine.
    assert.deepEqual(bridge.calls.filter((c) => c.name !== "agent_pending_approvals").map((c) => [c.name, c.args]), [
      ["cancel_job", { jobId: "job-r" }], ["list_jobs", { limit: 100 }],
      ["retry_job", { jobId: "job-f" }], ["list_jobs", { limit: 100 }],
    ]);
    assert.deepEqual((await pageRecord(page, true)).logs, [["info", "↻ 重试 job-f.obj：排队中"]]);
    // A refused cancel stops there: no refresh, nothing shown.
    bridge.commands.cancel_job = () => { throw "cancel lock poisoned"; };
    bridge.calls.length = 0;
    await page.click('button[data-action="cancel"][data-job-id="job-q"]');
    await bridge.settle();
    // The approval bar's own polling may fall here too on a slow machine.
    assert.deepEqual(bridge.calls.filter((c) => c.name !== "agent_pending_approvals").map((c) => c.name), ["cancel_job"]);
    assert.deepEqual((await pageRecord(page, true)).logs, []);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#gallery-grid .history-card").length), jobs.length);
  });
});

describe("approval bar", () => {
  const item = (n, fields = {}) => ({
    approval_id: "a" + n, created_at: 1, dst_format: "3dtiles", expires_at: 2, input_name: "in" + n + ".obj",
    output_name: null, plan_id: "plan-" + n, src_format: "obj", ...fields,
  });

  async function bar(page) {
    return page.evaluate(() => {
      const b = document.getElementById("agent-approval-bar");
      if (!b) return null;
      return {
        shown: b.style.display !== "none" && !b.hidden,
        summary: b.querySelector("strong") && b.querySelector("strong").textContent,
        rows: [...b.querySelectorAll(".approval-row")].map((r) => [r.querySelector(".approval-label").textContent,
          [...r.querySelectorAll("button")].map((x) => x.textContent).join("/")]),
        parent: b.parentElement && b.parentElement.id,
        images: b.querySelectorAll("img").length,
      };
    });
  }

  test("five pending plans: the count, three rows, markup as text; approve and reject through the bridge", async () => {
    const items = [item(1, { input_name: MARKUP }), item(2, { dst_format: null }), item(3, { dst_format: "", input_name: null }),
      item(4), item(5), "not an object", null];
    const opened = await desktopPage({ agent_pending_approvals: { items }, agent_decide_plan: { ok: true } });
    const { page, bridge } = opened;
    assert.deepEqual(await bar(page), {
      shown: true,
      summary: "奎洛计划待审批 5",
      rows: [[MARKUP + " → 3DTILES", "批准/拒绝"], ["in2.obj → 未知格式", "批准/拒绝"], [" → 未知格式", "批准/拒绝"]],
      parent: "app-header",
      images: 0,
    });
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    bridge.calls.length = 0;
    await page.click("#agent-approval-bar .approval-row:nth-of-type(1) button:first-of-type");
    await bridge.settle();
    await page.click("#agent-approval-bar .approval-row:nth-of-type(2) button:last-of-type");
    await bridge.settle();
    assert.deepEqual(bridge.calls.map((c) => [c.name, c.args]), [
      ["agent_decide_plan", { planId: "plan-1", decision: "approved" }], ["agent_pending_approvals", {}],
      ["agent_decide_plan", { planId: "plan-2", decision: "rejected" }], ["agent_pending_approvals", {}],
    ]);
    // A refused decision is logged and the bar refreshed; an empty list hides it.
    bridge.commands.agent_decide_plan = () => { throw "no pending approval for that plan"; };
    bridge.commands.agent_pending_approvals = { items: [] };
    await page.click("#agent-approval-bar .approval-row button");
    await bridge.settle();
    assert.deepEqual((await pageRecord(page, true)).logs.filter(([l]) => l === "err"), [["err", "计划审批失败: no pending approval for that plan"]]);
    assert.equal((await bar(page)).shown, false);
  });

  test("a decision on its way keeps the plan's buttons disabled, also across a refresh; a second click sends nothing", async () => {
    const decision = deferred();
    const { page, bridge } = await desktopPage({
      agent_pending_approvals: { items: [item(1)] },
      agent_decide_plan: () => decision.promise,
    });
    const approve = page.locator("#agent-approval-bar .approval-action").first();
    await approve.click();
    await until(() => bridge.callsOf("agent_decide_plan").length === 1, "the decision");
    await approve.click({ force: true });
    await page.evaluate(() => refreshAgentApprovals());
    await until(() => bridge.callsOf("agent_pending_approvals").length === 2, "a refresh meanwhile");
    // Only the decision is left unanswered once the refresh has drawn the bar.
    await until(() => page.evaluate(() => window.__yeltBridgeInFlight === 1), "the refresh's answer");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const disabled = () => page.evaluate(() =>
      [...document.querySelectorAll("#agent-approval-bar .approval-action")].map((b) => b.disabled));
    assert.deepEqual(await disabled(), [true, true]);
    bridge.commands.agent_pending_approvals = { items: [item(2)] };
    decision.resolve({ approval_id: "a1", decision: "approved", plan_id: "plan-1" });
    await until(async () => (await bar(page)).rows[0][0] === "in2.obj → 3DTILES", "the bar after the decision");
    assert.deepEqual(await disabled(), [false, false]);
    assert.equal(bridge.callsOf("agent_decide_plan").length, 1);
    assert.deepEqual((await pageRecord(page)).logs, []);
  });

  test("a failed refresh hides the bar silently; refreshes are single-flight", async () => {
    const gate = deferred();
    const opened = await desktopPage({ agent_pending_approvals: { items: [item(1)] } });
    const { page, bridge } = opened;
    assert.equal((await bar(page)).shown, true);
    bridge.commands.agent_pending_approvals = () => { throw "agent database state is poisoned"; };
    await page.evaluate(() => refreshAgentApprovals());
    assert.equal((await bar(page)).shown, false);
    assert.deepEqual((await pageRecord(page)).logs, []);
    bridge.commands.agent_pending_approvals = () => gate.promise;
    bridge.calls.length = 0;
    await page.evaluate(() => { refreshAgentApprovals(); refreshAgentApprovals(); refreshAgentApprovals(); });
    await until(() => bridge.calls.length === 1, "the first refresh");
    gate.resolve({ items: [item(7)] });
    await bridge.settle();
    assert.equal(bridge.callsOf("agent_pending_approvals").length, 1);
    assert.deepEqual((await bar(page)).rows, [["in7.obj → 3DTILES", "批准/拒绝"]]);
    await page.evaluate(() => refreshAgentApprovals());
    assert.equal(bridge.callsOf("agent_pending_approvals").length, 2, "a finished refresh lets the next one run");
  });

  test("a refresh that never answers lets polling go on 30 s later", async () => {
    const silent = new Promise(() => {});
    const { page, bridge } = await harness.open("/fixture.html", {
      clock: true,
      commands: { ...quiet, agent_pending_approvals: (args, i) => (i === 0 ? silent : { items: [item(4)] }) },
    });
    await until(() => bridge.callsOf("agent_pending_approvals").length === 1, "the first refresh");
    for (let i = 0; i < 7; i++) await page.clock.runFor(4000);
    assert.equal(bridge.callsOf("agent_pending_approvals").length, 1, "polls wait for the refresh in flight");
    await page.clock.runFor(4000);
    await until(async () => (await bar(page)).shown, "the bar from the next poll");
    assert.deepEqual((await bar(page)).rows, [["in4.obj → 3DTILES", "批准/拒绝"]]);
  });

  test("polling: at once, every 4 s and on focus; a second start-up adds no timer", async () => {
    // Counts the 4 s timers and focus listeners the page sets up.
    const countTimers = (p) => p.addInitScript(() => {
      window.__approvalTimers = 0;
      window.__focusListeners = 0;
      const setIntervalBefore = window.setInterval;
      window.setInterval = function (fn, ms, ...rest) {
        if (ms === 4000) window.__approvalTimers += 1;
        return setIntervalBefore.call(this, fn, ms, ...rest);
      };
      const addBefore = window.addEventListener;
      window.addEventListener = function (type, ...rest) {
        if (type === "focus") window.__focusListeners += 1;
        return addBefore.call(this, type, ...rest);
      };
    });
    const opened = await desktopPage({ agent_pending_approvals: { items: [] } }, { clock: true, beforeLoad: countTimers });
    const { page, bridge } = opened;
    const count = () => bridge.callsOf("agent_pending_approvals").length;
    assert.equal(count(), 1);
    await bridge.advance(3999);
    assert.equal(count(), 1);
    await bridge.advance(1);
    assert.equal(count(), 2);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await bridge.settle();
    assert.equal(count(), 3);
    // Start-up again, and polling asked again: one refresh each, no new timer or listener.
    await page.evaluate(() => document.dispatchEvent(new Event("DOMContentLoaded")));
    await page.evaluate(() => startAgentApprovalPolling());
    await bridge.settle();
    assert.equal(count(), 5);
    await bridge.advance(4000);
    await bridge.advance(4000);
    assert.equal(count(), 7);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await bridge.settle();
    assert.equal(count(), 8);
    assert.deepEqual(await page.evaluate(() => [window.__approvalTimers, window.__focusListeners]), [1, 1]);
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll("#quillo-agent-button").length,
      document.querySelectorAll("#desktop-engine-state").length, document.querySelectorAll("#agent-approval-bar").length]), [1, 1, 1]);
  });
});

describe("input choice", () => {
  const setUpGraph = (page) => page.evaluate(() => {
    window.target = { id: 9, title: "target" };
    window.source = { id: 3, format: { name: "osgb" }, outputs: [{ links: [5] }], params: {} };
    window.lone = { id: 4, format: { name: "geotiff" }, outputs: [{ links: null }] };
    GRAPH = { links: { 5: { target_id: 9 } }, getNodeById: (id) => (id === 9 ? window.target : null) };
    CANVAS = { selected: [], selectNode(n) { this.selected.push(n.id); } };
  });

  test("a chosen folder: dialog arguments, node fields, scope, selection of the linked target", async () => {
    const opened = await desktopPage({
      pick_input_path: "/data/<倾斜>/Tile_+001",
      agent_scope_open: { scope_id: "scope-" + "a".repeat(32), expires_at: 1800 },
    });
    const { page, bridge } = opened;
    await setUpGraph(page);
    await pageRecord(page, true);
    await page.evaluate(() => triggerUpload(window.source));
    const node = await page.evaluate(() => {
      const s = window.source;
      return [s.fileId, s.fileName, s.params.__server_path, s.agentScopeId, s.agentScopeExpiresAt, s.statusText,
        SELECTED_NODE && SELECTED_NODE.id, CANVAS.selected];
    });
    assert.deepEqual(node, ["/data/<倾斜>/Tile_+001", "Tile_+001", "/data/<倾斜>/Tile_+001", "scope-" + "a".repeat(32), 1800,
      "已选择本地输入", 9, [9]]);
    assert.deepEqual(bridge.calls.map((c) => [c.name, c.args]).slice(-2), [
      ["pick_input_path", { directory: true, extensions: ["osgb"] }],
      ["agent_scope_open", { path: "/data/<倾斜>/Tile_+001" }],
    ]);
    assert.deepEqual(await pageRecord(page, true), { logs: [["ok", "已选择: Tile_+001"]], calls: [["renderPanel", 9]] });
  });

  test("a refused scope keeps the input; a cancelled dialog changes nothing; a failed dialog is logged", async () => {
    const opened = await desktopPage({
      pick_input_path: "/data/dem.tif",
      agent_scope_open: () => { throw "symbolic links are refused"; },
    });
    const { page, bridge } = opened;
    await setUpGraph(page);
    await page.evaluate(() => { SELECTED_NODE = window.lone; });
    await pageRecord(page, true);
    await page.evaluate(() => triggerUpload(window.lone));
    assert.deepEqual(await page.evaluate(() => [window.lone.fileId, window.lone.agentScopeId, window.lone.statusText]),
      ["/data/dem.tif", undefined, "已选择本地输入"]);
    assert.deepEqual(bridge.callsOf("pick_input_path").map((c) => c.args), [{ directory: false, extensions: ["tif", "tiff"] }]);
    assert.deepEqual(await pageRecord(page, true), {
      logs: [["info", "Quillo 文件授权未建立: symbolic links are refused"], ["ok", "已选择: dem.tif"]],
      calls: [["renderPanel", 4]],
    });
    bridge.commands.pick_input_path = null;
    await page.evaluate(() => triggerUpload(window.source));
    assert.deepEqual(await page.evaluate(() => [window.source.fileId, window.source.statusText]), [undefined, undefined]);
    bridge.commands.pick_input_path = () => { throw "file dialog failed"; };
    await page.evaluate(() => triggerUpload(window.source));
    await page.evaluate(() => triggerUpload({ id: 1 }));
    assert.deepEqual(await pageRecord(page, true), { logs: [["err", "file dialog failed"]], calls: [] });
  });
});

describe("graph menus", () => {
  // Opens the node menu (or the canvas menu without a node) and reads it.
  const openMenu = (page, setUp) => page.evaluate((body) => {
    document.querySelectorAll(".litecontextmenu").forEach((m) => m.remove());
    if (!window.__graph) {
      LiteGraph.registerNodeType("format/glb", function FormatNode() { this.addOutput("", "mesh"); });
      window.__graph = new LGraph();
      window.__canvas = new LGraphCanvas(document.getElementById("graph-canvas"), window.__graph);
    }
    const node = LiteGraph.createNode("format/glb");
    window.__graph.add(node);
    new Function("node", body)(node);
    LGraphCanvas.active_canvas = window.__canvas;
    const event = new MouseEvent("contextmenu", { clientX: 50, clientY: 50 });
    Object.defineProperty(event, "target", { value: document.getElementById("graph-canvas") });
    event.canvasX = -5000;
    event.canvasY = -5000;
    window.__canvas.processContextMenu(window.__noNode ? null : node, event);
    const menu = document.querySelector(".litecontextmenu");
    return {
      title: menu.querySelector(".litemenu-title") && menu.querySelector(".litemenu-title").textContent,
      items: [...menu.querySelectorAll(".litemenu-entry")].map((e) =>
        e.classList.contains("separator") ? "---" : e.textContent + (e.classList.contains("disabled") ? " (disabled)" : "")),
    };
  }, setUp);

  test("node and canvas menus keep the pipeline actions, in Chinese by default", async () => {
    const { page } = await harness.open("/fixture.html");
    assert.deepEqual(await openMenu(page, ""), { title: "格式节点", items: ["克隆节点", "折叠节点", "---", "删除节点"] });
    assert.deepEqual(await openMenu(page, "node.removable = false; node.clonable = false;"), {
      title: "格式节点", items: ["折叠节点", "---", "删除节点 (disabled)"],
    });
    assert.deepEqual(await openMenu(page, "window.__noNode = true;"), { title: null, items: ["添加分组"] });
    const installed = await page.evaluate(() => [YELTDesktopI18n.installPipelineContextMenuPolicy(),
      YELTDesktopI18n.installContextMenuLocalization(), LGraphCanvas.__yeltMenuPolicy, LiteGraph.ContextMenu.__yeltLocalized,
      YELTDesktopI18n.getLocale()]);
    assert.deepEqual(installed, [true, true, true, true, "zh-CN"]);
  });

  test("YELT_LOCALE en-GB gives English menus; setLocale switches", async () => {
    const { page } = await harness.open("/fixture.html", {
      beforeLoad: (p) => p.addInitScript(() => { window.YELT_LOCALE = "en-GB"; }),
    });
    assert.deepEqual(await openMenu(page, "node.block_delete = true;"), {
      title: "Format Node", items: ["Clone Node", "Collapse Node", "---", "Remove Node (disabled)"],
    });
    assert.equal(await page.evaluate(() => YELTDesktopI18n.setLocale("de")), "zh-CN");
    assert.deepEqual((await openMenu(page, "")).items[0], "克隆节点");
  });
});
