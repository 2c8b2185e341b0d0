#include "jobs/runs/job_thread.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/engine_files.h"
#include "common/json_io.h"
#include "common/operational_log.h"
#include "common/test_hook.h"
#include "common/utf8.h"
#include "jobs/artifacts/artifact_registry.h"
#include "jobs/runs/engine_program.h"
#include "jobs/runs/engine_progress.h"
#include "jobs/runs/file_read.h"
#include "jobs/store/job_rows.h"
#include "jobs/artifacts/output_validation.h"
#include "jobs/path_ops.h"
#include "common/white_space.h"
#include "platform/thread_name.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

TestHook<const std::string&> g_wait_loop_hook;
TestHook<const std::string&> g_thread_end_hook;
TestHook<const std::string&> g_outcome_hook;

// The last name of a path text: trailing separators and "." parts are
// skipped; none when it ends in ".." or is a bare root.
std::optional<std::string> last_path_name(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text + "/") {
    if (c == '/') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

std::string engine_request_text(const JobWorker& worker, const std::string& input_path, const std::string& staged) {
  json request = json::object();
  request["schema_version"] = 1;
  request["job_id"] = worker.job_id;
  request["input"] = json{{"path", input_path}};
  request["output"] = json{{"path", staged}};
  request["src_format"] = worker.request.format ? json(*worker.request.format) : json(nullptr);
  request["dst_format"] = worker.request.to;
  request["params"] = worker.request.params;
  return to_pretty_json_text(request);
}

// Every older attempt folder of the job goes unless an artifact still points into it.
void remove_abandoned_attempts(Database& db, const fs::path& job_folder, const fs::path& current_attempt) {
  std::error_code ec;
  fs::directory_iterator listing(job_folder, ec);
  if (ec) return;

  std::vector<fs::path> references;
  if (auto stmt = db.prepare("SELECT DISTINCT private_uri FROM artifacts"); !stmt) {
    log_line("DIRUVazavodur artifact reference scan failed: " + stmt.error());
  } else {
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto uri = stmt->text(0)) references.emplace_back(*uri);
    }
  }

  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    const fs::path entry = listing->path();
    if (entry == current_attempt) continue;
    std::error_code kind_ec;
    if (!fs::is_directory(entry, kind_ec)) continue;
    std::error_code canon_ec;
    const fs::path canonical = fs::canonical(entry, canon_ec);
    bool referenced = false;
    for (const auto& r : references) {
      if (path_is_within(r, entry) || path_is_within(entry, r) || (!canon_ec && canonical == r)) {
        referenced = true;
        break;
      }
    }
    if (referenced) continue;
    std::error_code rm_ec;
    fs::remove_all(entry, rm_ec);
  }
}


// The files of one attempt, all inside its folder.
struct AttemptFiles {
  fs::path folder;
  fs::path request;
  fs::path result;
  fs::path stderr_log;
  std::string staged;  // the engine's output
};

int64_t next_attempt_number(Database& db, const std::string& job_id) {
  int64_t attempt_number = 1;
  if (auto stmt = db.prepare("SELECT attempts FROM jobs WHERE job_id=?1")) {
    stmt->bind(1, job_id);
    if (auto row = stmt->step(); row && *row) {
      if (auto v = stmt->int64(0)) attempt_number = *v + 1;
    }
  }
  return attempt_number;
}

void fail_attempt(JobWorker& w, const std::string& text) {
  update_job(w.db, w.job_id, job_status::kFailed, 0, text, "", text);
}

// A fresh attempt folder with the request and an empty log; none when it
// cannot be made, and the job has then failed.
std::optional<AttemptFiles> prepare_attempt(JobWorker& w) {
  const fs::path job_folder = w.workspace_root / w.job_id;
  AttemptFiles files;
  files.folder = job_folder / ("attempt-" + std::to_string(next_attempt_number(w.db, w.job_id)));
  std::error_code ec;
  fs::create_directories(files.folder, ec);
  if (ec) {
    fail_attempt(w, "cannot create job workspace");
    return std::nullopt;
  }
  remove_abandoned_attempts(w.db, job_folder, files.folder);

  files.request = files.folder / engine_files::kRequest;
  files.result = files.folder / engine_files::kResult;
  files.stderr_log = files.folder / engine_files::kStderrLog;
  files.staged = path_text(files.folder / staged_output_name(w.request.output, w.request.to));
  if (!write_whole_file(files.request, engine_request_text(w, absolute_path(w.request.input), files.staged))) {
    fail_attempt(w, "cannot write request");
    return std::nullopt;
  }
  if (!write_whole_file(files.stderr_log, "")) {
    fail_attempt(w, "cannot open stderr log");
    return std::nullopt;
  }
  return files;
}

