// Two measurements of the job host, each against a plain baseline taken in
// the same run on the same data:
//   digest   registering a 1 GiB output of many files (walk, SHA-256 of every
//            member, database rows) against the machine's SHA-256 ceiling:
//            as many bytes hashed from memory on every processor at once;
//   overhead jobs through an engine that exits at once against starting and
//            waiting for that engine directly: 100 one after another and 200
//            at once, each side in turn, the order alternating; wall time
//            and the processor time of the process and its children.
//   submit   60 submissions at once while their engines write progress, and
//            the page's polling of them, each a command run by a GLib main
//            loop as the window runs the page's commands: answer times, the
//            loop's longest stall (a ping every 5 ms) and the longest call,
//            split into running, put off by the machine's load and waiting,
//            against one submission into an idle store.
//   startup  opening the job store with 10,000 jobs in its history against
//            opening an empty one.
// Usage: jobs_bench [digest|overhead|submit|startup|all] [scratch folder]
#include <glib.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json_io.h"
#include "common/parallel_indices.h"
#include "jobs/artifacts/artifact_registry.h"
#include "jobs/store/job_rows.h"
#include "jobs/runs/job_submission.h"
#include "jobs/runs/job_thread.h"
#include "platform/child_process.h"
#include "paired_runs.h"

namespace fs = std::filesystem;
using namespace yelt;
using namespace yelt::bench;

namespace {

constexpr int kRepeats = 5;

// 1 GiB in 2048 files of 32 KiB to 992 KiB (mean 512 KiB) over 32 folders.
std::vector<fs::path> make_output(const fs::path& root, uint64_t& total) {
  std::mt19937_64 rng(7);
  std::vector<char> block(1 << 20);
  for (auto& c : block) c = static_cast<char>(rng());
  std::vector<fs::path> files;
  total = 0;
  for (int i = 0; i < 2048; ++i) {
    const size_t size = (32 + static_cast<size_t>(i % 16) * 64) * 1024;
    char name[64];
    std::snprintf(name, sizeof name, "d%d/tile%d.b3dm", i % 32, i);
    const fs::path file = root / name;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(size));
    files.push_back(file);
    total += size;
  }
  return files;
}

int digest_bench(const fs::path& scratch) {
  const fs::path root = scratch / "artifact";
  uint64_t total = 0;
  std::printf("digest: writing 1 GiB output...\n");
  const auto files = make_output(root, total);

  if (auto store = open_job_store((scratch / "digest.sqlite3").string(), "yelt-cli"); !store) {
    return std::printf("open job store: %s\n", store.error().c_str()), 1;
  }
  auto db = Database::open((scratch / "digest.sqlite3").string());
  if (!db) return std::printf("open database: %s\n", db.error().c_str()), 1;
  (void)db->exec(
      "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,attempts,created_at) "
      "VALUES('job-bench','in','','3dtiles','{}','running',1,1);");

  // The machine's multi-core SHA-256 ceiling: the same SHA-256 as the host's
  // hashing the same number of bytes from memory, one thread per usable
  // processor, each over its share.
  const size_t cores = usable_processors();
  std::vector<unsigned char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 131);
  auto ceiling = [&]() -> double {
    const auto start = Clock::now();
    std::atomic<bool> ok{true};
    for_each_index_in_parallel(cores, cores, [&](size_t part) {
      const uint64_t share = total / cores + (part < total % cores ? 1 : 0);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) ok = false;
      for (uint64_t done = 0; ok && done < share;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), share - done));
        EVP_DigestUpdate(ctx, block.data(), n);
        done += n;
      }
      unsigned char out[32];
      unsigned int len = 0;
      if (ok) EVP_DigestFinal_ex(ctx, out, &len);
      EVP_MD_CTX_free(ctx);
    });
    return ok ? seconds_since(start) : -1;
  };
  auto host = [&]() -> double {
    const auto start = Clock::now();
    auto id = register_artifact(*db, "job-bench", "3dtiles", root.string(), total, true);
    if (!id) return std::printf("register: %s\n", id.error().c_str()), -1;
    return seconds_since(start);
  };

  // One untimed pass of each so both read from a warm page cache.
  if (ceiling() < 0 || host() < 0) return std::printf("digest: warm-up failed\n"), 1;
  PairedRuns runs;
  if (!run_pairs(kRepeats, host, ceiling, runs)) return std::printf("digest: a run failed\n"), 1;

  const double gib = static_cast<double>(total) / (1024.0 * 1024 * 1024);
  std::printf("digest: %zu files, %.2f GiB, %d rounds, order alternating\n", files.size(), gib, kRepeats);
  std::printf("digest: register_artifact     median %.3f s = %.2f GiB/s\n", median(runs.ours),
              gib / median(runs.ours));
  std::printf("digest: SHA-256 on %zu threads   median %.3f s = %.2f GiB/s\n", cores, median(runs.anchor),
              gib / median(runs.anchor));
  print_spread("digest: ratio of throughputs (host / multi-core SHA-256 from memory)",
               ratio_spread(runs, [](double ours, double anchor) { return anchor / ours; }), "(goal >= 0.5)");
  fs::remove_all(root);
  return 0;
}

