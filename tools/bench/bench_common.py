"""Shared pieces of the tools/bench/bench_torch_*.py scripts: the peak resident
size of the calling process and one engine benchmark run in a process of its
own, read back from Google Benchmark's JSON output.

Environment read here (tools/bench/bench_all.py sets it for every script it runs):
  QD_BENCH_WARM=n   both sides make one untimed call and report the median of
                    n timed ones, whatever the script's own options say;
  QD_BENCH_FLOPS=1  the PyTorch side also counts the multiply-adds of one call
                    (products, convolutions, attention) after its timed calls;
  QD_BENCH_TABLE=f  every compared row is appended to file f as a JSON line;
  QD_BENCH_QUICK=1  the networks that take it run on a quarter of their input
                    extents (quick_side), on both sides.
"""
import json
import os
import subprocess
import sys

# Several PyTorch sides run the reference transcriptions of tools/ref.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ref"))


def quick_side(full):
    """A spatial extent of a network's input: the full one, or a quarter of
    it with QD_BENCH_QUICK=1 (the engine's bench cuts its inputs the same way)."""
    return full // 4 if os.environ.get("QD_BENCH_QUICK") == "1" else full


def vm_hwm_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def warm_calls():
    """The QD_BENCH_WARM override: timed calls after a warm one, or 0."""
    v = os.environ.get("QD_BENCH_WARM", "")
    return int(v) if v.isdigit() and int(v) > 0 else 0


def record_row(label, tr, er):
    """Appends one compared row to the QD_BENCH_TABLE file, if one is named."""
    path = os.environ.get("QD_BENCH_TABLE")
    if not path:
        return
    import sys

    row = {"script": os.path.basename(sys.argv[0]), "label": label, "torch": tr, "engine": er}
    with open(path, "a") as f:
        f.write(json.dumps(row) + "\n")


def engine_run(bench, name, threads, calls=1, env_extra=None, prefix=False, warm=None):
    """warm (default: calls above 1): one warm call, then the median of calls
    timed ones. prefix: name is the start of the case's name, not all of it."""
    warm = calls > 1 if warm is None else warm
    env = dict(os.environ, QD_BENCH_THREADS=str(threads), OMP_NUM_THREADS=str(threads), QD_BENCH_CALLS=str(calls),
               QD_BENCH_WARMUP="1" if warm else "0", **(env_extra or {}))
    out = subprocess.run([bench, "--benchmark_filter=^%s%s" % (name, "" if prefix else "$"), "--benchmark_format=json"], env=env,
                         check=True, capture_output=True, text=True).stdout
    b = [r for r in json.loads(out)["benchmarks"] if r.get("run_type", "iteration") == "iteration"]
    if len(b) != 1 or b[0].get("error_occurred"):
        raise SystemExit("engine run %s failed: %s" % (name, b))
    r = b[0]
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[r["time_unit"]]
    # Benches that time several calls report their median as a counter (the
    # iteration time is then the last call's).
    seconds = r["median_s"] if warm and "median_s" in r else r["real_time"] * unit
    return {"seconds": seconds, "peak_rss_MiB": r["peak_rss_MiB"], "weights_MiB": r["weights_MiB"],
            "calls": calls, "warm": warm}


def side_by_side(script, bench, threads, repeat, pairs, warm=False):
    """For each (label, engine benchmark name): PyTorch in a child process of
    script (run with --torch-child label), then the engine benchmark. Returns
    the rows (label, PyTorch result, engine result) and the load averages
    before and after. warm: both sides make one untimed call and report the
    median of repeat timed calls (the child gets --warm, or reads
    QD_BENCH_WARM itself)."""
    import sys

    if warm_calls():
        warm, repeat = True, warm_calls()
    load_before = load_average()
    rows = []
    for label, name in pairs:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        child = subprocess.run([sys.executable, os.path.abspath(script), "--torch-child", label, "--threads",
                                str(threads), "--repeat", str(repeat)] + (["--warm"] if warm and not warm_calls() else []),
                               env=env, check=True,
                               capture_output=True, text=True)
        tr = json.loads(child.stdout.strip().splitlines()[-1])
        print("torch  %-6s %8.2f s  peak %7.0f MiB" % (label, tr["seconds"], tr["peak_rss_MiB"]), flush=True)
        er = engine_run(bench, name, threads, repeat if warm else 1, warm=warm)
        print("engine %-6s %8.2f s  peak %7.0f MiB" % (label, er["seconds"], er["peak_rss_MiB"]), flush=True)
        rows.append((label, tr, er))
    return rows, load_before, load_average()