// False when the host is exiting: the job then stays unfinished and reads
// "interrupted" at the next start.
bool register_running_engine(JobWorker& w, const std::shared_ptr<RunningEngine>& engine) {
  auto g = w.running_engines->entries.lock();
  if (w.running_engines->closing.load()) return false;
  if (g) (**g)[w.job_id] = engine;
  return true;
}

bool start_engine(JobWorker& w, RunningEngine& engine, const AttemptFiles& files) {
  SpawnOptions options;
  options.program = w.engine_path;
  options.args = {"convert", "--request", path_text(files.request), "--result", path_text(files.result)};
  options.stdout_mode = ChildOutput::kNull;
  options.stderr_mode = ChildOutput::kFile;
  options.stderr_path = files.stderr_log.string();
  options.own_process_group = true;  // cancel and exit reach the engine's children too
  options.die_with_host = true;       // and so does the end of the host, however it comes
  auto started = engine.start(options, w.running_engines->closing);
  if (!started) {
    update_job(w.db, w.job_id, job_status::kFailed, 0, kEngineStartFailed, "", started.error());
    return false;
  }
  return *started;  // false: the kill at exit came first, and the job stays unfinished
}

void mark_running(Database& db, const std::string& job_id) {
  if (auto stmt = db.prepare(
          "UPDATE jobs SET status=?2,progress=0,started_at=?3,attempts=attempts+1 WHERE job_id=?1")) {
    stmt->bind(1, job_id).bind(2, job_status::kRunning).bind(3, unix_now());
    (void)stmt->run();
  }
  (void)publish_job_event(db, job_id);
}

// Waits for the engine to end, passing on its progress and killing it once
// the job is cancelled. None when the engine's lock was poisoned.
std::optional<ExitStatus> follow_engine(JobWorker& w, RunningEngine& engine, const std::string& staged) {
  std::optional<ExitStatus> exit_status;
  try {
    for (;;) {
      {
        auto g = engine.process.lock();
        if (!g) break;
        if (w.cancel_flag->load()) (*g)->kill();
        if (auto status = (*g)->try_wait()) {
          exit_status = status;
          break;
        }
      }
      g_wait_loop_hook.run(w.job_id);
      poll_engine_progress(w.db, w.job_id, staged);
      engine.wait_for_exit_signal(kEnginePollInterval);
    }
    poll_engine_progress(w.db, w.job_id, staged);
  } catch (...) {
    // A failed thread must not leave its engine running unseen.
    if (auto g = engine.process.lock()) {
      (*g)->kill();
      (*g)->wait();
    }
    throw;
  }
  return exit_status;
}

// The texts an outcome records, read once the engine has ended.
struct EngineTexts {
  std::string result;
  std::string stderr_text;
};

// From the outcome on, a cancel may still move the row to "cancelling" (it
// read the attempt as running and answered true): every outcome is written
// only over a row that is not "cancelling", and such a row ends "cancelled".
void end_cancelled(JobWorker& w, const EngineTexts& texts) {
  update_job(w.db, w.job_id, job_status::kCancelled, 0, "cancelled", texts.result, texts.stderr_text);
}

void end_failed(JobWorker& w, const EngineTexts& texts, const std::string& message, const std::string& stderr_shown) {
  auto stmt = w.db.prepare(
      "UPDATE jobs SET status=?6,progress=0,message=?2,stdout=?3,stderr=?4,finished_at=?5 "
      "WHERE job_id=?1 AND status<>?7");
  if (!stmt) return update_job(w.db, w.job_id, job_status::kFailed, 0, message, texts.result, stderr_shown);
  stmt->bind(1, w.job_id).bind(2, message).bind(3, texts.result).bind(4, stderr_shown).bind(5, unix_now());
  stmt->bind(6, job_status::kFailed).bind(7, job_status::kCancelling);
  if (stmt->run() && w.db.changes() == 0) return end_cancelled(w, texts);
  (void)publish_job_event(w.db, w.job_id);
}