bool job_thread_running(JobStore& store, const std::string& id) {
  auto g = store.cancel_registry->entries.lock();
  return g && (*g)->count(id) > 0;
}

// Processor time of this process and of the children it has waited for
// (with theirs), in seconds: what a run costs the machine, whatever its load.
double process_tree_cpu_seconds() {
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// Wall time of a run, its processor time kept aside.
struct TimedRun {
  std::vector<double>& cpu;
  double operator()(const std::function<bool()>& run) const {
    const double cpu_start = process_tree_cpu_seconds();
    const auto start = Clock::now();
    if (!run()) return -1;
    const double wall = seconds_since(start);
    cpu.push_back(process_tree_cpu_seconds() - cpu_start);
    return wall;
  }
};

int overhead_bench(const fs::path& scratch) {
  constexpr int kJobsInTurn = 100;
  constexpr int kJobsAtOnce = 200;
  auto opened = open_job_store((scratch / "overhead/jobs.sqlite3").string(), YELT_TEST_ENGINE);
  if (!opened) return std::printf("open store: %s\n", opened.error().c_str()), 1;
  JobStore& store = **opened;

  ConversionRequest request;
  request.input = (scratch / "input.obj").string();
  request.output = "model.glb";
  request.to = "glb";
  request.params = json{{"output", "file"}};

  // The direct runs get the same request file and write the same output.
  const fs::path direct = scratch / "direct";
  fs::create_directories(direct);
  {
    std::ofstream out(direct / "request.json");
    out << json{{"params", request.params}, {"output", {{"path", (direct / "artifact.glb").string()}}}}.dump();
  }
  SpawnOptions spawn;
  spawn.program = YELT_TEST_ENGINE;
  spawn.args = {"convert", "--request", (direct / "request.json").string(), "--result", (direct / "result.json").string()};
  spawn.stderr_mode = ChildOutput::kFile;
  spawn.stderr_path = (direct / "stderr.log").string();
  spawn.own_process_group = true;

  // A job's end, told by its thread, as a bare spawn's end is told by wait().
  std::mutex ended_mutex;
  std::condition_variable ended_signal;
  std::set<std::string> ended;
  set_thread_end_hook_for_testing([&](const std::string& id) {
    std::lock_guard lock(ended_mutex);
    ended.insert(id);
    ended_signal.notify_all();
  });
  auto wait_ended = [&](const std::string& id) {
    std::unique_lock lock(ended_mutex);
    ended_signal.wait(lock, [&] { return ended.count(id) > 0; });
  };

  int submitted = 0;
  std::vector<double> jobs_cpu, direct_cpu, jobs_at_once_cpu, direct_at_once_cpu;
  auto run_direct = [&] {
    return TimedRun{direct_cpu}([&] {
      for (int i = 0; i < kJobsInTurn; ++i) {
        auto child = ChildProcess::spawn(spawn);
        if (!child || !child->wait().success()) return std::printf("direct run failed\n"), false;
      }
      return true;
    });
  };
  // One job at a time, each waited for until its thread has ended.
  auto run_jobs = [&] {
    return TimedRun{jobs_cpu}([&] {
      for (int i = 0; i < kJobsInTurn; ++i) {
        auto job = submit_job(store, request);
        if (!job) return std::printf("submit: %s\n", job.error().c_str()), false;
        ++submitted;
        wait_ended(job->job_id);
      }
      return true;
    });
  };
  // All jobs at once, against all engines started at once.
  auto run_jobs_parallel = [&] {
    return TimedRun{jobs_at_once_cpu}([&] {
      std::vector<std::string> ids;
      for (int i = 0; i < kJobsAtOnce; ++i) {
        auto job = submit_job(store, request);
        if (!job) return std::printf("submit: %s\n", job.error().c_str()), false;
        ids.push_back(job->job_id);
        ++submitted;
      }
      for (const auto& id : ids) wait_ended(id);
      return true;
    });
  };
  auto run_direct_parallel = [&] {
    return TimedRun{direct_at_once_cpu}([&] {
      std::vector<ChildProcess> children;
      for (int i = 0; i < kJobsAtOnce; ++i) {
        auto child = ChildProcess::spawn(spawn);
        if (!child) return std::printf("direct run failed: %s\n", child.error().c_str()), false;
        children.push_back(std::move(*child));
      }
      for (auto& c : children) {
        if (!c.wait().success()) return std::printf("direct run failed\n"), false;
      }
      return true;
    });
  };

  // Untimed: warm caches on both sides.
  if (run_direct() < 0 || run_jobs() < 0) return 1;
  jobs_cpu.clear();
  direct_cpu.clear();
  PairedRuns in_turn, at_once;
  if (!run_pairs(kRepeats, run_jobs, run_direct, in_turn) ||
      !run_pairs(kRepeats, run_jobs_parallel, run_direct_parallel, at_once)) {
    return std::printf("overhead: a run failed\n"), 1;
  }
  int64_t ready = 0;
  {
    auto g = lock_jobs_db(store);
    auto stmt = (**g).prepare("SELECT COUNT(*) FROM jobs WHERE status='ready'");
    if (stmt && *stmt->step()) ready = *stmt->int64(0);
  }
  const auto by_time = [](double ours, double anchor) { return ours / anchor; };
  std::printf("overhead: %d jobs one after another: median %.3f s (%.2f ms/job); direct spawn+wait: median %.3f s"
              " (%.2f ms/run); %d rounds, order alternating\n",
              kJobsInTurn, median(in_turn.ours), median(in_turn.ours) * 1000 / kJobsInTurn, median(in_turn.anchor),
              median(in_turn.anchor) * 1000 / kJobsInTurn, kRepeats);
  print_spread("overhead: one after another, time ratio jobs / direct", ratio_spread(in_turn, by_time), "(goal <= 1.5)");
  std::printf("overhead: one after another, processor time per job %.2f ms, per direct run %.2f ms (ratio %.2f)\n",
              median(jobs_cpu) * 1000 / kJobsInTurn, median(direct_cpu) * 1000 / kJobsInTurn,
              median(jobs_cpu) / median(direct_cpu));
  std::printf("overhead: %d jobs at once: median %.3f s; %d direct at once: median %.3f s\n", kJobsAtOnce,
              median(at_once.ours), kJobsAtOnce, median(at_once.anchor));
  print_spread("overhead: at once, time ratio jobs / direct", ratio_spread(at_once, by_time), "(goal <= 1.5)");
  std::printf("overhead: at once, processor time per job %.2f ms, per direct run %.2f ms (ratio %.2f)\n",
              median(jobs_at_once_cpu) * 1000 / kJobsAtOnce, median(direct_at_once_cpu) * 1000 / kJobsAtOnce,
              median(jobs_at_once_cpu) / median(direct_at_once_cpu));
  std::printf("overhead: %lld of %d jobs ready\n", static_cast<long long>(ready), submitted);
  if (double load[3]; getloadavg(load, 3) == 3) {
    std::printf("overhead: load average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  set_thread_end_hook_for_testing(nullptr);
  return ready == submitted ? 0 : 1;
}

// The slowest statement on the desktop connection since the last reset.
struct SlowestStatement {
  double seconds = 0;
  std::string sql;
} g_slowest;

int slowest_statement_probe(unsigned, void*, void* stmt, void* elapsed_ns) {
  const double seconds = static_cast<double>(*static_cast<int64_t*>(elapsed_ns)) / 1e9;
  if (seconds > g_slowest.seconds) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    g_slowest = {seconds, sql ? std::string(sql).substr(0, 60) : std::string()};
  }
  return 0;
}

// This thread's time on a processor and time spent ready to run but waiting
// for one, in seconds, as the scheduler counts them.
struct ThreadTimes {
  double running = 0, runnable = 0;
  long sleeps = 0;  // times it gave up its processor to wait
  static ThreadTimes now() {
    ThreadTimes t;
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) t.sleeps = usage.ru_nvcsw;
    unsigned long long running_ns = 0, runnable_ns = 0;
    if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
      if (std::fscanf(f, "%llu %llu", &running_ns, &runnable_ns) == 2) {
        t.running = static_cast<double>(running_ns) / 1e9;
        t.runnable = static_cast<double>(runnable_ns) / 1e9;
      }
      std::fclose(f);
    }
    return t;
  }
};

