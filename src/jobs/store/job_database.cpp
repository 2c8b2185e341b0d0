// Opening jobs.sqlite3 at start: schema, migration, recovery and the sweeps.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "common/clock.h"
#include "common/errno_text.h"
#include "common/operational_log.h"
#include "common/path_within.h"
#include "jobs/artifacts/artifact_references.h"
#include "jobs/exports/export_journal.h"
#include "jobs/store/attempt_rows.h"
#include "jobs/store/job_ids.h"
#include "jobs/store/job_rows.h"
#include "jobs/store/job_store.h"
#include "jobs/path_ops.h"
#include "platform/app_data_dir.h"
#include "platform/confined_files.h"
#include "platform/private_dir.h"
#include "platform/thread_name.h"

namespace yelt {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS jobs ("
    "job_id TEXT PRIMARY KEY,"
    "input TEXT NOT NULL,"
    "output TEXT NOT NULL,"
    "dst_format TEXT NOT NULL,"
    "src_format TEXT,"
    "overwrite INTEGER NOT NULL DEFAULT 0,"
    "request_json TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "progress REAL NOT NULL DEFAULT 0,"
    "message TEXT NOT NULL DEFAULT '',"
    "attempts INTEGER NOT NULL DEFAULT 0,"
    "stdout TEXT NOT NULL DEFAULT '',"
    "stderr TEXT NOT NULL DEFAULT '',"
    "created_at INTEGER NOT NULL,"
    "started_at INTEGER,"
    "finished_at INTEGER);"
    "CREATE INDEX IF NOT EXISTS jobs_created_at ON jobs(created_at DESC);"
    "CREATE TABLE IF NOT EXISTS job_events ("
    "event_sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    "topic TEXT NOT NULL,"
    "job_id TEXT NOT NULL,"
    "payload_json TEXT NOT NULL,"
    "created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS job_events_topic_sequence ON job_events(topic, event_sequence);"
    "CREATE TABLE IF NOT EXISTS export_events ("
    "export_id TEXT PRIMARY KEY,"
    "job_id TEXT NOT NULL,"
    "subject_id TEXT NOT NULL,"
    "destination TEXT NOT NULL,"
    "status TEXT NOT NULL,"
    "error_code TEXT NOT NULL DEFAULT '',"
    "created_at INTEGER NOT NULL,"
    "finished_at INTEGER);"
    "CREATE INDEX IF NOT EXISTS export_events_job_created ON export_events(job_id, created_at DESC);"
    "CREATE TABLE IF NOT EXISTS export_journal ("
    "entry_id TEXT PRIMARY KEY,"
    "entry_json TEXT NOT NULL,"
    "created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS artifacts ("
    "artifact_id TEXT PRIMARY KEY,"
    "job_id TEXT NOT NULL,"
    "attempt_id INTEGER NOT NULL,"
    "kind TEXT NOT NULL,"
    "private_uri TEXT NOT NULL,"
    "size_bytes INTEGER NOT NULL,"
    "sha256 TEXT NOT NULL,"
    "previewable INTEGER NOT NULL DEFAULT 0,"
    "retention_until INTEGER,"
    "state TEXT NOT NULL,"
    "created_at INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS artifacts_job_attempt ON artifacts(job_id, attempt_id);"
    "CREATE INDEX IF NOT EXISTS artifacts_state_created ON artifacts(state, created_at DESC);"
    "CREATE TABLE IF NOT EXISTS artifact_members ("
    "artifact_id TEXT NOT NULL,"
    "relative_path TEXT NOT NULL,"
    "size_bytes INTEGER NOT NULL,"
    "sha256 TEXT NOT NULL,"
    "role TEXT NOT NULL DEFAULT 'content',"
    "PRIMARY KEY(artifact_id, relative_path),"
    "FOREIGN KEY(artifact_id) REFERENCES artifacts(artifact_id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS artifact_members_artifact ON artifact_members(artifact_id);";

constexpr int64_t kAttemptMaxAgeSeconds = 604800;
constexpr int64_t kEventMaxAgeSeconds = 604800;
constexpr int64_t kEventKeepCount = 5000;

// Whether `relative` (to the workspace) lies in an attempt folder of the
// job's own folder: only what the program made there is removed.
bool in_attempt_folder_of(const fs::path& relative, const std::string& job_id) {
  auto part = relative.begin();
  if (part == relative.end() || part->string() != job_id) return false;
  if (++part == relative.end() || !is_attempt_folder_name(part->string())) return false;
  for (const auto& p : relative) {
    if (p == "..") return false;
  }
  return true;
}

void sweep_expired_artifacts(Database& db, const fs::path& workspace_root, int workspace_fd) {
  auto stmt = db.prepare(
      "SELECT artifact_id,private_uri,job_id FROM artifacts\n"
      "WHERE retention_until IS NOT NULL AND retention_until<?1");
  if (!stmt) {
    log_line("DIRUVazavodur artifact retention scan failed: " + stmt.error());
    return;
  }
  stmt->bind(1, unix_now());
  struct Expired {
    std::string artifact_id, private_uri, job_id;
  };
  std::vector<Expired> expired;
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      log_line("DIRUVazavodur artifact retention row failed: " + row.error());
      break;
    }
    if (!*row) break;
    auto id = stmt->text(0);
    auto uri = id ? stmt->text(1) : Result<std::string>(fail(id.error()));
    auto job = uri ? stmt->text(2) : Result<std::string>(fail(uri.error()));
    if (!job) {
      log_line("DIRUVazavodur artifact retention row failed: " + job.error());
      continue;
    }
    expired.push_back({std::move(*id), std::move(*uri), std::move(*job)});
  }
  stmt = Statement();  // finish the query before changing the tables