// Marks the job ready and registers its artifact; a failed registration
// fails the job.
void publish_ready_output(JobWorker& w, const AttemptFiles& files, const OutputTotals& totals, const EngineTexts& texts) {
  const std::string& to = w.request.to;
  const std::string summary = summarize_engine_result(texts.result, totals.size_bytes, totals.tile_count);
  std::optional<std::string> failure;
  auto stmt = w.db.prepare(
      "UPDATE jobs SET output=?2,status=?6,progress=100,message='conversion complete; artifact ready for preview "
      "or export',stdout=?3,stderr=?4,finished_at=?5 WHERE job_id=?1 AND status<>?7");
  Status ready = stmt ? Status() : Status(fail(stmt.error()));
  if (ready) {
    stmt->bind(1, w.job_id).bind(2, files.staged).bind(3, summary).bind(4, texts.stderr_text).bind(5, unix_now());
    stmt->bind(6, job_status::kReady).bind(7, job_status::kCancelling);
    ready = stmt->run();
  }
  stmt = Statement();
  if (ready && w.db.changes() == 0) return end_cancelled(w, texts);
  if (!ready) {
    failure = ready.error();
  } else if (auto id = register_artifact(w.db, w.job_id, to, files.staged, totals.size_bytes,
                                         is_previewable_format(to));
             !id) {
    failure = id.error();
  } else {
    (void)publish_job_event(w.db, w.job_id);
  }
  if (failure) {
    update_job(w.db, w.job_id, job_status::kFailed, 0, "cannot register private artifact", texts.result, *failure);
  }
}

// The outcome once the engine has ended: cancelled, failed, or ready with a
// checked output.
void finish_attempt(JobWorker& w, const std::optional<ExitStatus>& exit_status, const AttemptFiles& files) {
  const EngineTexts texts{read_engine_result_text(files.result), read_engine_stderr_text(files.stderr_log)};
  const std::string& to = w.request.to;
  const auto failed = [&](const std::string& message, const std::string& stderr_shown) {
    end_failed(w, texts, message, stderr_shown);
  };

  if (w.cancel_flag->load()) return end_cancelled(w, texts);
  g_outcome_hook.run(w.job_id);

  if (!exit_status || !exit_status->success()) return failed("conversion failed", texts.stderr_text);
  if (!output_is_valid(files.staged, to)) {
    return failed("engine reported success without a valid output", texts.stderr_text);
  }
  auto totals = measure_output(files.staged);
  if (!totals) return failed("output validation failed", texts.stderr_text + "\n" + totals.error());
  if (totals->tile_count == 0 && !is_file_output_format(to)) {
    return failed("output validation failed", texts.stderr_text + "\n3D Tiles output contains no tile content");
  }
  publish_ready_output(w, files, *totals, texts);
}

}  // namespace

RunningEngine::RunningEngine(ChildProcess child) : process(std::move(child)) {
  if (auto g = process.lock()) exit_watch_ = (*g)->exit_watch();
}

Result<bool> RunningEngine::start(const SpawnOptions& options, const std::atomic<bool>& closing) {
  auto g = process.lock();
  if (!g) return fail("engine lock poisoned");
  if (closing.load()) return false;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::move(child).take_error();
  **g = std::move(*child);
  exit_watch_ = (*g)->exit_watch();
  return true;
}

void RunningEngine::wait_for_exit_signal(std::chrono::milliseconds timeout) const { exit_watch_.wait(timeout); }

RunningEngineGuard::RunningEngineGuard(std::string job_id, std::shared_ptr<RunningEngines> engines,
                                       std::shared_ptr<RunningEngine> engine)
    : job_id_(std::move(job_id)), engines_(std::move(engines)), engine_(std::move(engine)) {}

RunningEngineGuard::~RunningEngineGuard() {
  if (auto g = engines_->entries.lock()) {
    auto it = (*g)->find(job_id_);
    if (it != (*g)->end() && it->second == engine_) (*g)->erase(it);
  }
}

std::string staged_output_name(const std::string& output, const std::string& to) {
  const std::string source = is_blank_text(output) ? "artifact" : output;
  const auto name = last_path_name(source);
  if (is_gltf_format(to)) {
    // The engine's output must never take the place of the host's own files.
    if (!name) return "artifact.gltf";
    for (const char* reserved : engine_files::kAll) {
      if (*name == reserved) return "artifact.gltf";
    }
    return *name;
  }
  if (is_file_output_format(to)) {
    if (name) {
      const auto dot = name->rfind('.');
      if (dot != std::string::npos && dot != 0) return "artifact." + name->substr(dot + 1);
    }
    return "artifact." + to;
  }
  return "artifact";
}

