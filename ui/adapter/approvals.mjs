// The approval bar: pending agent plans that only the desktop user can
// approve or reject, polled while the page lives.
import { el } from "../shared/dom.mjs";
import { errorText, isPlainObject } from "../shared/values.mjs";
import { invokeHost, isDesktopRuntime, pageLog } from "./bridge.mjs";
import { approvalBarMaxItems, approvalPollIntervalMs } from "./texts.mjs";

let approvalBar = null;
let approvalInFlight = false;
let approvalPollingStarted = false;

export function headerElement() {
  return document.getElementById("header") || document.querySelector("header");
}

function approvalBarElement() {
  if (approvalBar && approvalBar.isConnected) return approvalBar;
  let bar = document.getElementById("agent-approval-bar");
  if (!bar) {
    const header = headerElement();
    if (!header) return null;
    bar = el("div");
    bar.id = "agent-approval-bar";
    Object.assign(bar.style, {
      flexWrap: "wrap",
      alignItems: "center",
      gap: "6px",
      marginLeft: "10px",
      padding: "4px 8px",
      border: "1px solid #f0b400",
      background: "#fff8e1",
      color: "#1f1f1f",
      fontSize: "12px",
      lineHeight: "1.4",
    });
    header.append(bar);
  }
  approvalBar = bar;
  return bar;
}

function hideApprovalBar() {
  const bar = approvalBarElement();
  if (!bar) return;
  bar.hidden = true;
  bar.style.display = "none";
}

function approvalButton(label, dark, onClick) {
  const button = el("button", "approval-action", label);
  button.type = "button";
  Object.assign(button.style, {
    border: "1px solid #000",
    background: dark ? "#000" : "#fff",
    color: dark ? "#fff" : "#000",
  });
  button.addEventListener("click", onClick);
  return button;
}

// Plans whose decision is on its way: their buttons stay disabled, also in
// a bar that a poll draws meanwhile.
const decidingPlans = new Set();

async function decidePlan(planId, decision, row) {
  if (decidingPlans.has(planId)) return;
  decidingPlans.add(planId);
  for (const b of row.querySelectorAll("button")) b.disabled = true;
  try {
    await invokeHost("agent_decide_plan", { planId, decision });
  } catch (e) {
    pageLog("err", "计划审批失败: " + errorText(e));
  } finally {
    decidingPlans.delete(planId);
  }
  await refreshAgentApprovals();
}

function renderApprovals(items) {
  const kept = (Array.isArray(items) ? items : []).filter(isPlainObject);
  if (kept.length === 0) {
    hideApprovalBar();
    return;
  }
  const bar = approvalBarElement();
  if (!bar) return;
  bar.replaceChildren();
  bar.hidden = false;
  bar.style.display = "flex";
  bar.append(el("strong", "approval-summary", "奎洛计划待审批 " + kept.length));
  for (const item of kept.slice(0, approvalBarMaxItems)) {
    const row = el("span", "approval-row");
    Object.assign(row.style, { display: "inline-flex", alignItems: "center", gap: "6px" });
    const name = item.input_name === undefined || item.input_name === null ? "" : String(item.input_name);
    const target =
      item.dst_format === undefined || item.dst_format === null || item.dst_format === ""
        ? "未知格式"
        : String(item.dst_format).toUpperCase();
    const label = el("span", "approval-label", name + " → " + target);
    Object.assign(label.style, {
      maxWidth: "320px",
      whiteSpace: "nowrap",
      overflow: "hidden",
      textOverflow: "ellipsis",
      display: "inline-block",
    });
    const planId = item.plan_id;
    row.append(
      label,
      approvalButton("批准", true, () => decidePlan(planId, "approved", row)),
      approvalButton("拒绝", false, () => decidePlan(planId, "rejected", row)),
    );
    if (decidingPlans.has(planId)) for (const b of row.querySelectorAll("button")) b.disabled = true;
    bar.append(row);
  }
}

export async function refreshAgentApprovals() {
  if (!isDesktopRuntime() || approvalInFlight) return;
  approvalInFlight = true;
  try {
    const answer = await invokeHost("agent_pending_approvals");
    renderApprovals(answer && answer.items);
  } catch (e) {
    hideApprovalBar();
  } finally {
    approvalInFlight = false;
  }
}

export function startAgentApprovalPolling() {
  if (!isDesktopRuntime()) return;
  if (approvalPollingStarted) {
    refreshAgentApprovals();
    return;
  }
  approvalPollingStarted = true;
  refreshAgentApprovals();
  window.addEventListener("focus", () => refreshAgentApprovals());
  window.setInterval(() => refreshAgentApprovals(), approvalPollIntervalMs);
}