// One main-thread call split into its time on a processor, its time ready
// but put off by other busy threads (the machine's load), and the time in
// which it slept waiting for something (a lock, the disk): the part the host
// owns. Time outside all three (the virtual machine's own pauses) is left out.
struct CallProfile {
  const char* kind = "call";
  ThreadTimes before;
  double wall = 0, running = 0, runnable = 0, blocked = 0;
  long sleeps = 0;
  SlowestStatement slowest;

  static CallProfile start(const char* kind) {
    CallProfile p;
    p.kind = kind;
    g_slowest = {};
    p.before = ThreadTimes::now();
    return p;
  }
  void finish(double seconds) {
    const ThreadTimes after = ThreadTimes::now();
    wall = seconds;
    running = after.running - before.running;
    runnable = after.runnable - before.runnable;
    sleeps = after.sleeps - before.sleeps;
    blocked = sleeps > 0 ? std::max(0.0, wall - running - runnable) : 0.0;
    slowest = g_slowest;
  }
  void print(const char* which) const {
    std::printf("submit: %s: a %s of %.1f ms: %.1f ms running, %.1f ms put off by other threads, %.1f ms"
                " waiting (%ld sleeps); slowest statement %.1f ms: %s\n",
                which, kind, wall * 1000, running * 1000, runnable * 1000, blocked * 1000, sleeps,
                slowest.seconds * 1000, slowest.sql.c_str());
  }
};