def weight_type_rows(bench, threads, rows, types, case_of, repeat=1, warm=False):
    """Engine rows of other weight types after side_by_side's rows: for each
    type and each row (label, PyTorch result, engine result), the engine case
    case_of(type, label) with the calls side_by_side made (the same repeat
    and warm arguments), beside the same PyTorch result, labelled
    "<label> <TYPE>". Appended to rows; returns how many were added."""
    if warm_calls():
        warm, repeat = True, warm_calls()
    base = list(rows)
    for t in types:
        for label, tr, _ in base:
            er = engine_run(bench, case_of(t, label), threads, repeat if warm else 1, warm=warm)
            er["weight_type"] = t.upper()
            print("engine %-6s %8.2f s  peak %7.0f MiB  (%s weights)" % (label, er["seconds"], er["peak_rss_MiB"],
                                                                         t.upper()), flush=True)
            rows.append(("%s %s" % (label, t.upper()), tr, er))
    return len(rows) - len(base)


def print_table(heading, column, rows):
    for label, tr, er in rows:
        record_row(label, tr, er)
    print()
    print(heading)
    print("| %s | PyTorch s | engine s | engine/PyTorch | PyTorch peak MiB | engine peak MiB |" % column)
    print("|---|---|---|---|---|---|")
    for label, tr, er in rows:
        print("| %s | %.2f | %.2f | %.2f | %.0f | %.0f |" % (label, tr["seconds"], er["seconds"],
                                                          er["seconds"] / tr["seconds"], tr["peak_rss_MiB"],
                                                          er["peak_rss_MiB"]))


def torch_timing(model, call, repeat, warm=False):
    """Calls call() repeat times (inside the caller's inference mode) and
    returns the best time (warm: after one untimed call, the median) with the
    peak resident size, the parameter count and the output shape."""
    import time

    import torch

    params = sum(p.numel() for p in model.parameters())
    if warm_calls():
        warm, repeat = True, warm_calls()
    if warm:
        call()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    assert torch.isfinite(out).all()
    result = {"seconds": sorted(times)[len(times) // 2] if warm else min(times), "all_seconds": times,
              "peak_rss_MiB": vm_hwm_mib(), "params": params, "shape": list(out.shape), "torch": torch.__version__,
              "threads": torch.get_num_threads(), "warm": warm}
    if os.environ.get("QD_BENCH_FLOPS") == "1":
        result["flops"] = counted_flops(call)
    return result


def counted_flops(call):
    """Floating-point operations of one call of the products, convolutions
    and attention PyTorch's counter knows (2 per multiply-add), after the
    timed calls so that neither the times nor the peak include it."""
    from torch.utils.flop_counter import FlopCounterMode

    counter = FlopCounterMode(display=False)
    with counter:
        call()
    return counter.get_total_flops()


def one_network_main(script, binary, child, case, torch_run):
    """Command line of a one-network comparison: the engine's bench case
    `case` (formatted with "<f32 0|1>/<attention 0-3>") next to `torch_run` in a
    child process, on the same threads, printed as one table."""
    import argparse

    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the %s binary" % binary)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine weights in F32 instead of F16")
    ap.add_argument("--flash-attn", action="store_true", help="engine attention through flash attention")
    ap.add_argument("--ggml-attn", action="store_true",
                    help="engine attention through ggml's own operations instead of the tiled operation "
                         "(benches whose cases take attention 2 and 3)")
    ap.add_argument("--weight-types", default="",
                    help="comma-separated weight types (q8_0, q4_0, q4_k, bf16) the engine also runs, each a row "
                         "of its own against the same PyTorch time (benches whose cases take them)")
    ap.add_argument("--torch-child", choices=[child], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = "%d/%d" % (0 if a.engine_f32 else 1, (1 if a.flash_attn else 0) + (2 if a.ggml_attn else 0))
    pairs = [(child, case % arg)]
    rows, load_before, load_after = side_by_side(script, a.bench, a.threads, a.repeat, pairs)
    # The bench cases' weight-type argument (bench_weight_types.h).
    type_case = {"q8_0": 3, "q4_0": 4, "q4_k": 5, "bf16": 6}
    types = [t.strip().lower() for t in a.weight_types.split(",") if t.strip()]
    for t in types:
        if t not in type_case:
            ap.error("unknown weight type %s (q8_0, q4_0, q4_k, bf16)" % t)
    if weight_type_rows(a.bench, a.threads, rows, types,
                        lambda t, label: case % ("%d/%s" % (type_case[t], arg.split("/")[1]))):
        load_after = load_average()
    print_table("threads %d, engine weights %s, engine flash attention %s%s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", "on" if a.flash_attn else "off",
                 " (ggml's operations)" if a.ggml_attn else "",
                 rows[0][1]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)), "network", rows)
