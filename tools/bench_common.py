"""Shared pieces of the tools/bench_torch_*.py scripts: the peak resident
size of the calling process and one engine benchmark run in a process of its
own, read back from Google Benchmark's JSON output."""
import json
import os
import subprocess


def vm_hwm_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def engine_run(bench, name, threads):
    env = dict(os.environ, QD_BENCH_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    out = subprocess.run([bench, "--benchmark_filter=^%s$" % name, "--benchmark_format=json"], env=env,
                         check=True, capture_output=True, text=True).stdout
    b = [r for r in json.loads(out)["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    if len(b) != 1 or b[0].get("error_occurred"):
        raise SystemExit("engine run %s failed: %s" % (name, b))
    r = b[0]
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[r["time_unit"]]
    return {"seconds": r["real_time"] * unit, "peak_rss_MiB": r["peak_rss_MiB"], "weights_MiB": r["weights_MiB"]}
