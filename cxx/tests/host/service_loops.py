"""Child hosts of the search service tests, each in a process of its own as
a host application's would be:

    service_loops.py commits WORK SET_A SET_B SECONDS RESULT
        runs mode 0 over SET_A and SET_B into WORK in turn (do_main), each
        run committing its outputs, until SECONDS have passed;
    service_loops.py loads WORK QUERIES SECONDS RESULT [STARTED]
        loads WORK again and again (init_search) until SECONDS have passed
        (0: once; STARTED is created before the first load), and queries
        each load with the stored rows of QUERIES (vector_search).

QUERIES is a JSON list of [vector, name]: a row stored by a run and the name
its list gives it. A query answered with another name at similarity 1 was
answered by the index of one run through the names of another. Each writes
its counts as JSON to RESULT.
"""
import csv
import ctypes
import json
import os
import sys
import time

from hostutil import REPO

sys.path.insert(0, os.path.join(REPO, "host"))
import tarnlow  # noqa: E402

SELF = 0.9999  # a stored row found by itself (float32 rounding of 1)


def library():
    lib = tarnlow.load()
    return lib, tarnlow.parser(tarnlow.library_path())


def commits(work, set_a, set_b, seconds, result):
    lib, p = library()
    counts = {"commits": 0, "failed": 0}
    deadline = time.monotonic() + float(seconds)
    while time.monotonic() < deadline:
        a = p.parse_args(["run", (set_a, set_b)[(counts["commits"] + counts["failed"]) % 2], work,
                          "--num-threads", "2"])
        a.version = False
        counts["commits" if tarnlow.do_main(lib, a) == 0 else "failed"] += 1
    with open(result, "w") as f:
        json.dump(counts, f)


def answers(work):
    """The rows of search.csv; None when a run's commit removed it meanwhile."""
    try:
        with open(os.path.join(work, "search.csv"), newline="", encoding="utf-8", errors="surrogateescape") as f:
            return list(csv.reader(f))[1:]
    except FileNotFoundError:
        return None


def loads(work, queries_file, seconds, result, started=None):
    lib, p = library()
    with open(queries_file) as f:
        queries = [((ctypes.c_float * len(v))(*v), len(v), name) for v, name in json.load(f)]
    a = p.parse_args(["vector-search", work, "--row", "0"])
    counts = {"loads": 0, "refused": 0, "queries": 0, "unread": 0, "wrong": 0, "examples": []}
    if started:
        open(started, "w").close()
    deadline = time.monotonic() + float(seconds)
    while True:
        counts["loads"] += 1
        if tarnlow.init_search(lib, a) != 0:
            counts["refused"] += 1
        else:
            for vector, length, name in queries:
                if lib.vector_search(vector, length, 0, b"query") != 0:
                    continue
                counts["queries"] += 1
                rows = answers(work)
                if rows is None:
                    counts["unread"] += 1
                    continue
                wrong = [r for r in rows if float(r[2]) >= SELF and r[1] != name]
                if wrong:
                    counts["wrong"] += 1
                    if len(counts["examples"]) < 5:
                        counts["examples"].append({"query": name, "answer": wrong[0]})
        if time.monotonic() >= deadline:
            break
    with open(result, "w") as f:
        json.dump(counts, f)


if __name__ == "__main__":
    {"commits": commits, "loads": loads}[sys.argv[1]](*sys.argv[2:])
