// What a finished job means to the page: the conversion result built from
// the job record and its engine result record.
import { failureReasonWords, progressWords } from "../shared/engine-words.mjs";
import { isPlainObject, leafName } from "../shared/values.mjs";
import { canonicalFormat, previewSupported } from "./catalog.mjs";
import { INVALID_PRODUCT_TEXT } from "./texts.mjs";

export function basenameWithoutExtension(path) {
  const leaf = path === undefined || path === null ? "input" : leafName(path);
  const dot = leaf.lastIndexOf(".");
  const stem = dot >= 0 ? leaf.slice(0, dot) : leaf;
  return stem || "input";
}

function resultRecord(stdout) {
  if (typeof stdout !== "string" || stdout === "") return {};
  try {
    const value = JSON.parse(stdout);
    return isPlainObject(value) ? value : {};
  } catch (e) {
    return {};
  }
}

function tileCountOf(record) {
  const metrics = isPlainObject(record.metrics) ? record.metrics : {};
  for (const value of [record.tile_count, record.tiles, metrics.tile_count]) {
    if (value === undefined || value === null) continue;
    const n = Number(value);
    if (n !== 0) return n;
  }
  return 0;
}

// The engine's own layer count (a vector result's); the tile count stands in
// where it names none, as the host's summary does.
function layerCountOf(record, tiles) {
  const layers = record.layer_count;
  return typeof layers === "number" && Number.isFinite(layers) ? layers : tiles;
}

export function previewAddress(jobId, format) {
  const query = new URLSearchParams();
  query.set("job", jobId);
  query.set("format", canonicalFormat(format));
  return "./preview/index.html?" + query.toString();
}

export function buildConvertResult(job, payload) {
  const record = resultRecord(job.stdout);
  const tiles = tileCountOf(record);
  const size = record.size_bytes === undefined || record.size_bytes === null ? 0 : Number(record.size_bytes);
  const started = job.started_at;
  const finished = job.finished_at;
  const elapsed =
    typeof started === "number" && typeof finished === "number" ? Math.max(0, finished - started) : 0;
  const result = {
    job_id: job.job_id,
    success: true,
    elapsed_seconds: elapsed,
    artifact_id: "artifact-" + job.job_id,
    preview_url: previewSupported(payload.dst_format) ? previewAddress(job.job_id, payload.dst_format) : null,
    size_bytes: size,
    layer_count: layerCountOf(record, tiles),
    tile_count: tiles,
  };
  if (payload.src_format === "pdf" && payload.dst_format === "docx") {
    const pages = [record.document_pages, record.source_pages, record.pages].find((v) => v !== undefined && v !== null);
    result.engine = "yelt-pdf-docx-cpp";
    result.document_pages = pages === undefined ? 0 : Number(pages);
    result.download_name =
      record.download_name === undefined || record.download_name === null
        ? basenameWithoutExtension(payload.server_path || payload.file_id) + ".docx"
        : String(record.download_name);
  }
  result.extra = record;
  return result;
}

// What makes a ready job's result unusable to the page, or null.
export function invalidResult(result, payload) {
  const size = result.size_bytes;
  if (!Number.isFinite(size) || !(size > 0)) return INVALID_PRODUCT_TEXT;
  if (payload.dst_format === "3dtiles" && !(Number.isFinite(result.tile_count) && result.tile_count > 0)) {
    return INVALID_PRODUCT_TEXT;
  }
  return null;
}

const READY_MESSAGE = "conversion complete; artifact ready for preview or export";

// A job's message in the page's words; a result that has no preview is not
// offered as one.
export function jobMessageWords(job) {
  if (job.message === READY_MESSAGE && !previewSupported(job.to)) return "转换完成，产物可保存";
  return progressWords(job.message, job.status);
}

// The engine's progress line in the page's words.
export function progressLine(job) {
  return Math.round(Number(job.progress) || 0) + "% " + jobMessageWords(job);
}

// The engine's last line on standard error, without its program name.
function lastStderrLine(stderr) {
  const lines = (typeof stderr === "string" ? stderr : "").split("\n").map((l) => l.trim()).filter(Boolean);
  return lines.length > 0 ? lines[lines.length - 1].replace(/^yelt-cli: /, "") : "";
}

// Why a job did not end ready, in the page's words: the engine's own reason
// from its result record, else its last error line, else the job's message,
// else its state.
export function jobFailureReason(job) {
  const record = resultRecord(job.stdout);
  const reason = (typeof record.error === "string" && record.error.trim()) || lastStderrLine(job.stderr);
  if (reason) return failureReasonWords(reason);
  if (job.message) return progressWords(job.message, job.status);
  return "任务状态: " + job.status;
}