  for (const auto& a : expired) {
    const fs::path output(a.private_uri);
    if (path_is_within(output, workspace_root) && in_attempt_folder_of(output.lexically_relative(workspace_root), a.job_id)) {
      // Through the workspace's descriptor: a link on the way is refused, not followed.
      if (auto removed = remove_beneath(workspace_fd, output.lexically_relative(workspace_root)); !removed) {
        log_line("DIRUVazavodur cannot remove expired artifact: " + removed.error());
      }
    }
    auto del = db.prepare("DELETE FROM artifacts WHERE artifact_id=?1");
    Status deleted = del ? (del->bind(1, a.artifact_id), del->run()) : Status(fail(del.error()));
    if (!deleted) {
      log_line("DIRUVazavodur cannot drop expired artifact metadata: " + deleted.error());
      continue;
    }
    if (auto upd = db.prepare(
            "UPDATE jobs SET status=?3,progress=0,message='私有产物已过期（保留期结束），请重新转换',finished_at=?2\n"
            "WHERE job_id=?1 AND status IN (?4,?5)")) {
      upd->bind(1, a.job_id).bind(2, unix_now()).bind(3, job_status::kFailed).bind(4, job_status::kReady);
      upd->bind(5, job_status::kSucceeded);
      (void)upd->run();
    }
    (void)publish_job_event(db, a.job_id);
  }
}

