#!/usr/bin/env python3
"""What an idle window costs: the real program under a private X server with its workbench loaded and
nobody touching it, then again with a converted glb shown in the workbench's preview pane (as a run leaves
it), each sampled from /proc over --seconds (20): the CPU time of the program and of each web engine
process it started, as a share of one core, against the goal of 1 % of a core for all of them together. Prints the share second by second too, so a periodic task shows, and the busiest threads of
each process (time on the CPU from /proc/<pid>/task/<tid>/schedstat, exact to the nanosecond, where the
per-process figures count whole clock ticks), so that what an idle window does shows by name. Not run by
the tests.

  python3 bench/window/idle_bench.py --app build/bench/src/main/diruvazavodur \\
      --engine build/bench/tests/runs/yelt_test_engine
"""
import argparse
import contextlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import e2e_window as e2e  # noqa: E402

GOAL_PERCENT = 1.0
TICKS = os.sysconf("SC_CLK_TCK")

# Loaded: the catalog read, the graph built with its default target, the engine state answered.
WORKBENCH_LOADED = """
  const state = document.getElementById('desktop-engine-state');
  return typeof DEFAULT_OUTPUT_NODE !== 'undefined' && DEFAULT_OUTPUT_NODE !== null &&
    !!state && state.textContent !== '正在检查引擎';"""

# Shown: the preview pane's page has drawn the result and rests.
PREVIEW_SETTLED = """
  const frame = document.getElementById('preview-frame');
  const doc = frame && frame.contentDocument;
  const status = doc && doc.getElementById('status');
  const view = doc && doc.getElementById('viewport');
  return !!status && status.textContent === '1 个内容' && !!view && view.dataset.view === 'settled';"""


@contextlib.contextmanager
def loaded_workbench(args):
    """The real program under a private display with its workbench loaded: (environment, session, pid)."""
    env = e2e.Environment(args)
    try:
        env.start_display()
        env.start_driver()
        session = e2e.Session(env.port, args.app)
        try:
            e2e.wait_for_page(session)
            e2e.wait_until("the workbench to load", lambda: session.run(WORKBENCH_LOADED), timeout=120)
            yield env, session, e2e.process_of(args.app)
        finally:
            session.delete()
    finally:
        env.close()
        subprocess.run(["rm", "-rf", env.root])


def cpu_ticks(pid):
    """utime + stime of the process, in clock ticks; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def process_name(pid, tid=None):
    path = "/proc/%d/comm" % pid if tid is None else "/proc/%d/task/%d/comm" % (pid, tid)
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def thread_times(pid):
    """Nanoseconds on the CPU of each live thread of the process; {} once it is gone."""
    times = {}
    try:
        tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        return times
    for tid in tids:
        try:
            with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
                times[tid] = int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return times


def busiest_threads(pid, before, after, count=4):
    """The threads that used the most CPU time between the two readings, as (name, ms); a thread
    that started meanwhile counts from zero, one that ended is missing."""
    used = [(after[tid] - before.get(tid, 0), tid) for tid in after]
    used = [(ns, tid) for ns, tid in sorted(used, reverse=True)[:count] if ns > 0]
    return [("%s/%d" % (process_name(pid, tid), tid), ns / 1e6) for ns, tid in used]


def descendants(pid):
    found = []
    for child in e2e.children_of(pid):
        found += [child] + descendants(child)
    return found


def sample(pids, seconds):
    """Ticks of each process at the start and after every second, and the busiest threads."""
    threads_before = [thread_times(p) for p in pids]
    rows = [[cpu_ticks(p) for p in pids]]
    start = time.monotonic()
    for second in range(1, int(seconds) + 1):
        time.sleep(max(0.0, start + second - time.monotonic()))
        rows.append([cpu_ticks(p) for p in pids])
    threads = [busiest_threads(p, b, thread_times(p)) for p, b in zip(pids, threads_before)]
    return rows, threads, time.monotonic() - start


def share(ticks, seconds):
    return 100.0 * ticks / TICKS / seconds


def ready_glb_job(env, session, args):
    """A ready glb job: the test engine copies a triangle, the real engine converts a box."""
    if args.engine:
        model = os.path.join(env.root, "fixtures", "triangle.glb")
        source = e2e.triangle_job_files(env, model)
        request = {"input": source, "to": "glb", "format": "obj", "params": {"output": "copy", "copy_from": model}}
    else:
        source = e2e.write_red_box_obj(os.path.join(env.root, "box"), (3, 8, 3))
        request = {"input": source, "to": "glb", "format": "obj", "params": {}}
    return e2e.wait_for_ready_job(session, request, timeout=120)


def report(what, pids, app, rows, threads, elapsed, settle):
    alive = [i for i, p in enumerate(pids) if rows[0][i] is not None and rows[-1][i] is not None]
    print("idle window, %s, for %.1f s (after %.0f s left alone):" % (what, elapsed, settle))
    total = 0
    for i in alive:
        used = rows[-1][i] - rows[0][i]
        total += used
        role = "the program" if pids[i] == app else process_name(pids[i])
        print("  %-22s pid %-7d %5.2f %% of a core" % (role, pids[i], share(used, elapsed)))
        if used:
            print("    busiest threads: %s" % ", ".join("%s %.1f ms" % t for t in threads[i]))
    per_second = [sum(rows[s + 1][i] - rows[s][i] for i in alive) for s in range(len(rows) - 1)]
    print("  each second, all together (%%): %s" % " ".join("%.0f" % share(t, 1.0) for t in per_second))
    together = share(total, elapsed)
    verdict = "within" if together <= GOAL_PERCENT else "OVER"
    print("  together: %.2f %% of a core against the goal of %.0f %%: %s" % (together, GOAL_PERCENT, verdict))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--engine", default="", help="an engine program; none: the one beside the program")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--settle", type=float, default=10.0, help="seconds left alone before sampling starts")
    args = parser.parse_args()
    states = []
    with loaded_workbench(args) as (env, session, app):
        def measure(what):
            pids = [app] + descendants(app)
            time.sleep(args.settle)
            states.append((what, pids) + sample(pids, args.seconds))

        measure("the workbench loaded")
        job_id = ready_glb_job(env, session, args)
        session.run("openPreview(arguments[0])", "./preview/index.html?job=%s&format=glb" % job_id)
        e2e.wait_until("the preview to show the glb and rest", lambda: session.run(PREVIEW_SETTLED), timeout=120)
        measure("a glb shown in the preview pane")
    for what, pids, rows, threads, elapsed in states:
        report(what, pids, app, rows, threads, elapsed, args.settle)


if __name__ == "__main__":
    try:
        main()
    except e2e.Failure as e:
        print("FAILED:", e)
        sys.exit(1)
