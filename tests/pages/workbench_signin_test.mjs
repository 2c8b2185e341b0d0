// The workbench page's sign-in area in Chromium with a stand-in bridge: the
// login, register and logout buttons, the sign-in polling on a paused clock,
// and the sign-in question.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { until } from "./adapter_fixture.mjs";
import { openWorkbench, pageView, useWorkbenchPage } from "./workbench_page_fixture.mjs";

// The polling cases open pages of their own, on a paused clock.
const workbench = useWorkbenchPage();

describe("sign-in area", () => {
  // Moves the clock on by one poll interval and waits for the check it causes.
  async function nextCheck(bridge, expected) {
    await bridge.advance(1000);
    await until(() => bridge.callsOf("auth_status").length >= expected, "check " + expected);
    await bridge.settle();
  }

  async function startLogin(page, bridge) {
    const before = bridge.callsOf("auth_status").length;
    await page.click("#btn-login");
    await until(() => bridge.callsOf("auth_status").length > before, "the first check");
    await bridge.settle();
    assert.equal(bridge.callsOf("auth_login_start").length, 1);
    return before + 1;
  }

  test("login starts the polling, which stops when someone is signed in", async () => {
    const opened = await openWorkbench(workbench.harness, { auth_login_start: { started: true } }, { clock: true });
    const { page, bridge } = opened;
    const first = await startLogin(page, bridge);
    await nextCheck(bridge, first + 1);
    await nextCheck(bridge, first + 2);
    bridge.commands.auth_status = { authenticated: true, display_name: "张三", username: "zs", email: null };
    await nextCheck(bridge, first + 3);
    await until(async () => (await pageView(page)).logs.some(([l, t]) => l === "ok" && t === "登录成功：张三"), "the success line");
    for (let i = 0; i < 5; i += 1) await bridge.advance(1000);
    assert.equal(bridge.callsOf("auth_status").length, first + 3, "the polling went on after the sign-in");
    const view = await pageView(page);
    assert.ok(view.logs.some(([level, t]) => level === "info" && t === "已打开岚杉维德统一身份认证，请在浏览器完成登录"));
    assert.equal(await page.evaluate(() => document.getElementById("user-name").textContent), "张三");
  });

  test("a sign-in that failed at the callback stops the polling and is said in the window", async () => {
    const opened = await openWorkbench(workbench.harness, { auth_login_start: { started: true } }, { clock: true });
    const { page, bridge } = opened;
    const first = await startLogin(page, bridge);
    const failure = "AUTH_CALLBACK_INVALID: 登录被拒绝 (400 Bad Request)";
    bridge.commands.auth_status = { authenticated: false, login_failure: failure };
    await nextCheck(bridge, first + 1);
    await until(async () => (await pageView(page)).logs.some(([l, t]) => l === "err" && t === failure), "the failure line");
    const view = await pageView(page);
    assert.deepEqual(view.toast, ["err", "登录未能完成，请重新登录"]);
    for (let i = 0; i < 5; i += 1) await bridge.advance(1000);
    assert.equal(bridge.callsOf("auth_status").length, first + 1, "the polling went on after the failure");
    assert.equal(await page.evaluate(() => document.getElementById("btn-login").hidden), false);
  });

  test("a declined sign-in is said as declined, in words, and ends the polling", async () => {
    const opened = await openWorkbench(workbench.harness, { auth_login_start: { started: true } }, { clock: true });
    const { page, bridge } = opened;
    const first = await startLogin(page, bridge);
    bridge.commands.auth_status = { authenticated: false, login_failure: "AUTH_LOGIN_DECLINED: 已在浏览器中取消登录" };
    await nextCheck(bridge, first + 1);
    await until(async () => (await pageView(page)).logs.some(([, t]) => t === "已在浏览器中取消登录"), "the declined line");
    const view = await pageView(page);
    assert.deepEqual(view.logs[0], ["info", "已在浏览器中取消登录"]);
    assert.deepEqual(view.toast, ["info", "已在浏览器中取消登录"]);
    assert.ok(!view.logs.some(([, t]) => t.includes("AUTH_")), JSON.stringify(view.logs));
    for (let i = 0; i < 5; i += 1) await bridge.advance(1000);
    assert.equal(bridge.callsOf("auth_status").length, first + 1, "the polling went on after the decline");
  });

  test("a renewal the service refused is said at once when the window reads the state, and once", async () => {
    const refused = "AUTH_SESSION_EXPIRED: 会话续期被拒绝 (401 Unauthorized)";
    const opened = await workbench.reset({
      auth_status: { authenticated: true, display_name: "李四", login_failure: refused },
    });
    const { page, bridge } = opened;
    const told = async () => (await pageView(page)).logs.filter(([l, t]) => l === "err" && t === refused).length;
    await page.evaluate(() => loadAuthState());
    await until(async () => (await told()) === 1, "the refusal line");
    assert.deepEqual((await pageView(page)).toast, ["err", "登录已过期，请重新登录"]);
    // The session runs on to its end, and the next reads do not say it again.
    assert.equal(await page.evaluate(() => document.getElementById("user-name").textContent), "李四");
    const reads = bridge.callsOf("auth_status").length;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(() => bridge.callsOf("auth_status").length > reads, "the next read");
    await bridge.settle();
    assert.equal(await told(), 1);
  });

  test("the polling stops after five minutes and says so once; a new login restarts it", async () => {
    const opened = await openWorkbench(workbench.harness, { auth_login_start: { started: true } }, { clock: true });
    const { page, bridge } = opened;
    const first = await startLogin(page, bridge);
    await nextCheck(bridge, first + 1);
    // To one second before the deadline: the due check runs once on the way.
    await bridge.settle();
    await page.clock.fastForward(298000);
    await until(() => bridge.callsOf("auth_status").length >= first + 2, "the check before the deadline");
    await bridge.settle();
    await nextCheck(bridge, first + 3);
    for (let i = 0; i < 10; i += 1) await bridge.advance(1000);
    assert.equal(bridge.callsOf("auth_status").length, first + 3, "the polling outlived its five minutes");
    const view = await pageView(page);
    assert.ok(!view.logs.some(([, t]) => t.startsWith("登录成功")));
    const ended = "5 分钟内未完成登录，已停止等待；请重新点击登录";
    assert.deepEqual(view.logs.filter(([, t]) => t === ended), [["err", ended]]);
    assert.deepEqual(view.toast, ["err", ended]);
    bridge.commands.auth_login_start = { started: true };
    await page.click("#btn-login");
    await until(() => bridge.callsOf("auth_status").length > first + 3, "the restarted polling");
  });

  test("logout, register and a failing login", async () => {
    const opened = await workbench.reset({
      auth_status: { authenticated: true, username: "zs" },
      auth_logout: { authenticated: false },
      auth_register_start: { started: true, url: "https://id.example/register" },
      auth_login_start: () => { throw "AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: none"; },
    });
    const { page, bridge } = opened;
    await page.evaluate(() => loadAuthState());
    await page.click("#btn-logout");
    await bridge.settle();
    bridge.commands.auth_status = { authenticated: false };
    await page.click("#btn-register");
    await bridge.settle();
    await page.click("#btn-login");
    await bridge.settle();
    const view = await pageView(page);
    const lines = view.logs.slice(0, 3).reverse();
    assert.deepEqual(lines, [
      ["ok", "已退出登录"],
      ["info", "已打开注册页面，请在岚杉维德统一身份认证中完成注册"],
      ["err", "AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败: none"],
    ]);
    assert.deepEqual(view.toast, ["err", "无法启动浏览器完成登录，可用环境变量 BROWSER 或 xdg-settings 选择其他浏览器后重试"]);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("btn-login").hidden,
      document.getElementById("user-block").hidden]), [false, true]);
  });

  test("a focus of the window reads the sign-in state again, once while a read runs", async () => {
    const opened = await workbench.reset({ auth_status: { authenticated: true, display_name: "李四" } });
    const { page, bridge } = opened;
    await page.evaluate(() => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new Event("focus"));
    });
    await until(() => bridge.callsOf("auth_status").length === 1, "the read");
    await bridge.settle();
    assert.deepEqual([bridge.callsOf("auth_config").length, bridge.callsOf("auth_status").length], [1, 1]);
    assert.equal(await page.evaluate(() => document.getElementById("user-name").textContent), "李四");
  });

  test("without the desktop bridge the buttons only explain", async () => {
    const { page } = await workbench.harness.open("/index.html");
    await until(() => page.evaluate(() => typeof GRAPH !== "undefined" && GRAPH !== null), "the browser catalog");
    const alerts = [];
    page.on("dialog", (d) => {
      alerts.push(d.message());
      d.accept();
    });
    await page.click("#btn-login");
    await page.click("#btn-register");
    assert.deepEqual(alerts, ["当前为开发模式, 鉴权未开启", "认证服务配置未加载，请刷新页面重试"]);
  });

  test("the sign-in question: allowed when switched off or signed in, else it offers the login", async () => {
    const opened = await workbench.reset({ auth_login_start: { started: true } });
    const { page, bridge } = opened;
    const messages = [];
    page.on("dialog", (d) => {
      messages.push(d.message());
      d.accept();
    });
    const asked = await page.evaluate(() => {
      AUTH_CONFIG = { enabled: true };
      CURRENT_USER = { anonymous: true };
      return requireLogin("发布到画廊");
    });
    await bridge.settle();
    assert.equal(asked, false);
    assert.deepEqual(messages, ["发布到画廊需登录。\n\n现在使用「岚杉维德统一身份认证」登录吗?"]);
    assert.equal(bridge.callsOf("auth_login_start").length, 1);
    assert.equal(await page.evaluate(() => { AUTH_CONFIG = { enabled: false }; return requireLogin(); }), true);
    assert.equal(await page.evaluate(() => {
      AUTH_CONFIG = { enabled: true };
      CURRENT_USER = { anonymous: false };
      return requireLogin();
    }), true);
  });
});