void sweep_abandoned_attempts(Database& db, const fs::path& workspace_root, int workspace_fd) {
  auto referenced = ArtifactReferences::read(db, workspace_root);
  if (!referenced) {
    log_line("DIRUVazavodur abandoned attempt scan failed: " + referenced.error());
    return;
  }

  const auto now = system_now();
  auto jobs = list_dir_names(workspace_fd);
  if (!jobs) return;
  for (const auto& job : *jobs) {
    // Only the folders the program names, and never through a link: the sweep
    // must not delete what someone else put in the workspace, nor outside it.
    if (!is_job_id(job)) continue;
    UniqueFd job_fd(::openat(workspace_fd, job.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!job_fd) continue;
    auto attempts = list_dir_names(job_fd.get());
    if (!attempts) continue;
    for (const auto& attempt : *attempts) {
      if (!is_attempt_folder_name(attempt)) continue;
      struct stat st {};
      if (::fstatat(job_fd.get(), attempt.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      const fs::path folder = workspace_root / job / attempt;
      if (referenced->keep(folder)) continue;
      const SystemTime modified{std::chrono::duration_cast<SystemTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
      if (modified > now) continue;
      if (now - modified <= std::chrono::seconds(kAttemptMaxAgeSeconds)) continue;
      if (auto removed = remove_tree_at(job_fd.get(), attempt); !removed) {
        log_line("DIRUVazavodur cannot remove abandoned attempt " + path_text(folder) + ": " + removed.error());
      }
    }
  }
}

void prune_job_events(Database& db) {
  if (auto stmt = db.prepare("DELETE FROM job_events WHERE created_at<?1")) {
    stmt->bind(1, unix_now() - kEventMaxAgeSeconds);
    (void)stmt->run();
  }
  if (auto stmt = db.prepare(
          "DELETE FROM job_events WHERE event_sequence <= (\n"
          "SELECT MAX(event_sequence) - ?1 FROM job_events\n"
          ")")) {
    stmt->bind(1, kEventKeepCount);
    (void)stmt->run();
  }
}

constexpr std::chrono::seconds kRecoveryRetryPause{1};

Result<std::string> unfinished_job_ids(Database& db) {
  auto stmt = db.prepare("SELECT json_group_array(job_id) FROM jobs WHERE status IN (?1,?2,?3)");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, job_status::kQueued).bind(2, job_status::kRunning).bind(3, job_status::kCancelling);
  YELT_TRY_STATUS(stmt->step());
  return stmt->text(0);
}

// `ids`: a JSON array of job ids.
Status mark_interrupted(Database& db, const std::string& ids) {
  auto stmt = db.prepare(
      "UPDATE jobs SET status=?2, message='interrupted by host restart', finished_at=?1 "
      "WHERE status IN (?3,?4,?5) AND job_id IN (SELECT value FROM json_each(?6))");
  if (!stmt) return std::move(stmt).take_error();
  stmt->bind(1, unix_now()).bind(2, job_status::kInterrupted).bind(3, job_status::kQueued);
  stmt->bind(4, job_status::kRunning).bind(5, job_status::kCancelling).bind(6, ids);
  return stmt->run();
}

// A start on a full disk still shows the jobs: the jobs left unfinished are
// marked by a thread of their own as soon as a write succeeds, unless the
// store has gone by then.
void retry_recovery(const std::string& database_path, std::string ids, std::weak_ptr<const bool> lifetime) {
  try {
    std::thread([database_path, ids = std::move(ids), lifetime = std::move(lifetime)] {
      set_current_thread_name("yelt-recovery");
      for (;;) {
        std::this_thread::sleep_for(kRecoveryRetryPause);
        if (lifetime.expired()) return;
  auto db = Database::open(database_path);
        if (db && mark_interrupted(*db, ids)) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("DIRUVazavodur cannot wait to mark interrupted jobs: ") + e.what());
  }
}

// Files that make the job list open as another (or an empty) one, said on
// standard error before they are used, and answered for the window. Looked at
// through the checked folders.
std::vector<std::string> different_job_list_notices(int data_fd, int workspace_fd, const fs::path& db_path,
                                                    const fs::path& workspace_root) {
  std::vector<std::string> notices;
  const std::string name = db_path.filename().string();
  struct stat st {};
  const bool missing = ::fstatat(data_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  const bool empty = !missing && S_ISREG(st.st_mode) && st.st_size == 0;
  if (!missing && !empty) return notices;
  const fs::path wal = db_path.string() + "-wal";
  if (struct stat wal_st {}; ::fstatat(data_fd, wal.filename().c_str(), &wal_st, AT_SYMLINK_NOFOLLOW) == 0) {
    notices.push_back("jobs database " + path_text(db_path) + (missing ? " is missing" : " is empty") +
                      " but its journal " + path_text(wal) + " is there: the journal is from another job list");
  }
  auto names = list_dir_names(workspace_fd);
  const bool job_folders = empty && names && std::any_of(names->begin(), names->end(), [&](const std::string& entry) {
    struct stat entry_st {};
    return ::fstatat(workspace_fd, entry.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(entry_st.st_mode);
  });
  if (job_folders) {
    notices.push_back("jobs database " + path_text(db_path) + " is empty but the job workspace " +
                      path_text(workspace_root) + " holds job folders: the earlier job list is lost");
  }
  for (const auto& notice : notices) log_line("DIRUVazavodur " + notice);
  return notices;
}

// The files of the database, as the program made them: the database itself
// (made here when missing, so it never exists with an umask's access for
// others) and its journals, which SQLite gives the database's own mode.
// Others lose any access an earlier start gave them. Done without holding a
// descriptor of a file SQLite may have open: closing one would drop the
// process's locks on it.
void prepare_database_files(int data_fd, const std::string& name) {
  if (UniqueFd made(::openat(data_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      made) {
    return;
  }
  for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = name + suffix;
    struct stat st {};
    if (::fstatat(data_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) {
      continue;
    }
    (void)::fchmodat(data_fd, file.c_str(), st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
  }
}

// Whether `path` names the entry `name` of the folder held open as `dir_fd`.
bool names_entry(const std::string& path, int dir_fd, const std::string& name) {
  struct stat by_name {};
  const auto held = entry_id_at(dir_fd, name);
  return held && ::stat(path.c_str(), &by_name) == 0 &&
         EntryId{static_cast<uint64_t>(by_name.st_dev), static_cast<uint64_t>(by_name.st_ino), false} == *held;
}

}  // namespace

Result<std::shared_ptr<JobStore>> open_job_store(std::string database_path, std::string engine_path) {
  // The path as the data folder's check takes it: every later open by name
  // goes the way that was checked.
  database_path = fs::path(database_path).lexically_normal().string();
  const fs::path db_path(database_path);
  const fs::path parent = db_path.parent_path();
  const fs::path folder = parent.empty() ? fs::path(".") : parent;

  // Another user who can change the folder, or the folders above it, can
  // plant a database and links that make the sweeps delete the user's files:
  // nothing in it is read then. Every folder is checked before the first
  // write, and the database is opened by a name that only the user can
  // change, in the folder that passed.
  auto data_dir = open_data_folder(folder.string(), path_text(folder), kAppIdentifier);
  if (!data_dir) return fail("check data folder: " + data_dir.error());
  const fs::path workspace_root = (parent.empty() ? fs::path() : parent) / "jobs";
  auto workspace = open_owned_child_dir(data_dir->get(), "jobs", true, path_text(workspace_root));
  if (!workspace) return fail("create job workspace: " + workspace.error());
  if (struct stat st {}; ::fstat(workspace->get(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)::fchmod(workspace->get(), st.st_mode & 07700);  // the program's own folder
  }

  std::vector<std::string> notices =
      different_job_list_notices(data_dir->get(), workspace->get(), db_path, workspace_root);
  if (struct statvfs fs_st {}; ::fstatvfs(data_dir->get(), &fs_st) == 0 && (fs_st.f_flag & ST_RDONLY)) {
    // SQLite would open it for reading and then fail on its journal, naming a missing file.
    return fail("open jobs database: " + path_text(db_path) + ": the data folder " + path_text(folder) +
                " is on a read-only file system");
  }
  const std::string db_name = db_path.filename().string();
  prepare_database_files(data_dir->get(), db_name);
  auto db = Database::open(database_path);
  if (!db) return fail("open jobs database: " + path_text(db_path) + ": " + db.error());
  if (!names_entry(database_path, data_dir->get(), db_name)) {
    return fail("open jobs database: " + path_text(db_path) + ": not the file in the checked data folder");
  }

  if (auto st = db->exec(kSchema); !st) return fail("initialize jobs database: " + st.error());

  // Files made before the column existed; on current files this fails and is ignored.
  (void)db->exec("ALTER TABLE jobs ADD COLUMN overwrite INTEGER NOT NULL DEFAULT 0");

  // The jobs the last run left unfinished, known before anything else can
  // start one, so a recovery that has to wait marks only these.
  auto unfinished = unfinished_job_ids(*db);
  if (!unfinished) return fail("recover interrupted jobs: " + unfinished.error());
  Status recovered = mark_interrupted(*db, *unfinished);
  const bool recovery_waits = !recovered && recovered.error().find(kDatabaseFull) != std::string::npos;
  if (!recovered && !recovery_waits) return fail("recover interrupted jobs: " + recovered.error());

  // Before anything can start a new export.
  recover_journalled_exports(*db);
  sweep_expired_artifacts(*db, workspace_root, workspace->get());
  sweep_abandoned_attempts(*db, workspace_root, workspace->get());
  prune_job_events(*db);
  // The desktop connection serves the window's thread: it leaves copying the
  // write-ahead log back into the file to the job threads' connections.
  (void)db->exec("PRAGMA wal_autocheckpoint=0;");

  auto store = std::make_shared<JobStore>(std::move(*db), workspace_root, std::move(engine_path));
  store->start_notices = std::move(notices);
  if (recovery_waits) {
    log_line("DIRUVazavodur interrupted jobs are marked once the disk has room again: " + recovered.error());
    retry_recovery(database_path, std::move(*unfinished), store->lifetime);
  }
  return store;
}

}  // namespace yelt
