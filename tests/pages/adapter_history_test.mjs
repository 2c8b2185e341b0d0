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
    Object.assign(job("job-k", "ready", 100, "conversion complete; artifact ready for preview or export"), { to: "kml" }),
    job("job-f", "failed", 0, "conversion failed"),
    Object.assign(job("job-t", "failed", 0, "conversion failed"), {
      stderr: "yelt-cli: input notes.txt does not have an extension of format obj (it has .txt)\n" }),
    Object.assign(job("job-topo", "failed", 0, "conversion failed"), { to: "kml", format: "geojson",
      stdout: JSON.stringify({ success: false,
        error: "cannot read states-10m.json as GeoJSON: it is a TopoJSON file, which this program does not read" }) }),
    Object.assign(job("job-json", "failed", 0, "conversion failed"), { to: "kml", format: "geojson",
      stderr: "yelt-cli: cannot read cut.geojson as GeoJSON: Failed to read GeoJSON data\n" }),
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
    card.querySelector(".history-description")?.textContent ?? null,
    [...card.querySelectorAll("button")].map((b) => b.textContent).join(" "),
  ]));
  assert.deepEqual(cards, [
    ["排队中 · 0%", "等待任务状态", null, "取消"],
    ["转换中 · 40%", "写出瓦片", null, "取消"],
    ["已完成 · 100%", "转换完成，产物可预览或保存", "应用私有产物，可预览或登录后保存", "预览 保存到本地"],
    // A KML has no preview: nothing offers one.
    ["已完成 · 100%", "转换完成，产物可保存", "应用私有产物，登录后可保存", "保存到本地"],
    ["失败 · 0%", "转换失败", null, "重试"],
    // A failed job says why, in the page's words.
    ["失败 · 0%", "输入 notes.txt 不是 obj 格式的文件（扩展名为 .txt）", null, "重试"],
    // Told what the file is, not that it may be damaged; the reader's English as an engine of before wrote it.
    ["失败 · 0%", "无法按 GeoJSON 读取 states-10m.json：这是 TopoJSON 文件，本程序不读取 TopoJSON", null, "重试"],
    ["失败 · 0%", "无法按 GeoJSON 读取 cut.geojson：文件不是有效的 JSON", null, "重试"],
    ["已取消 · 0%", "已取消", null, "重试"],
    ["已中断 · 0%", "程序重启，任务已中断", null, "重试"],
  ]);
});
