#!/usr/bin/env python3
"""How long the window's main thread stalls while the page submits 60 conversions at once: the real program
under a private X server with its workbench loaded, the page posting 60 conversions through its own
adapter (`fetch('/api/convert')`, which sends `submit_conversion` and then polls `get_job` every 220 ms),
the test engine writing a progress line every 40 ms for about six seconds per job.

Measured from outside with a probe that adds next to no work to the program: every 5 ms the window is sent
the window manager's ping (_NET_WM_PING), which the toolkit answers on the main thread from its main loop,
and the time until the answer arrives is that ping's round trip. One ping is out at a time, so the longest
round trip is the longest stall of the main thread (within a ping's period). For the ping with the longest
round trip of each phase, the main thread's own scheduler counters (/proc/<pid>/task/<pid>/schedstat) split
that time into running, put off by other runnable threads (the machine's load) and asleep; while a ping is
late, the system call the main thread is in is read about every millisecond (/proc/<pid>/task/<pid>/syscall):
"poll" is its main loop waiting for events (the ping has not reached it yet: the X server or this script was
put off), "futex" a lock, "clock_nanosleep" the job store's pauses while another connection holds SQLite's
write lock. The anchor is the same probe against the idle window in the same round,
before the submissions. `--probe webdriver` times a WebDriver script round trip (`return 0`) instead, as
a ping from outside that also passes through the web process; that probe itself is work for both.

Phases of each round: "idle" (the anchor, --idle seconds), "submitting" (from the post until all 60 jobs
are in the job store), "polling" (until every job has ended and its page request has answered). Prints
the load average at the start and end of each round, and a summary over the rounds against the goal of
100 ms while the submissions arrive. Not run by the tests.

  python3 bench/window/submit_stall.py --app build/bench/src/main/diruvazavodur \\
      --engine build/bench/tests/runs/yelt_test_engine
"""
import argparse
import ctypes
import json
import os
import select
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import e2e_window as e2e  # noqa: E402
from idle_bench import loaded_workbench  # noqa: E402

SUBMISSIONS = 60
PING_MS = 5
GOAL_MS = 100.0
CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY = 1 << 19

# The page's own run: each request goes through the adapter's fetch route, as the workbench's run does.
POST_ALL = """
  const [body, count] = arguments;
  const runs = { answered: 0, statuses: [] };
  window.__submitStall = runs;
  for (let i = 0; i < count; i++) {
    fetch('/api/convert', { method: 'POST', body }).then(
      (r) => { runs.statuses.push(r.status); runs.answered++; },
      (e) => { runs.statuses.push(String(e)); runs.answered++; });
  }
  return null;"""


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main_thread_times(pid):
    """(running, waiting to run) of the process's main thread, in ns; None once it is gone."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
            run, wait = f.read().split()[:2]
        return int(run), int(wait)
    except (OSError, ValueError):
        return None


# What the main thread is in, by the system call /proc shows for it (x86-64 numbers).
SYSCALLS = {"7": "poll", "271": "ppoll", "23": "select", "232": "epoll_wait", "281": "epoll_pwait",
            "202": "futex", "0": "read", "1": "write", "35": "nanosleep", "230": "clock_nanosleep",
            "9": "mmap", "11": "munmap", "28": "madvise", "56": "clone", "435": "clone3"}


def main_thread_state(pid):
    """Answers "running", or the name of the system call the main thread is blocked in."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, pid)) as f:
            first = f.read().split(" ", 1)[0].strip()
    except OSError:
        return "other"
    return "running" if first == "running" else SYSCALLS.get(first, "syscall " + first)


class Sample:
    __slots__ = ("sent", "trip", "running", "put_off", "states")

    def __init__(self, sent, trip, before, after, states=None):
        self.sent = sent
        self.trip = trip
        self.states = states or {}
        self.running = (after[0] - before[0]) / 1e9 if before and after else 0.0
        self.put_off = (after[1] - before[1]) / 1e9 if before and after else 0.0


