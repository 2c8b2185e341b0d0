// The publish dialog of a result (the desktop answers its request 501).
import { toast } from "./log.mjs";
import { requireLogin } from "./sign-in.mjs";
import { closeGallery } from "./history-overlay.mjs";

let publishJobId = null;
const publishStatus = () => document.getElementById("publish-status");
const publishOverlay = () => document.getElementById("publish-overlay");

export async function openPublishDialog(jobId) {
  closeGallery();
  publishJobId = jobId === undefined ? null : jobId;
  document.getElementById("publish-title").value = "";
  document.getElementById("publish-description").value = "";
  publishStatus().textContent = "";
  publishOverlay().hidden = false;
  const select = document.getElementById("publish-material");
  select.replaceChildren(select.options[0]);
  try {
    const response = await fetch("/api/materials");
    const materials = response.ok ? await response.json() : [];
    for (const material of Array.isArray(materials) ? materials : []) {
      if (!material || typeof material !== "object") continue;
      const option = document.createElement("option");
      option.value = String(material.id === undefined ? material.material_id : material.id);
      option.textContent = String(material.name || material.title || option.value);
      select.append(option);
    }
  } catch (e) {
    // No materials to choose from.
  }
}

export function closePublishDialog() {
  publishOverlay().hidden = true;
}

async function submitPublish() {
  const title = document.getElementById("publish-title").value.trim();
  if (title.length < 1 || title.length > 100) {
    publishStatus().textContent = "标题必填，长度 1-100";
    return;
  }
  if (!requireLogin("发布到画廊")) return;
  publishStatus().textContent = "";
  try {
    const response = await fetch("/api/publish", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({
        job_id: publishJobId,
        title,
        description: document.getElementById("publish-description").value,
        material_id: document.getElementById("publish-material").value || null,
      }),
    });
    if (!response.ok) {
      publishStatus().textContent = "发布失败: HTTP " + response.status;
      return;
    }
    closePublishDialog();
    toast("ok", "已发布到画廊");
  } catch (e) {
    publishStatus().textContent = "发布失败: " + (e && e.message ? e.message : String(e));
  }
}

export function installPublishDialog() {
  document.getElementById("btn-publish-submit").addEventListener("click", submitPublish);
  document.getElementById("btn-publish-cancel").addEventListener("click", closePublishDialog);
  publishOverlay().addEventListener("click", (event) => {
    if (event.target === publishOverlay()) closePublishDialog();
  });
}
