// The frozen desktop object the page saves, signs in and connects the agent
// through; made only when the host's bridge is there.
import { basenameWithoutExtension } from "./results.mjs";
import { invokeHost } from "./bridge.mjs";

export function createDesktopObject() {
  return Object.freeze({
    pickOutputPath(to, suggestedName, options) {
      const args = { to, suggestedName: basenameWithoutExtension(suggestedName), batch: Boolean(options && options.batch) };
      const suggestedPath = options && options.suggestedPath;
      if (typeof suggestedPath === "string" && suggestedPath.trim() !== "") args.suggestedPath = suggestedPath.trim();
      return invokeHost("pick_output_path", args);
    },
    exportArtifact(jobId, destination, overwrite = false) {
      return invokeHost("export_artifact", { request: { job_id: jobId, destination, overwrite } });
    },
    exportBatch(jobIds, destination, overwrite = false) {
      return invokeHost("export_batch", { request: { job_ids: jobIds, destination, overwrite } });
    },
    revealExportedOutput(jobId) {
      return invokeHost("reveal_exported_output", { jobId });
    },
    authStatus() {
      return invokeHost("auth_status");
    },
    authLoginStart() {
      return invokeHost("auth_login_start");
    },
    authRegisterStart() {
      return invokeHost("auth_register_start");
    },
    authLogout() {
      return invokeHost("auth_logout");
    },
    authDevLogin(subjectId) {
      return invokeHost("auth_dev_login", { subjectId });
    },
    openFileScope(path) {
      return invokeHost("agent_scope_open", { path });
    },
    openOutputScope(path) {
      return invokeHost("agent_output_scope_open", { path });
    },
    async connectQuillo() {
      const ticket = await invokeHost("agent_connect_quillo");
      const state = document.getElementById("quillo-connection-state");
      if (state) {
        state.textContent = "已唤起奎洛智能体 · 验证码 " + (ticket && ticket.code);
        state.classList.add("ready");
      }
      return ticket;
    },
  });
}
