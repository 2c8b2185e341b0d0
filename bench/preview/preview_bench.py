#!/usr/bin/env python3
"""Serving a 100 MiB tile set through the preview scheme of the real window, against a bare scheme
handler that answers the same bytes from memory (WebKit's own ceiling for a custom scheme), in the
same run: both fetch every file one after another, as the preview page does. Prints the times, the
ratio and the peak memory of the window's process. Not run by the tests.

  python3 bench/preview/preview_bench.py --app build/bench/src/main/diruvazavodur \\
      --bare build/bench/bench/preview/bare_scheme_window --engine build/bench/tests/runs/yelt_test_engine
"""
import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import e2e_window as e2e  # noqa: E402

FETCH_ALL = """
  const [base, list, rounds] = arguments;
  return (async () => {
    const ms = [];
    let bytes = 0;
    for (let r = 0; r < rounds; r += 1) {
      const start = performance.now();
      bytes = 0;
      for (const path of list) bytes += (await (await fetch(base + path)).arrayBuffer()).byteLength;
      ms.push(performance.now() - start);
    }
    return { ms, bytes };
  })();"""


def make_tileset(root):
    """80 tiles of 1 MiB and one of 20 MiB, random bytes, and tileset.json: 100 MiB."""
    rng = random.Random(7)
    names = []
    os.makedirs(os.path.join(root, "tiles"))
    for i, size in enumerate([1 << 20] * 80 + [20 << 20]):
        name = "tiles/%d.b3dm" % i
        with open(os.path.join(root, name), "wb") as f:
            f.write(rng.randbytes(size))
        names.append(name)
    with open(os.path.join(root, "tileset.json"), "w") as f:
        json.dump({"asset": {"version": "1.0"}, "root": {"children": [{"content": {"uri": n}} for n in names]}}, f)
    return ["tileset.json"] + names


def insert_ready_tiles_job(env, job_id, output):
    db = sqlite3.connect(os.path.join(env.data_dir, "jobs.sqlite3"), timeout=10)
    with db:
        db.execute("INSERT INTO jobs(job_id,input,output,dst_format,src_format,overwrite,request_json,status,"
                   "progress,created_at,started_at,finished_at) VALUES (?,?,?,'3dtiles','obj',0,'{}','ready',100,?,?,?)",
                   (job_id, "/in/city.obj", output, 100, 101, 102))
    db.close()


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--engine", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    env = e2e.Environment(args)
    try:
        env.start_display()
        env.start_driver()
        session = e2e.Session(env.port, args.app)
        try:
            e2e.wait_for_page(session)
            folder = os.path.join(env.root, "tiles-output")
            names = make_tileset(folder)
            with open(os.path.join(env.root, "list.txt"), "w") as f:
                f.write("\n".join(names) + "\n")
            insert_ready_tiles_job(env, "job-bench-1", folder)
            app = e2e.process_of(args.app)
            before = peak_kib(app)
            real_ms, bare_ms, total = [], [], 0
            for _ in range(args.rounds):
                got = session.cmd("POST", "/execute/sync", {"script": FETCH_ALL, "args": [
                    "yelt-preview://localhost/job-bench-1/", names, 1]}, timeout=600)
                real_ms += got["ms"]
                total = got["bytes"]
                out = subprocess.run([args.bare, folder, os.path.join(env.root, "list.txt"), "1"], env=env.env,
                                     capture_output=True, text=True, timeout=600, check=True)
                bare = json.loads(out.stdout.strip().splitlines()[-1])
                if bare["bytes"] != total:
                    raise e2e.Failure("the bare handler served %d bytes, the preview %d" % (bare["bytes"], total))
                bare_ms += bare["ms"]
            after = peak_kib(app)
        finally:
            session.delete()
    finally:
        env.close()
        subprocess.run(["rm", "-rf", env.root])
    real, bare = statistics.median(real_ms), statistics.median(bare_ms)
    mib = total / (1 << 20)
    print("tile set: %d files, %.1f MiB" % (len(names), mib))
    print("preview scheme (real window): median %.0f ms (%.1f MiB/s), runs %s" %
          (real, mib / (real / 1000), ["%.0f" % m for m in real_ms]))
    print("bare scheme from memory:      median %.0f ms (%.1f MiB/s), runs %s" %
          (bare, mib / (bare / 1000), ["%.0f" % m for m in bare_ms]))
    print("ratio preview / bare: %.2f" % (real / bare))
    print("window process peak memory: %.1f MiB after loading the page, %.1f MiB after the runs" %
          (before / 1024, after / 1024))


if __name__ == "__main__":
    try:
        main()
    except e2e.Failure as e:
        print("FAILED:", e)
        sys.exit(1)