class Prober(threading.Thread):
    """Pings every PING_MS until stopped; keeps one Sample per ping."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples = []
        self.stopping = threading.Event()
        self.error = None

    def run(self):
        try:
            self.setup()
            next_at = time.monotonic()
            while not self.stopping.is_set():
                before = main_thread_times(self.pid)
                sent = time.monotonic()
                states = self.ping()
                answered = time.monotonic()
                self.samples.append(Sample(sent, answered - sent, before, main_thread_times(self.pid), states))
                next_at = max(next_at + PING_MS / 1000.0, answered)
                time.sleep(max(0.0, next_at - time.monotonic()))
        except Exception as e:  # reported by the main thread
            self.error = e
        finally:
            self.teardown()

    def setup(self):
        pass

    def teardown(self):
        pass


class WindowManagerPing(Prober):
    """_NET_WM_PING to the program's window; the toolkit sends it back to the root window from the main loop."""

    def __init__(self, pid, display, window):
        super().__init__(pid)
        self.display = display
        self.window = window
        self.count = 0

    def setup(self):
        x = self.x = e2e.xlib()
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(e2e.XEvent)]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(self.display.encode())
        if not self.dpy:
            raise e2e.Failure("cannot open display " + self.display)
        self.root = x.XDefaultRootWindow(self.dpy)
        self.protocols = x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        self.ping_atom = x.XInternAtom(self.dpy, b"_NET_WM_PING", 0)
        x.XSelectInput(self.dpy, self.root, SUBSTRUCTURE_NOTIFY)  # where the answer is sent
        self.fd = x.XConnectionNumber(self.dpy)

    def ping(self):
        x = self.x
        self.count += 1
        ev = e2e.XEvent()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = self.window
        ev.xclient.message_type = self.protocols
        ev.xclient.format = 32
        ev.xclient.data[0] = self.ping_atom
        ev.xclient.data[1] = self.count  # in the timestamp's place: tells this ping's answer apart
        ev.xclient.data[2] = self.window
        x.XSendEvent(self.dpy, self.window, 0, 0, ctypes.byref(ev))
        x.XFlush(self.dpy)
        sent = time.monotonic()
        states = {}
        while True:
            while x.XPending(self.dpy):
                got = e2e.XEvent()
                x.XNextEvent(self.dpy, ctypes.byref(got))
                c = got.xclient
                if c.type == CLIENT_MESSAGE and c.message_type == self.protocols and \
                        c.data[0] == self.ping_atom and c.data[1] == self.count:
                    return states
            waited = time.monotonic() - sent
            if waited > 30:
                raise e2e.Failure("the window did not answer a ping within 30 s")
            # Once a ping is late, what the main thread is in, about every millisecond.
            if waited > PING_MS / 1000.0:
                state = main_thread_state(self.pid)
                states[state] = states.get(state, 0) + 1
            select.select([self.fd], [], [], 0.001)

    def teardown(self):
        if getattr(self, "dpy", None):
            self.x.XCloseDisplay(self.dpy)


class ScriptPing(Prober):
    """A WebDriver script round trip: driver, the program's main thread, the web process and back."""

    def __init__(self, pid, session):
        super().__init__(pid)
        self.session = session

    def ping(self):
        self.session.run("return 0")
        return {}