// The window's thread: a GLib main loop that runs the page's commands, each
// as one dispatch of the loop, as they come from another thread (the page's
// messages come from the web process); a ping every 5 ms measures how long
// the loop was kept from answering anything, and where that time went.
class MainLoopProbe {
 public:
  static constexpr guint kPingMs = 5;

  MainLoopProbe() : loop_(g_main_loop_new(nullptr, FALSE)) {
    last_ping_ = Clock::now();
    last_times_ = ThreadTimes::now();
    g_timeout_add(kPingMs, &MainLoopProbe::ping, this);
  }
  ~MainLoopProbe() { g_main_loop_unref(loop_); }

  // Runs the loop on this thread until `page` (run on a thread of its own) returns.
  void run(const std::function<void(MainLoopProbe&)>& page) {
    std::thread page_thread([&] {
      page(*this);
      g_main_context_invoke(nullptr, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; }, loop_);
    });
    g_main_loop_run(loop_);
    page_thread.join();
  }

  // From the page's thread: hands every call to the loop at once, each its
  // own dispatch, and waits until all have run.
  void send_and_wait(std::vector<std::function<void()>> calls) {
    struct Batch {
      std::mutex mutex;
      std::condition_variable done;
      size_t left;
    } batch{{}, {}, calls.size()};
    struct Call {
      std::function<void()> body;
      Batch* batch;
    };
    for (auto& call : calls) {
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) {
            auto* c = static_cast<Call*>(data);
            c->body();
            std::lock_guard lock(c->batch->mutex);
            if (--c->batch->left == 0) c->batch->done.notify_all();
            return G_SOURCE_REMOVE;
          },
          new Call{std::move(call), &batch}, [](gpointer data) { delete static_cast<Call*>(data); });
    }
    std::unique_lock lock(batch.mutex);
    batch.done.wait(lock, [&] { return batch.left == 0; });
  }

  // The longest time between two pings beyond the 5 ms period, and how the
  // loop's thread spent it.
  struct Stall {
    double seconds = 0, running = 0, runnable = 0, blocked = 0;
  };
  // Read on the loop's thread, or once the loop has ended.
  Stall longest(int phase) const { return longest_[phase]; }
  int stalls_over_100ms(int phase) const { return over_100ms_[phase]; }
  std::atomic<int> phase{0};

 private:
  static gboolean ping(gpointer self_data) {
    auto* self = static_cast<MainLoopProbe*>(self_data);
    const auto now = Clock::now();
    const ThreadTimes times = ThreadTimes::now();
    Stall s;
    s.seconds = std::chrono::duration<double>(now - self->last_ping_).count() - kPingMs / 1000.0;
    s.running = times.running - self->last_times_.running;
    s.runnable = times.runnable - self->last_times_.runnable;
    s.blocked = times.sleeps > self->last_times_.sleeps ? std::max(0.0, s.seconds - s.running - s.runnable) : 0.0;
    const int p = self->phase.load();
    if (s.seconds > self->longest_[p].seconds) self->longest_[p] = s;
    if (s.seconds > 0.1) ++self->over_100ms_[p];
    self->last_ping_ = now;
    self->last_times_ = times;
    return G_SOURCE_CONTINUE;
  }

  GMainLoop* loop_;
  Clock::time_point last_ping_;
  ThreadTimes last_times_;
  Stall longest_[3];
  int over_100ms_[3] = {0, 0, 0};
};

