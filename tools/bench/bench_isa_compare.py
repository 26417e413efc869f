#!/usr/bin/env python3
"""Compares the CPU kernels' instruction-set forms on one machine: runs the
benchmarks of a bench binary that match a filter once per side, the sides
interleaved round by round (so that a change of the machine's load falls on
all of them), and prints each benchmark's median time per side and the
ratios to the first side.

A side is NAME=BUILD[:ISA]: the bench binary of build directory BUILD, with
QD_CPU_ISA=ISA when given (avx2: every kernel keeps its AVX2 form, generic:
the baseline forms; unset: the widest the CPU has). Another build directory
(an older checkout) gives the "before" side.

    taskset -c 0-3 python3 tools/bench/bench_isa_compare.py --bench bench_graph \\
        --filter '^BM_Conv2d320/5/' --side avx512=build --side avx2=build:avx2 --side before=../old/build
"""
import argparse
import json
import os
import statistics
import subprocess


def run(binary, filt, isa, threads, reps, calls):
    env = dict(os.environ, QD_BENCH_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    if calls > 1:
        env.update(QD_BENCH_CALLS=str(calls), QD_BENCH_WARMUP="1")
    env.pop("QD_CPU_ISA", None)
    if isa:
        env["QD_CPU_ISA"] = isa
    out = subprocess.run([binary, "--benchmark_filter=" + filt, "--benchmark_format=json",
                          "--benchmark_repetitions=%d" % reps], env=env, check=True, capture_output=True,
                         text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        # Network benches that time several calls (QD_BENCH_CALLS) report
        # their median as a counter.
        times.setdefault(b["run_name"], []).append(b["median_s"] if "median_s" in b else b["real_time"] * unit)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bench", required=True, help="bench binary name (in each side's build directory)")
    ap.add_argument("--filter", required=True, help="Google Benchmark filter")
    ap.add_argument("--side", action="append", required=True, help="NAME=BUILD[:ISA]; the first is the reference")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds")
    ap.add_argument("--repetitions", type=int, default=1, help="repetitions per benchmark and round")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--calls", type=int, default=1,
                    help="network benches: a warm call, then the median of this many (QD_BENCH_CALLS)")
    a = ap.parse_args()

    sides = []
    for s in a.side:
        name, rest = s.split("=", 1)
        build, _, isa = rest.partition(":")
        sides.append((name, os.path.join(build, a.bench), isa))
    samples = {name: {} for name, _, _ in sides}
    for _ in range(a.rounds):
        for name, binary, isa in sides:
            for bench, t in run(binary, a.filter, isa, a.threads, a.repetitions, a.calls).items():
                samples[name].setdefault(bench, []).extend(t)
    ref = sides[0][0]
    names = [n for n, _, _ in sides]
    print("median of %d rounds x %d, %d threads; ratio = side / %s" % (a.rounds, a.repetitions, a.threads, ref))
    print("| benchmark | " + " | ".join("%s ms" % n for n in names) + " | " +
          " | ".join("%s/%s" % (n, ref) for n in names[1:]) + " |")
    print("|---" * (2 * len(names)) + "|")
    for bench in samples[ref]:
        med = {n: statistics.median(samples[n][bench]) for n in names if bench in samples[n]}
        cells = ["%.2f" % (med[n] * 1e3) if n in med else "–" for n in names]
        ratios = ["%.2f" % (med[n] / med[ref]) if n in med else "–" for n in names[1:]]
        print("| %s | %s | %s |" % (bench, " | ".join(cells), " | ".join(ratios)))


if __name__ == "__main__":
    main()
