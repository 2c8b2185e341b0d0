// The task history's cards in Chromium with a stand-in bridge: a job's state
// and its last message in the page's words.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startPageHarness } from "../support/pages/page_harness.mjs";
import { fixturePage } from "./adapter_fixture.mjs";

let harness;
before(async () => {
  harness = await startPageHarness({ pages: { "/fixture.html": fixturePage } });
});
after(async () => harness && (await harness.close()));

const job = (id, status, progress, message) => ({
  job_id: id, input: "/data/" + id + ".obj", to: "glb", format: "obj", overwrite: true, status, progress, message,
  attempts: 1, stdout: "", stderr: "", created_at: 1767225600, started_at: null, finished_at: null,
});

test("each card reads its job's state and message in the page's words", async () => {
  const jobs = [
    job("job-q", "queued", 0, ""),
    job("job-r", "running", 40.4, "writing tiles"),
    job("job-d", "ready", 100, "conversion complete; artifact ready for preview or export"),
    job("job-f", "failed", 0, "conversion failed"),
    job("job-c", "cancelled", 0, "cancelled"),
    job("job-i", "interrupted", 0, "interrupted by host restart"),
  ];
  const { page, bridge } = await harness.open("/fixture.html", {
    commands: { agent_pending_approvals: { items: [] }, engine_manifest: { available: true, output: "{}" }, list_jobs: jobs },
  });
  await bridge.settle();
  await page.evaluate(() => refreshDesktopHistory());
  await bridge.settle();
  const cards = await page.evaluate(() => [...document.querySelectorAll("#gallery-grid .history-card")].map((card) => [
    card.querySelector(".history-status").textContent,
    card.querySelector(".history-meta").textContent.replace(/ · [^·]*$/, ""),
  ]));
  assert.deepEqual(cards, [
    ["排队中 · 0%", "等待任务状态"],
    ["转换中 · 40%", "写出瓦片"],
    ["已完成 · 100%", "转换完成，产物可预览或保存"],
    ["失败 · 0%", "转换失败"],
    ["已取消 · 0%", "已取消"],
    ["已中断 · 0%", "程序重启，任务已中断"],
  ]);
});