// What the main thread meets when the page submits 60 conversions at once
// and then polls each job every 220 ms while their engines write progress:
// the time until each submission is answered (submissions are answered one
// after another, as the window's commands are), and the longest single call.
// The anchor is one submission into an idle store.
int submit_bench(const fs::path& scratch) {
  constexpr int kSubmissions = 60;
  auto opened = open_job_store((scratch / "submit/jobs.sqlite3").string(), YELT_TEST_ENGINE);
  if (!opened) return std::printf("open store: %s\n", opened.error().c_str()), 1;
  JobStore& store = **opened;
  ConversionRequest busy;
  busy.input = (scratch / "input.obj").string();
  busy.to = "glb";
  // About six seconds of progress, a line every 40 ms.
  busy.params = json{{"output", "file"}, {"progress_ticks", {150, 40}}};
  ConversionRequest quick = busy;
  quick.params = json{{"output", "file"}};

  auto wait_ended = [&](const std::string& id) {
    while (job_thread_running(store, id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::vector<double> idle;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    auto job = submit_job(store, quick);
    idle.push_back(seconds_since(start));
    if (!job) return std::printf("submit: %s\n", job.error().c_str()), 1;
    wait_ended(job->job_id);
  }

  // Where the longest call's time went: waiting (voluntary switches), put
  // off by other busy threads (involuntary switches), or in a statement.
  sqlite3* desktop = nullptr;
  if (auto g = store.db.lock()) desktop = (**g).handle();
  sqlite3_trace_v2(desktop, SQLITE_TRACE_PROFILE, slowest_statement_probe, nullptr);
  double longest_call = 0, longest_submit = 0;
  CallProfile longest_profile, longest_wait;
  std::vector<double> calls;
  auto timed = [&](const char* kind, auto&& call) {
    CallProfile profile = CallProfile::start(kind);
    const auto start = Clock::now();
    call();
    calls.push_back(seconds_since(start));
    profile.finish(calls.back());
    if (calls.back() > longest_call) {
      longest_call = calls.back();
      longest_profile = profile;
    }
    if (profile.blocked > longest_wait.blocked) longest_wait = profile;
  };
  std::vector<double> answered;
  std::vector<std::string> ids;
  int polls = 0, failed_polls = 0;
  MainLoopProbe window;
  window.run([&](MainLoopProbe& loop) {
    // The anchor: the same loop with no command to run and no job, for as
    // long as the polling takes, so that what the machine alone does to a
    // thread shows beside what the commands do.
    loop.phase = 2;
    std::this_thread::sleep_for(std::chrono::seconds(6));
    loop.phase = 0;
    const auto posted = Clock::now();
    std::vector<std::function<void()>> submissions;
    for (int i = 0; i < kSubmissions; ++i) {
      submissions.emplace_back([&] {
        timed("submission", [&] {
          auto job = submit_job(store, busy);
          if (job) ids.push_back(job->job_id);
          else std::printf("submit: %s\n", job.error().c_str());
        });
        answered.push_back(seconds_since(posted));
        longest_submit = longest_call;
      });
    }
    loop.send_and_wait(std::move(submissions));
    // Past the submissions' own stall: the next pings belong to the polling.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * MainLoopProbe::kPingMs));
    loop.phase = 1;
    for (bool all_ended = false; !all_ended;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(220));
      all_ended = true;
      std::vector<std::function<void()>> round;
      for (const auto& id : ids) {
        round.emplace_back([&, id] {
          timed("poll", [&] {
            auto record = load_job(store, id);
            ++polls;
            if (!record || !*record) ++failed_polls;
            else if (!is_terminal_status((*record)->status)) all_ended = false;
          });
        });
      }
      loop.send_and_wait(std::move(round));
    }
  });
  int64_t ready = 0;
  {
    auto g = lock_jobs_db(store);
    auto stmt = (**g).prepare("SELECT COUNT(*) FROM jobs WHERE status='ready'");
    if (stmt && *stmt->step()) ready = *stmt->int64(0);
  }
  std::printf("submit: one submission into an idle store: median %.1f ms (of 15)\n", median(idle) * 1000);
  std::printf("submit: %d at once with their engines writing progress: answered after %.1f ms (median) to %.1f ms"
              " (last) (goal <= 1000 ms each)\n",
              kSubmissions, median(answered) * 1000, answered.back() * 1000);
  std::printf("submit: longest main-thread call over %zu submissions and %d polls: %.1f ms (goal <= 100 ms);"
              " %d polls failed; longest submission %.1f ms\n",
              ids.size(), polls, longest_call * 1000, failed_polls, longest_submit * 1000);
  const char* const phases[] = {"while the 60 submissions arrive (goal <= 100 ms)",
                                "while the page polls (goal <= 100 ms)",
                                "idle for 6 s before, no job running (the machine alone)"};
  for (int phase = 0; phase < 3; ++phase) {
    const MainLoopProbe::Stall stall = window.longest(phase);
    std::printf("submit: the window's loop, pinged every %u ms, %s: longest stall %.1f ms: %.1f ms running,"
                " %.1f ms put off by other threads, %.1f ms waiting, the rest unaccounted (the virtual machine's"
                " pauses); %d stalls over 100 ms\n",
                MainLoopProbe::kPingMs, phases[phase], stall.seconds * 1000, stall.running * 1000,
                stall.runnable * 1000, stall.blocked * 1000, window.stalls_over_100ms(phase));
  }
  longest_profile.print("the longest call");
  longest_wait.print("the longest wait (goal <= 100 ms)");
  std::sort(calls.begin(), calls.end());
  std::printf("submit: main-thread calls: median %.2f ms, 99th percentile %.2f ms, %zu over 50 ms\n",
              calls[calls.size() / 2] * 1000, calls[calls.size() * 99 / 100] * 1000,
              static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](double c) { return c > 0.05; })));
  std::printf("submit: %lld of %d jobs ready\n", static_cast<long long>(ready), kSubmissions + 15);
  return ids.size() == kSubmissions && failed_polls == 0 ? 0 : 1;
}