def jobs_in_store(env):
    """(jobs, ended jobs) of the job store, read without disturbing its writers."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(env.data_dir, "jobs.sqlite3"), uri=True, timeout=10)
    try:
        return db.execute("SELECT COUNT(*), COALESCE(SUM(status IN ('ready','failed','cancelled','interrupted')), 0)"
                          " FROM jobs").fetchone()
    finally:
        db.close()


def wait_for(what, probe, interval, timeout):
    deadline = time.monotonic() + timeout
    while not probe():
        if time.monotonic() > deadline:
            raise e2e.Failure("timed out waiting for " + what)
        time.sleep(interval)
    return time.monotonic()


def one_round(env, session, args, make_prober, body, before_jobs):
    """The three phases of one round; answers {phase: [samples]} and the figures around them."""
    load_start = load_average()
    prober = make_prober()
    prober.start()
    time.sleep(args.idle)
    posted = time.monotonic()
    session.run(POST_ALL, body, SUBMISSIONS)
    stored = wait_for("the 60 jobs in the job store", lambda: jobs_in_store(env)[0] >= before_jobs + SUBMISSIONS,
                      0.01, 120)
    wait_for("every job to end", lambda: jobs_in_store(env)[1] >= before_jobs + SUBMISSIONS, 0.1, 600)
    # The page learns of each end at its next poll; its request then answers.
    time.sleep(0.5)
    prober.stopping.set()
    prober.join()
    if prober.error:
        raise prober.error
    runs = session.run("return window.__submitStall")
    e2e.check(runs["answered"] == SUBMISSIONS and all(s == 200 for s in runs["statuses"]),
              "all %d page runs answered 200: %r" % (SUBMISSIONS, sorted(set(map(str, runs["statuses"])))))
    phases = {"idle": [], "submitting": [], "polling": []}
    for s in prober.samples:
        # A ping sent just before the post and still out when it arrived belongs to the submissions.
        if s.sent + s.trip < posted:
            phases["idle"].append(s)
        elif s.sent <= stored:
            phases["submitting"].append(s)
        else:
            phases["polling"].append(s)
    return phases, stored - posted, load_start, load_average()


def longest(samples):
    return max(samples, key=lambda s: s.trip) if samples else None


def describe(sample):
    if sample is None:
        return "no ping"
    asleep = max(0.0, sample.trip - sample.running - sample.put_off)
    seen = ", ".join("%s %d" % kv for kv in sorted(sample.states.items(), key=lambda kv: -kv[1]))
    return "%6.1f ms (main thread %.1f running, %.1f put off, %.1f asleep%s)" % (
        sample.trip * 1000, sample.running * 1000, sample.put_off * 1000, asleep * 1000,
        "; seen in: " + seen if seen else "")


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--engine", required=True, help="the test engine (it writes the progress lines)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle", type=float, default=6.0, help="seconds of the idle anchor in each round")
    parser.add_argument("--probe", choices=["wm-ping", "webdriver"], default="wm-ping")
    args = parser.parse_args()
    results = []
    with loaded_workbench(args) as (env, session, app):
        windows = [w[5] for w in e2e.x11_toplevels(env.env["DISPLAY"]) if w[0] == e2e.TITLE]
        e2e.check(len(windows) == 1, "one program window")
        source = e2e.triangle_job_files(env, os.path.join(env.root, "fixtures", "triangle.glb"))
        # About six seconds of progress per job, a line every 40 ms.
        body = json.dumps({"server_path": source, "dst_format": "glb", "src_format": "obj",
                           "params": {"output": "file", "progress_ticks": [150, 40]}})

        def make_prober():
            if args.probe == "webdriver":
                return ScriptPing(app, session)
            return WindowManagerPing(app, env.env["DISPLAY"], windows[0])

        for n in range(args.rounds):
            before_jobs = jobs_in_store(env)[0]
            results.append(one_round(env, session, args, make_prober, body, before_jobs))
            phases, stored_after, load_start, load_end = results[-1]
            print("round %d (load average %s at the start, %s at the end; %d pings; the 60 jobs stored "
                  "after %.0f ms):" % (n + 1, load_start, load_end, sum(map(len, phases.values())),
                                       stored_after * 1000), flush=True)
            for phase, samples in phases.items():
                trips = [s.trip * 1000 for s in samples]
                print("  %-10s longest %s; median ping %.2f ms, %d over 100 ms" % (
                    phase, describe(longest(samples)), median(trips), sum(t > GOAL_MS for t in trips)),
                    flush=True)
    print("over %d rounds, probe %s, one ping every %d ms:" % (len(results), args.probe, PING_MS))
    for phase in ("idle", "submitting", "polling"):
        worst = [longest(r[0][phase]).trip * 1000 for r in results if r[0][phase]]
        print("  %-10s longest stall %.1f–%.1f ms, %d of %d rounds over %.0f ms" % (
            phase, min(worst), max(worst), sum(w > GOAL_MS for w in worst), len(worst), GOAL_MS))
    worst = max(longest(r[0]["submitting"]).trip * 1000 for r in results if r[0]["submitting"])
    print("  while the submissions arrive: %.1f ms against the goal of %.0f ms: %s" % (
        worst, GOAL_MS, "within" if worst <= GOAL_MS else "OVER"))


if __name__ == "__main__":
    try:
        main()
    except e2e.Failure as e:
        print("FAILED:", e)
        sys.exit(1)
