#!/usr/bin/env python3
"""Thread scaling of the SD 1.5 UNet (or the KL decoder): the engine's
bench_sd and ONNX Runtime F32 (bench_peers.py's export of the same PyTorch
module) at each thread count, interleaved in the same run, each side pinned
to the first n cores this process may run on, one warm call then the median
of --repeat; with --rounds R the passes over the counts repeat R times and
each side's seconds at a count are the median of its R passes (the VM's
core speeds drift over minutes: single passes move the speedups by 20 %).
Prints the seconds and each side's speedup from every count to the next and
from the first to the last.

    taskset -c 7-14 .refenv/bin/python tools/bench/bench_scaling.py --build build --threads 2,4,8 --rounds 3

The export runs once (in the reference environment's PyTorch, through the
peers' interpreter); the peer runs in a process of its own per count, as
bench_peers.py runs it. The last line printed is the JSON of the rows.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

TOOLS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(TOOLS))
sys.path.insert(0, TOOLS)
from bench_common import engine_run  # noqa: E402

CASES = {"sd_unet": "BM_UNetSD15/%s/iterations:1/real_time", "sd_vae": "BM_KLDecodeSD/%s/iterations:1/real_time"}
WEIGHTS = {"f32": 0, "f16": 1, "bf16": 2}


def pinned(cores, cmd):
    return ["taskset", "-c", ",".join(str(c) for c in cores)] + cmd


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--net", choices=sorted(CASES), default="sd_unet")
    ap.add_argument("--threads", default="2,4,8")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=1,
                    help="passes over the thread counts, each side and count once per pass; the seconds reported "
                         "are the median of the passes' medians (the machine's speed drifts between passes)")
    ap.add_argument("--weights", choices=sorted(WEIGHTS), default="f16", help="engine weight type")
    ap.add_argument("--peers-python", help="interpreter for bench_peers.py (default <repo>/.peersenv/bin/python)")
    ap.add_argument("--no-peer", action="store_true", help="the engine alone")
    a = ap.parse_args()

    counts = [int(t) for t in a.threads.split(",")]
    allowed = sorted(os.sched_getaffinity(0))
    if max(counts) > len(allowed):
        ap.error("%d threads but %d cores allowed" % (max(counts), len(allowed)))
    bench = os.path.join(os.path.abspath(a.build), "bench_sd")
    case = CASES[a.net] % ("%d/0/3" % WEIGHTS[a.weights])
    peers_python = a.peers_python or os.path.join(REPO, ".peersenv", "bin", "python")
    peer = not a.no_peer
    if peer and not os.path.exists(peers_python):
        ap.error("no peers' interpreter at %s" % peers_python)
    peers = os.path.join(TOOLS, "bench_peers.py")
    folder = tempfile.mkdtemp(prefix="qd_scaling_")
    rows = []
    try:
        if peer:
            subprocess.run([peers_python, peers, "--net", a.net, "--threads", str(max(counts)), "--child", "export",
                            "--folder", folder], check=True, capture_output=True, text=True)
        passes = []
        for rnd in range(a.rounds):
            passes.append(one_pass(a, counts, allowed, bench, case, peer, peers_python, peers, folder, rnd))
        rows = combined(passes)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    def secs(r, side):
        s = r.get(side, {})
        return s.get("seconds") if "failed" not in s and s.get("ok", True) else None

    sides = ["engine"] + (["ort"] if peer else [])
    print("| threads | " + " | ".join("%s s" % s for s in sides) + " |")
    print("|---" * (1 + len(sides)) + "|")
    for r in rows:
        print("| %d | %s |" % (r["threads"], " | ".join("%.3f" % secs(r, s) if secs(r, s) else "failed" for s in sides)))
    pairs = [(rows[i], rows[i + 1]) for i in range(len(rows) - 1)]
    if len(rows) > 2:
        pairs.append((rows[0], rows[-1]))
    print()
    print("| speedup | " + " | ".join(sides) + (" | engine/ort |" if peer else " |"))
    print("|---" * (1 + len(sides) + (1 if peer else 0)) + "|")
    for lo, hi in pairs:
        sp = [secs(lo, s) / secs(hi, s) if secs(lo, s) and secs(hi, s) else None for s in sides]
        cells = ["%.2fx" % v if v else "–" for v in sp]
        if peer:
            cells.append("%.2f" % (sp[0] / sp[1]) if sp[0] and sp[1] else "–")
        print("| %d->%d | %s |" % (lo["threads"], hi["threads"], " | ".join(cells)))
    print(json.dumps(rows))


def one_pass(a, counts, allowed, bench, case, peer, peers_python, peers, folder, rnd):
    """Each thread count once: the engine, then ONNX Runtime, on the first t
    allowed cores."""
    rows = []
    for t in counts:
        cores = allowed[:t]
        er = engine_run_pinned(bench, case, t, a.repeat, cores)
        row = {"threads": t, "cores": cores, "engine": er}
        print("pass %d engine %d threads: %.3f s" % (rnd + 1, t, er["seconds"]), file=sys.stderr, flush=True)
        if peer:
            proc = subprocess.run(pinned(cores, [peers_python, peers, "--net", a.net, "--threads", str(t),
                                                 "--repeat", str(a.repeat), "--child", "ort", "--folder", folder]),
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                row["ort"] = {"failed": " | ".join((proc.stdout + proc.stderr).strip().splitlines()[-3:])}
            else:
                row["ort"] = json.loads(proc.stdout.strip().splitlines()[-1])
                print("pass %d ort    %d threads: %.3f s (rel L2 %.1e)" % (rnd + 1, t, row["ort"]["seconds"], row["ort"]["rel_l2"]),
                      file=sys.stderr, flush=True)
        rows.append(row)
    return rows


def combined(passes):
    """One row per thread count: each side's seconds the median over the
    passes (a side failed in any pass counts as failed), every pass's figure
    kept under "passes"."""
    if len(passes) == 1:
        return passes[0]
    rows = []
    for i, first in enumerate(passes[0]):
        row = {"threads": first["threads"], "cores": first["cores"]}
        for side in ("engine", "ort"):
            got = [p[i][side] for p in passes if side in p[i]]
            if not got:
                continue
            if any("failed" in g or not g.get("ok", True) for g in got):
                row[side] = next(g for g in got if "failed" in g or not g.get("ok", True))
                continue
            row[side] = dict(got[-1], seconds=statistics.median(g["seconds"] for g in got),
                             passes=[g["seconds"] for g in got])
        rows.append(row)
    return rows


def engine_run_pinned(bench, name, threads, repeat, cores):
    """bench_common.engine_run with the bench process on `cores`: the
    affinity is set on this process for the call (the child inherits it)
    and put back."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cores)
    try:
        return engine_run(bench, name, threads, repeat, warm=True)
    finally:
        os.sched_setaffinity(0, before)


if __name__ == "__main__":
    main()