std::string read_engine_result_text(const fs::path& path) {
  auto text = read_file_up_to(path, kEngineResultLimit);
  return text && is_valid_utf8(*text) ? std::move(*text) : std::string();
}

std::string read_engine_stderr_text(const fs::path& path) {
  auto tail = read_file_tail(path, kEngineStderrLimit);
  if (!tail) return {};
  std::string& text = tail->bytes;
  if (tail->cut) {
    // The window may start inside a character: its remaining bytes go.
    size_t skip = 0;
    while (skip < 3 && skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
    text.erase(0, skip);
  }
  return is_valid_utf8(text) ? std::move(text) : std::string();
}

void unregister_cancel_flag(CancelRegistry& registry, const std::string& job_id, const CancelFlag& flag) {
  auto g = registry.entries.lock();
  if (!g) return;
  auto it = (*g)->find(job_id);
  if (it != (*g)->end() && it->second == flag) (*g)->erase(it);
}

void mark_job_failed(JobStore& store, const std::string& job_id, const std::string& message) {
  auto g = store.db.lock();
  if (!g) return;
  update_job(**g, job_id, job_status::kFailed, 0, message, "", message);
}

CancelFlag register_cancel_flag(CancelRegistry& registry, const std::string& job_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto g = registry.entries.lock()) (**g)[job_id] = flag;
  return flag;
}

void start_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request) {
  CancelFlag flag = register_cancel_flag(*store.cancel_registry, job_id);
  start_registered_job_worker(store, job_id, std::move(request), std::move(flag));
}

void start_registered_job_worker(JobStore& store, const std::string& job_id, ConversionRequest request,
                                 CancelFlag flag) {
  auto db = Database::open(store.database_path().string());
  if (!db) {
    unregister_cancel_flag(*store.cancel_registry, job_id, flag);
    mark_job_failed(store, job_id, "cannot open worker database: " + db.error());
    return;
  }

  JobWorker worker{job_id,           store.workspace_root,   store.engine_path, store.running_engines,
                   std::move(*db),   std::move(request),     store.cancel_registry, flag};
  try {
    std::thread thread([w = std::move(worker)]() mutable {
      set_current_thread_name("yelt-job-" + w.job_id);
      run_job_thread(std::move(w));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    unregister_cancel_flag(*store.cancel_registry, job_id, flag);
    mark_job_failed(store, job_id, std::string("cannot start conversion worker: ") + e.what());
  }
}

void run_job_thread(JobWorker worker) {
  const std::string job_id = worker.job_id;
  const auto registry = worker.cancel_registry;
  const CancelFlag flag = worker.cancel_flag;
  {
    JobWorker owned = std::move(worker);
    try {
      run_job_attempt(owned);
    } catch (...) {
      try {
        update_job(owned.db, job_id, job_status::kFailed, 0, "conversion worker crashed", "", "internal worker panic");
      } catch (...) {
      }
    }
  }  // the connection closes here, before the flag goes
  g_thread_end_hook.run(job_id);
  unregister_cancel_flag(*registry, job_id, flag);
}

void run_job_attempt(JobWorker& w) {
  const auto files = prepare_attempt(w);
  if (!files) return;
  const auto engine = std::make_shared<RunningEngine>();
  if (!register_running_engine(w, engine)) return;
  RunningEngineGuard registration(w.job_id, w.running_engines, engine);
  if (!start_engine(w, *engine, *files)) return;
  mark_running(w.db, w.job_id);
  const std::optional<ExitStatus> exit_status = follow_engine(w, *engine, files->staged);
  finish_attempt(w, exit_status, *files);
}

void kill_running_engines(JobStore& store) {
  std::vector<std::shared_ptr<RunningEngine>> engines;
  {
    auto g = store.running_engines->entries.lock();
    store.running_engines->closing.store(true);
    if (!g) return;
    for (const auto& [id, engine] : **g) engines.push_back(engine);
  }
  for (const auto& engine : engines) {
    auto g = engine->process.lock();
    if (!g) continue;
    (*g)->kill();
    (void)(*g)->wait();
  }
}

void set_wait_loop_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_wait_loop_hook.set(std::move(hook));
}

void set_outcome_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_outcome_hook.set(std::move(hook));
}

void set_thread_end_hook_for_testing(std::function<void(const std::string& job_id)> hook) {
  g_thread_end_hook.set(std::move(hook));
}

}  // namespace yelt
