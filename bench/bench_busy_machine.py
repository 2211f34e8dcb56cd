#!/usr/bin/python3
"""Run mode 2 ("Flat", cosine) over stored rows through the host on a machine
that other work keeps busy, against a passive team of every processor.

    bench/bench_busy_machine.py [--rows 20000] [--rounds 5] [--cpus 0-7]
                                [--loads idle,half,all,over] [--keep DIR]

Each load is a number of busy loops (plain processes spinning) pinned to the
processors given: "idle" none, "half" one on each processor of the upper half
("4 of 8 busy"), "all" one on each, "over" two on each (oversubscribed). Under
each load three ways alternate, whole host processes pinned to the same
processors, A B C A B C:

  library  --num-threads <processors>, nothing set: the loader's wait policy
           and the count the library chooses for the load
  passive  --num-threads <processors>, OMP_WAIT_POLICY=passive: a team of
           every processor that sleeps when it waits
  idle     --num-threads <processors less the busy ones, at least 1>: the
           idle processors alone, the rule before it took the whole team
           beside other work

(passive and idle set OMP_NUM_THREADS too, so that the library keeps the
count given.)

It prints the median wall time of each way, its ratio to passive and the
spread. The stored rows are generated once (Gaussian, every 20th row with a
near-duplicate) in a folder of their own, kept with --keep. Build first
(scripts/setup.sh); the host loads TARNLOW_LIBRARY or this checkout's
build/lib/libtarnlow.so. Leave the library's files alone while it runs.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(os.path.dirname(HERE), "host", "tarnlow.py")
PYTHON = "/usr/bin/python3"
LOADS = ("idle", "half", "all", "over")


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return sorted(cpus)


def write_store(folder, rows, dim=576):
    import numpy as np
    rng = np.random.default_rng(1)
    x = rng.standard_normal((rows, dim)).astype(np.float32)
    twins = x[1::20]
    x[1::20] = x[0::20][:len(twins)] + 0.05 * rng.standard_normal(twins.shape).astype(np.float32)
    os.makedirs(folder, exist_ok=True)
    x.tofile(os.path.join(folder, "atrain_features.dat"))
    with open(os.path.join(folder, "atrain_features.dat.csv"), "w", newline="") as f:
        f.write("index,filename\r\n")
        f.writelines("%d,/photos/img%06d.jpg\r\n" % (i, i) for i in range(rows))


def busy_loops(load, cpus):
    """The processes of one load, each pinned to its processor; killed by the caller."""
    upper = cpus[len(cpus) // 2:]
    on = {"idle": [], "half": upper, "all": cpus, "over": cpus + cpus}[load]
    loops = []
    for cpu in on:
        loops.append(subprocess.Popen([PYTHON, "-c", "while True: pass"],
                                      preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, {cpu})))
    time.sleep(0.5)
    return loops


def stop(loops):
    for p in loops:
        p.kill()
    for p in loops:
        p.wait()


def one_run(store, cpus, threads, env):
    full = dict(os.environ, **env)
    for key in ("OMP_WAIT_POLICY", "OMP_NUM_THREADS", "GOMP_SPINCOUNT"):
        if key not in env:
            full.pop(key, None)
    start = time.monotonic()
    p = subprocess.run([PYTHON, HOST, "run", "", store, "--run-mode", "2", "--index", "Flat", "--quiet",
                        "--num-threads", str(threads)],
                       env=full, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       preexec_fn=lambda: os.sched_setaffinity(0, set(cpus)))
    seconds = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("run failed (%d):\n%s" % (p.returncode, p.stdout.decode(errors="replace")[-2000:]))
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0-%d" % (os.cpu_count() - 1))
    parser.add_argument("--loads", default=",".join(LOADS))
    parser.add_argument("--keep", help="the folder of the stored rows, kept (made when missing)")
    args = parser.parse_args()
    cpus = cpu_list(args.cpus)
    loads = args.loads.split(",")
    for load in loads:
        if load not in LOADS:
            parser.error("a load is one of " + ", ".join(LOADS))
    base = args.keep or tempfile.mkdtemp(prefix="bench_busy_")
    store = os.path.join(base, "store%d" % args.rows)
    if not os.path.exists(os.path.join(store, "atrain_features.dat")):
        write_store(store, args.rows)
    n = len(cpus)
    print("run mode 2, Flat, %d rows, processors %s, medians of %d, A B C A B C" % (args.rows, args.cpus, args.rounds))
    print("%-6s %-8s %8s %8s %s" % ("load", "way", "median", "/passive", "spread"))
    try:
        for load in loads:
            busy = {"idle": 0, "half": n - n // 2, "all": n, "over": 2 * n}[load]
            idle = max(1, n - busy)
            ways = [("library", n, {}),
                    ("passive", n, {"OMP_WAIT_POLICY": "passive", "OMP_NUM_THREADS": str(n)}),
                    ("idle", idle, {"OMP_NUM_THREADS": str(idle)})]
            times = {name: [] for name, _, _ in ways}
            loops = busy_loops(load, cpus)
            try:
                one_run(store, cpus, n, {})  # warm the page cache
                for _ in range(args.rounds):
                    for name, threads, env in ways:
                        times[name].append(one_run(store, cpus, threads, env))
            finally:
                stop(loops)
            passive = statistics.median(times["passive"])
            for name, _, _ in ways:
                t = times[name]
                print("%-6s %-8s %7.2fs %8.2f %.2f-%.2f" % (
                    load, name, statistics.median(t), statistics.median(t) / passive, min(t), max(t)))
            sys.stdout.flush()
    finally:
        if not args.keep:
            shutil.rmtree(base, True)


if __name__ == "__main__":
    main()
