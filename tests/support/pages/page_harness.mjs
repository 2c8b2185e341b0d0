// Page test harness: Debian's Chromium driven by playwright-core, the built
// asset folder served on 127.0.0.1, and a stand-in for the shell's command
// bridge that answers each command from the test's script and logs the calls.
//
//   const harness = await startPageHarness({ pages: { "/fixture.html": html } });
//   const { page, bridge } = await harness.open("/fixture.html", {
//     commands: { get_job: (args) => ({ job_id: args.jobId }), list_jobs: [] },
//     clock: true,
//   });
//   bridge.calls            // [{ name, args }] in call order
//   bridge.script({ ... })  // a new script; calls and call counts start anew
//   await bridge.advance(220)  // clock on, then every command it caused answered
//   await harness.close();
//
// A command's answer is its value in `commands`, or the result of calling it
// when it is a function (with the arguments and the call's index among calls
// of that name); `sequence(a, b, ...)` answers a, then b, ..., then the last
// again. A handler that throws makes the call reject with a plain text, as the
// real bridge does: a thrown string as it is, an Error by its message. A
// command missing from the script is refused with "unknown command: NAME".
import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { requireModule } from "../node_modules.mjs";

const { chromium } = requireModule("playwright-core");

export const assetDir = process.env.YELT_PAGE_ASSETS || path.resolve(import.meta.dirname, "../../../build/test/page-assets");
const chromiumPath = process.env.YELT_CHROMIUM || "/usr/bin/chromium";

// The closed network refuses Chromium's own background connections; these
// flags keep it from trying.
const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".txt": "text/plain; charset=utf-8",
  ".glb": "model/gltf-binary",
  ".gltf": "model/gltf+json",
};

export function sequence(...answers) {
  const fn = (args, index) => {
    const answer = answers[Math.min(index, answers.length - 1)];
    return typeof answer === "function" ? answer(args, index) : answer;
  };
  return fn;
}

// A promise with its resolve and reject, for answers the test releases later.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Serves `root` and the extra in-memory pages; nothing outside `root`.
function startServer(root, pages) {
  const base = path.resolve(root);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    let body = null;
    let type = null;
    if (Object.hasOwn(pages, url.pathname)) {
      body = Buffer.from(pages[url.pathname]);
      type = contentTypes[path.extname(url.pathname)] || "text/html; charset=utf-8";
    } else {
      const file = path.resolve(base, "." + decodeURIComponent(url.pathname));
      if (file.startsWith(base + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
        body = fs.readFileSync(file);
        type = contentTypes[path.extname(file)] || "application/octet-stream";
      }
    }
    if (body === null) {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store" });
    res.end(req.method === "HEAD" ? undefined : body);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

function bridgeAnswer(commands, counts, name, args) {
  if (!Object.hasOwn(commands, name)) return Promise.resolve({ err: "unknown command: " + name });
  const index = counts.get(name) || 0;
  counts.set(name, index + 1);
  const entry = commands[name];
  return Promise.resolve()
    .then(() => (typeof entry === "function" ? entry(args, index) : entry))
    .then(
      (value) => ({ ok: value === undefined ? null : JSON.parse(JSON.stringify(value)) }),
      (error) => ({ err: typeof error === "string" ? error : String(error && error.message) }),
    );
}

export async function startPageHarness(options = {}) {
  if (!fs.existsSync(path.join(assetDir, "index.html"))) {
    throw new Error("no built page assets in " + assetDir + " (build the yelt_page_assets target)");
  }
  const server = await startServer(options.root || assetDir, options.pages || {});
  const origin = "http://127.0.0.1:" + server.address().port;
  // playwright starts Chromium with a fresh temporary profile of its own and
  // removes it when the browser closes.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
  });
  const contexts = [];

  // Opens `pagePath` in a fresh context. Without `commands` no bridge is
  // installed (a plain browser). `clock: true` installs Playwright's clock
  // before the page loads, paused (a number: the start time in ms since 1970); `beforeLoad(page)` runs just before navigation.
  async function open(pagePath, openOptions = {}) {
    const context = await browser.newContext();
    contexts.push(context);
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e && e.message)));
    const bridge = { calls: [], errors, commands: openOptions.commands || null };
    const counts = new Map();
    // Replaces the script; the calls and each name's call count start anew.
    bridge.script = (commands) => {
      bridge.commands = commands;
      bridge.calls.length = 0;
      counts.clear();
    };
    if (bridge.commands) {
      await page.exposeBinding("__yeltStandInBridge", (_source, name, args) => {
        bridge.calls.push({ name, args });
        return bridgeAnswer(bridge.commands, counts, name, args);
      });
      await page.addInitScript(() => {
        const call = window.__yeltStandInBridge;
        window.__yeltBridgeInFlight = 0;
        const invoke = (cmd, args) => {
          window.__yeltBridgeInFlight += 1;
          return call(cmd, args === undefined ? {} : args).then((a) => {
            window.__yeltBridgeInFlight -= 1;
            return Object.hasOwn(a, "err") ? Promise.reject(a.err) : a.ok;
          });
        };
        window.__YELT__ = Object.freeze({ core: Object.freeze({ invoke }) });
      });
    }
    if (openOptions.clock) {
      // Installed and paused: time moves only when the test moves it.
      const start = typeof openOptions.clock === "number" ? openOptions.clock : Date.UTC(2026, 0, 15, 8, 0, 0);
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
    }
    if (openOptions.beforeLoad) await openOptions.beforeLoad(page);
    await page.goto(origin + pagePath);
    // Calls of one name, in order.
    bridge.callsOf = (name) => bridge.calls.filter((c) => c.name === name);
    // Until every command the page sent has its answer delivered.
    bridge.settle = async () => {
      const deadline = Date.now() + 20000;
      while ((await page.evaluate(() => window.__yeltBridgeInFlight || 0)) !== 0) {
        if (Date.now() > deadline) throw new Error("the page's commands were not answered");
        await new Promise((r) => setTimeout(r, 5));
      }
    };
    // Moves the paused clock on and lets the commands it caused be answered.
    bridge.advance = async (ms) => {
      await bridge.settle();
      await page.clock.runFor(ms);
      await bridge.settle();
    };
    return { page, bridge, context };
  }

  async function close() {
    for (const c of contexts) await c.close().catch(() => {});
    await browser.close().catch(() => {});
    await new Promise((resolve) => server.close(resolve));
  }

  return { origin, open, close, browser };
}
