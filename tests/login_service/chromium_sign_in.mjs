// The person at Debian's Chromium during a sign-in: opens SIGN_IN_PAGE (the
// page the desktop handed its opener), presses the button named
// SIGN_IN_BUTTON, and waits until the browser is sent to an address that
// begins with SIGN_IN_STOP_AT (the desktop's callback). Prints one JSON line:
// the address it stopped at without its query, the query's `error`, and the
// text the browser shows there.
//
// With FOREIGN_FORM_ACTION set it plays another site instead: a page on
// another loopback port, served with FOREIGN_REFERRER_POLICY, whose form
// posts the sign-in key FOREIGN_FORM_KEY there. With FOREIGN_LOCALHOST_PORT
// set that page is served on [::1] at that port instead and opened as
// http://localhost:<port>/, as another local user can serve it.
//
// With FOREIGN_STARTS set, the browser first opens a page of another loopback
// port that fetches FOREIGN_START_URL that many times (no-cors, as any page
// may), and only then the person's own page as above.
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { requireModule } from "../support/node_modules.mjs";

const { chromium } = requireModule("playwright-core");
const env = process.env;

function foreignSite() {
  const html = env.FOREIGN_STARTS
    ? '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>' +
      `(async () => { let n = 0; for (let i = 0; i < ${Number(env.FOREIGN_STARTS)}; i++) {` +
      `try { await fetch(${JSON.stringify(env.FOREIGN_START_URL)}, { mode: "no-cors", cache: "no-store" }); n++; }` +
      ' catch (e) {} } document.title = `fetched ${n}`; })();</script></body></html>'
    : '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>' +
      `<form method="post" action="${env.FOREIGN_FORM_ACTION}">` +
      `<input type="hidden" name="sign_in" value="${env.FOREIGN_FORM_KEY}">` +
      '<button type="submit">领奖</button></form></body></html>';
  const server = http.createServer((req, res) => {
    const headers = { "Content-Type": "text/html; charset=utf-8" };
    if (env.FOREIGN_REFERRER_POLICY) headers["Referrer-Policy"] = env.FOREIGN_REFERRER_POLICY;
    res.writeHead(200, headers);
    res.end(html);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    if (env.FOREIGN_LOCALHOST_PORT) server.listen(Number(env.FOREIGN_LOCALHOST_PORT), "::1", () => resolve(server));
    else server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "yelt-chromium-"));
let server = null;
let context = null;
let page = null;
let exitCode = 1;
try {
  let start = env.SIGN_IN_PAGE;
  let button = env.SIGN_IN_BUTTON;
  if (env.FOREIGN_FORM_ACTION) {
    server = await foreignSite();
    start = env.FOREIGN_LOCALHOST_PORT
      ? `http://localhost:${server.address().port}/`
      : `http://127.0.0.1:${server.address().port}/`;
    button = "领奖";
  } else if (!/^https?:/.test(start)) {
    start = pathToFileURL(start).href;
  }
  context = await chromium.launchPersistentContext(profile, {
    executablePath: env.YELT_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--headless=new",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
    ],
  });
  page = context.pages()[0] || (await context.newPage());
  if (env.FOREIGN_STARTS) {
    server = await foreignSite();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => document.title.startsWith("fetched "), null, { timeout: 90000 });
    const fetched = await page.title();
    if (fetched !== `fetched ${env.FOREIGN_STARTS}`) throw new Error(`the other site's page ${fetched}`);
  }
  await page.goto(start);
  const pressed = page.getByRole("button", { name: button });
  await pressed.waitFor();
  await pressed.click();
  await page.waitForURL((url) => url.href.startsWith(env.SIGN_IN_STOP_AT), { waitUntil: "load" });
  const stopped = new URL(page.url());
  const text = await page.evaluate(() => document.body.innerText);
  process.stdout.write(
    JSON.stringify({ address: stopped.origin + stopped.pathname, error: stopped.searchParams.get("error"), text }) +
      "\n",
  );
  exitCode = 0;
} catch (e) {
  // What the browser shows instead, as the person would see it.
  const shown = page ? await page.evaluate(() => document.body && document.body.innerText).catch(() => null) : null;
  const at = page ? page.url().split("?")[0] : null;
  process.stdout.write(JSON.stringify({ failure: String(e && e.message).split("\n")[0], at, shown }) + "\n");
} finally {
  if (context) await context.close();
  if (server) server.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(exitCode);
