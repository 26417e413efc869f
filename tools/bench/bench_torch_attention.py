"""Self-attention of the SD 1.x UNet's first level (8 heads, 4096 tokens,
batch 2, q = k = v) at head widths 40, 64, 80 and 128: PyTorch's
scaled_dot_product_attention (F32) next to build/bench_graph's BM_Attention
cases, ggml's own operations (case 0) and the tiled attention operation
(case 2), on the same threads in one run.

    .refenv/bin/python tools/bench/bench_torch_attention.py --bench build/bench_graph --threads 4
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import load_average, record_row  # noqa: E402

HEADS, TOKENS, BATCH = 8, 4096, 2


def torch_seconds(width, threads, repeat):
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    g = torch.Generator().manual_seed(7)
    x = torch.rand(BATCH, HEADS, TOKENS, width, generator=g) * 2 - 1
    with torch.inference_mode():
        F.scaled_dot_product_attention(x, x, x)  # warm
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            F.scaled_dot_product_attention(x, x, x)
            times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def engine_seconds(bench, case, width, threads, repeat):
    env = dict(os.environ, QD_BENCH_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
    out = subprocess.run([bench, "--benchmark_filter=^BM_Attention/%d/%d/real_time$" % (case, width),
                          "--benchmark_format=json", "--benchmark_repetitions=%d" % repeat,
                          "--benchmark_report_aggregates_only=true"],
                         env=env, check=True, capture_output=True, text=True).stdout
    rows = [r for r in json.loads(out)["benchmarks"] if r.get("aggregate_name") == "median"]
    if len(rows) != 1:
        raise SystemExit("engine case %d/%d failed" % (case, width))
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[rows[0]["time_unit"]]
    return rows[0]["real_time"] * unit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path of the bench_graph binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3, help="timed calls per side (median)")
    ap.add_argument("--widths", default="40,64,80,128")
    ap.add_argument("--torch-child", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        print(json.dumps({"seconds": torch_seconds(a.torch_child, a.threads, a.repeat)}))
        return
    before = load_average()
    rows = []
    for w in [int(x) for x in a.widths.split(",")]:
        env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--torch-child", str(w), "--threads",
                                str(a.threads), "--repeat", str(a.repeat), "--bench", a.bench],
                               env=env, check=True, capture_output=True, text=True)
        t = json.loads(child.stdout.strip().splitlines()[-1])["seconds"]
        g = engine_seconds(a.bench, 0, w, a.threads, a.repeat)
        o = engine_seconds(a.bench, 2, w, a.threads, a.repeat)
        rows.append((w, t, g, o))
        record_row("head width %d" % w, {"seconds": t}, {"seconds": o})
        print("width %d: torch %.3f s, ggml %.3f s, tiled %.3f s" % (w, t, g, o), flush=True)
    print()
    print("threads %d, medians of %d warm calls, load average before %s, after %s" %
          (a.threads, a.repeat, " ".join(before), " ".join(load_average())))
    print("| head width | PyTorch SDPA s | ggml ops s | tiled s | ggml/PyTorch | tiled/PyTorch |")
    print("|---|---|---|---|---|---|")
    for w, t, g, o in rows:
        print("| %d | %.3f | %.3f | %.3f | %.2f | %.2f |" % (w, t, g, o, g / t, o / t))


if __name__ == "__main__":
    main()