describe("failures of a save started in the task history", () => {
  const readyCard = { job_id: "job-1", input: "/data/a.obj", output: "", to: "glb", format: "obj", status: "ready",
    progress: 100, message: "", created_at: 1767225600 };
  const cases = [
    {
      name: "a sign-in that cannot start",
      commands: {
        auth_status: { authenticated: false },
        auth_login_start: () => { throw "AUTH_SERVICE_UNAVAILABLE: 浏览器启动失败 (exit code: 4)"; },
      },
      log: "浏览器启动失败 (exit code: 4)",
      toast: "无法启动浏览器完成登录，可用环境变量 BROWSER 或 xdg-settings 选择其他浏览器后重试",
    },
    {
      name: "a sign-in with no login service set up",
      commands: {
        auth_status: { authenticated: false },
        auth_login_start: () => {
          throw "AUTH_SERVICE_UNAVAILABLE: 未设置登录服务：没有设置 YELT_AUTH_BROKER_URL，程序旁也没有安装 yelt-login-service";
        },
      },
      log: "未设置登录服务：没有设置 YELT_AUTH_BROKER_URL，程序旁也没有安装 yelt-login-service",
      toast: "本机未设置登录服务，无法登录",
    },
    {
      name: "an export the host refuses",
      commands: {
        auth_status: { authenticated: true, username: "zs" },
        get_job: readyCard,
        pick_output_path: "/out/a.glb",
        export_artifact: () => { throw "OUTPUT_CONFLICT: 输出已存在: /out/a.glb"; },
      },
      log: "保存失败：输出已存在: /out/a.glb",
      toast: "保存失败：输出已存在: /out/a.glb",
    },
  ];
  for (const c of cases) {
    test(c.name + ": the log keeps the text without the host's code, the toast over the history says it in words", async () => {
      const { page, bridge } = await workbench.reset({ list_jobs: [readyCard], ...c.commands });
      await page.click("#btn-history");
      await page.click("#gallery-grid button:text('保存到本地')");
      await until(() => page.evaluate(() => document.getElementById("status-toast").classList.contains("show") &&
        document.getElementById("status-toast").className.includes("err")), "the toast");
      await bridge.settle();
      const view = await pageView(page);
      assert.deepEqual(view.toast, ["err", c.toast]);
      // The sign-in state's own line may land before or after it.
      assert.deepEqual(view.logs.filter(([level]) => level === "err"), [["err", c.log]]);
      assert.equal(await page.evaluate(() => document.getElementById("gallery-overlay").hidden), false);
    });
  }
});