// Opening the job store at start (schema, recovery, sweeps) with a history
// of 10,000 ready jobs, each with its artifact and attempt folder, against
// opening an empty store, in alternating rounds.
int startup_bench(const fs::path& scratch) {
  constexpr int kJobs = 10000;
  const fs::path full = scratch / "startup-full/jobs.sqlite3";
  const fs::path empty = scratch / "startup-empty/jobs.sqlite3";
  std::printf("startup: writing %d jobs with their attempt folders...\n", kJobs);
  {
    auto store = open_job_store(full.string(), "yelt-cli");
    if (!store) return std::printf("open store: %s\n", store.error().c_str()), 1;
    auto g = lock_jobs_db(**store);
    Database& db = **g;
    (void)db.exec("BEGIN");
    auto job = db.prepare(
        "INSERT INTO jobs(job_id,input,output,dst_format,request_json,status,progress,attempts,created_at) "
        "VALUES(?1,'/in.obj',?2,'glb','{}','ready',100,1,?3)");
    auto artifact = db.prepare(
        "INSERT INTO artifacts(artifact_id,job_id,attempt_id,kind,private_uri,size_bytes,sha256,previewable,"
        "retention_until,state,created_at) VALUES('artifact-'||?1,?1,1,'glb',?2,5,'00',1,?3+604800,'ready',?3)");
    for (int i = 0; i < kJobs; ++i) {
      const std::string id = "job-1-" + std::to_string(i);
      const fs::path out = (*store)->workspace_root / id / "attempt-1" / "model.glb";
      fs::create_directories(out.parent_path());
      std::ofstream(out) << "model";
      job->reset();
      job->bind(1, id).bind(2, out.string()).bind(3, unix_now());
      artifact->reset();
      artifact->bind(1, id).bind(2, out.string()).bind(3, unix_now());
      if (!job->run() || !artifact->run()) return std::printf("startup: cannot write the history\n"), 1;
    }
    (void)db.exec("COMMIT");
  }
  auto open_timed = [](const fs::path& path) -> double {
    const auto start = Clock::now();
    auto store = open_job_store(path.string(), "yelt-cli");
    if (!store) return std::printf("open store: %s\n", store.error().c_str()), -1;
    return seconds_since(start);
  };
  PairedRuns runs;
  if (!run_pairs(kRepeats, [&] { return open_timed(full); }, [&] { return open_timed(empty); }, runs)) return 1;
  std::printf("startup: open_job_store with %d jobs median %.3f s (rounds %.3f-%.3f) (goal <= 3 s)\n", kJobs,
              median(runs.ours), *std::min_element(runs.ours.begin(), runs.ours.end()),
              *std::max_element(runs.ours.begin(), runs.ours.end()));
  std::printf("startup: open_job_store of an empty store median %.3f s\n", median(runs.anchor));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("yelt-bench-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  int rc = 0;
  if (which == "digest" || which == "all") rc |= digest_bench(scratch);
  if (which == "overhead" || which == "all") rc |= overhead_bench(scratch);
  if (which == "submit" || which == "all") rc |= submit_bench(scratch);
  if (which == "startup" || which == "all") rc |= startup_bench(scratch);
  if (argc <= 2) fs::remove_all(scratch);
  return rc;
}
