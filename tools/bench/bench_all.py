#!/usr/bin/env python3
"""Runs every tools/bench/bench_torch_*.py comparison (the engine's bench binary
next to the same network in PyTorch, both in the same run) at the given
thread counts and prints one table: network, threads, PyTorch s, engine s,
engine/PyTorch, both peak resident sizes, and for the networks the PyTorch
side can count (products, convolutions, attention) the engine's achieved
GFLOP/s and its share of this machine's FMA peak: one core's F32 FMA rate
from bench_inner_step (pinned to one core) times the thread count.

Both sides make one untimed warm call and report the median of --repeat
timed calls. Each script runs with its default shapes; --quick runs the
cut-down shapes instead (a few minutes on 4 threads), --only picks scripts.

    .refenv/bin/python tools/bench/bench_all.py --build build --threads 4,8
    .refenv/bin/python tools/bench/bench_all.py --quick --threads 4

The reference environment is <repo>/.refenv (or --python, or the running
interpreter when there is none). Rows of a script that fails are reported
as failed with the end of its error output; the others still run.

The SD 1.5 UNet, the KL decoder and the Flux cut also run in ONNX Runtime
(F32) and OpenVINO (f32, and its default: bf16 on CPUs with AVX-512 BF16)
through tools/bench/bench_peers.py, exported from the same PyTorch modules
with the same weights, in the peers' environment (<repo>/.peersenv made by
tools/setup/peers-env.sh, or --peers-python; --no-peers skips them). A
peer whose output is further from PyTorch F32 than its bound (relative L2
1e-4 for F32, 5e-2 for bf16) is shown as wrong and its ratio as not
counted. A second table
gives these rows as engine/PyTorch, engine/ONNX Runtime and engine/OpenVINO.
--engine-weights bf16 adds the engine with BF16 weights (linears,
convolution kernels and attention on the BF16 dot where the CPU has it) as
rows of their own beside the same PyTorch and peers' times:

    taskset -c 0-3 .refenv/bin/python tools/bench/bench_all.py --only sd,flux --threads 4 --engine-weights bf16

QD_CPU_ISA=avx2 in the environment keeps every engine kernel on its AVX2
form (generic: the baseline forms), to compare with the AVX-512 ones:

    taskset -c 0-3 .refenv/bin/python tools/bench/bench_all.py --only sd,flux --threads 4
    QD_CPU_ISA=avx2 taskset -c 0-3 .refenv/bin/python tools/bench/bench_all.py --only sd,flux --threads 4
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(TOOLS))

# Scripts in table order (the networks users run most first); any other
# tools/bench/bench_torch_*.py found is appended in name order.
ORDER = ["sd", "flux", "qwen_image", "z_image", "wan", "upscale", "mmdit", "anima", "hunyuan", "lingbot_video",
         "mage", "ltx", "ltx_vae", "wan_vae", "minimax_h3", "audio_vae", "control", "krea2", "ernie_image",
         "hidream_o1", "ideogram4", "pid", "t5", "llm", "llm_vision", "photomaker", "ip_adapter", "lora",
         "attention"]

# Bench binary of a script where it is not bench_<name>.
BINARY = {"upscale": "bench_esrgan", "attention": "bench_graph"}

# Rows that are not a network's whole evaluation (no FLOP share shown).
NOT_NETWORK = {"lora", "attention"}

# The quick form: the networks whose scripts cut their inputs to a quarter
# of each extent (QD_BENCH_QUICK=1, both sides), the scripts' own options
# for smaller work (fewer blocks, layers, smaller latents or tiles), and
# networks whose one call already takes about a second; the rest are left
# out (HunyuanVideo's smallest decode, 8 x 13 latents, took 14 minutes for
# both sides at 4 threads on a loaded machine).
QUICK = {
    "sd": [],
    "flux": ["--weight-types", "q8_0,q4_0"],
    "qwen_image": ["--weight-types", "q8_0,q4_0"],
    "z_image": [],
    "upscale": [],
    "minimax_h3": ["--blocks", "1", "--cells", "4", "--decoder-blocks", "4"],
    "control": ["--svd-side", "16", "--only", "svd"],
    "llm": ["--layers", "1", "--only", "qwen"],
    "ip_adapter": [],
    "attention": ["--widths", "64"],
}


# Options of the full form: Flux and Qwen Image also run from Q8_0 and Q4_0
# weights (engine rows against the same PyTorch time). HunyuanVideo decodes
# an 8 x 8 latent (17 frames of 128 x 128): the published 30 x 52 decode
# does not fit PyTorch in 24 GB whole, and tiled it is far too slow for a
# table (a 16 x 16 latent in 8 x 8 tiles: 9 minutes a PyTorch call at 2
# threads).
FULL = {
    "hunyuan": ["--decode-size", "8", "8"],
    "flux": ["--weight-types", "q8_0,q4_0"],
    "qwen_image": ["--weight-types", "q8_0,q4_0"],
}


def scripts(only, quick):
    found = sorted(f[len("bench_torch_"):-3] for f in os.listdir(TOOLS)
                   if f.startswith("bench_torch_") and f.endswith(".py"))
    names = [n for n in ORDER if n in found] + [n for n in found if n not in ORDER]
    if quick:
        names = [n for n in names if n in QUICK]
    if only:
        names = [n for n in names if n in only]
    return names


def fma_peak_gflops(build):
    """One core's F32 FMA rate (GFLOP/s, 2 per multiply-add): the best of
    bench_inner_step's F32 forms this CPU runs, pinned to one core: the
    first of the cores this process may run on (a run confined to some
    cores with taskset measures one of its own, not a neighbour's)."""
    bench = os.path.join(build, "bench_inner_step")
    cmd = [bench, "--benchmark_filter=^BM_InnerStepF32Fma", "--benchmark_format=json"]
    if subprocess.run(["which", "taskset"], capture_output=True).returncode == 0:
        core = min(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 0
        cmd = ["taskset", "-c", str(core)] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rates = [b["GMAC/s"] for b in json.loads(out)["benchmarks"] if not b.get("error_occurred") and "GMAC/s" in b]
    if not rates:
        raise SystemExit("bench_inner_step gave no F32 rate")
    return 2.0 * max(rates)


# Scripts that take further engine weight types (--engine-weights) as rows
# of their own beside the F16 rows.
WEIGHT_TYPE_SCRIPTS = {"sd", "flux", "qwen_image"}


def script_args(name, quick, engine_weights):
    """The script's own options: its quick or full form, with the further
    engine weight types added to its --weight-types."""
    args = list(QUICK.get(name, []) if quick else FULL.get(name, []))
    if engine_weights and name in WEIGHT_TYPE_SCRIPTS:
        if "--weight-types" in args:
            i = args.index("--weight-types") + 1
            args[i] = ",".join(args[i].split(",") + [t for t in engine_weights if t not in args[i].split(",")])
        else:
            args += ["--weight-types", ",".join(engine_weights)]
    return args


def run_script(python, name, build, threads, repeat, quick, count_flops, engine_weights=()):
    """Runs one script at one thread count; returns its rows and the end of
    its output (for a failure)."""
    script = os.path.join(TOOLS, "bench_torch_%s.py" % name)
    bench = os.path.join(build, BINARY.get(name, "bench_" + name))
    fd, table = tempfile.mkstemp(suffix=".jsonl")
    os.close(fd)
    env = dict(os.environ, QD_BENCH_TABLE=table, QD_BENCH_WARM=str(repeat), QD_BENCH_FLOPS="1" if count_flops else "0",
               QD_BENCH_QUICK="1" if quick else "0")
    cmd = [python, script, "--bench", bench, "--threads", str(threads)] + script_args(name, quick, engine_weights)
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    rows = []
    with open(table) as f:
        for line in f:
            rows.append(json.loads(line))
    os.unlink(table)
    tail = (proc.stdout + proc.stderr).strip().splitlines()[-3:] if proc.returncode != 0 else []
    return rows, tail


# The rows that also run in ONNX Runtime and OpenVINO: (script, row label)
# -> bench_peers.py network.
PEER_NETS = {("sd", "unet"): "sd_unet", ("sd", "vae"): "sd_vae", ("flux", "flux"): "flux"}
PEER_COLUMNS = [("ort", "ONNX Runtime F32"), ("ov-f32", "OpenVINO f32"), ("ov-default", "OpenVINO default")]


def run_peers(python, net, threads, repeat, quick):
    """bench_peers.py for one network: {peer: row}, or {"failed": text}."""
    env = dict(os.environ, QD_BENCH_QUICK="1" if quick else "0")
    env.pop("QD_BENCH_TABLE", None)
    proc = subprocess.run([python, os.path.join(TOOLS, "bench_peers.py"), "--net", net, "--threads", str(threads),
                           "--repeat", str(repeat)], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"failed": " | ".join((proc.stdout + proc.stderr).strip().splitlines()[-3:])}
    return {r["peer"]: r for r in json.loads(proc.stdout.strip().splitlines()[-1])["rows"]}


def peer_cells(engine_s, peer):
    """Seconds and engine/peer of one peer's row; a wrong output shows its
    error instead."""
    if peer is None:
        return ["–", "–"]
    if "failed" in peer:
        return ["failed", "–"]
    if not peer["ok"]:
        # Shown, but not counted as a time of the network.
        return ["%.2f, wrong (rel L2 %.1e)" % (peer["seconds"], peer["rel_l2"]),
                "(%.2f, not counted)" % (engine_s / peer["seconds"])]
    return ["%.2f" % peer["seconds"], "%.2f" % (engine_s / peer["seconds"])]


def fmt(v, spec):
    return spec % v if isinstance(v, (int, float)) and v > 0 else "–"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="build directory with the bench binaries")
    ap.add_argument("--threads", default="4,8", help="thread counts, comma-separated")
    ap.add_argument("--repeat", type=int, default=3, help="timed calls after the warm one (median)")
    ap.add_argument("--quick", action="store_true", help="cut-down shapes, a few minutes")
    ap.add_argument("--only", help="comma-separated script names (bench_torch_<name>.py)")
    ap.add_argument("--python", help="interpreter with PyTorch and diffusers (default <repo>/.refenv/bin/python, "
                                     "else this one)")
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--peers-python", help="interpreter for bench_peers.py (default <repo>/.peersenv/bin/python)")
    ap.add_argument("--no-peers", action="store_true", help="no ONNX Runtime and OpenVINO sides")
    ap.add_argument("--engine-weights", default="",
                    help="comma-separated further engine weight types (e.g. bf16) for the scripts that take them "
                         "(%s): a row of their own per type, beside the same PyTorch and peers' times" %
                         ", ".join(sorted(WEIGHT_TYPE_SCRIPTS)))
    a = ap.parse_args()

    python = a.python or os.path.join(REPO, ".refenv", "bin", "python")
    if not os.path.exists(python):
        python = sys.executable
    build = os.path.abspath(a.build)
    names = scripts(a.only.split(",") if a.only else None, a.quick)
    thread_counts = [int(t) for t in a.threads.split(",")]
    engine_weights = [t.strip().lower() for t in a.engine_weights.split(",") if t.strip()]
    repeat = 1 if a.quick else max(1, a.repeat)
    peers_python = None
    if not a.no_peers:
        peers_python = a.peers_python or os.path.join(REPO, ".peersenv", "bin", "python")
        if not os.path.exists(peers_python):
            print("no peers' environment at %s (tools/setup/peers-env.sh): no ONNX Runtime and OpenVINO sides" %
                  peers_python, flush=True)
            peers_python = None

    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])
    peak = fma_peak_gflops(build)
    print("FMA peak: %.1f GFLOP/s per core (bench_inner_step, F32, one pinned core)" % peak, flush=True)

    flops = {}
    table = []
    started = time.time()

    def save(load_after):
        # Written after every script, so that a long run stopped half-way
        # keeps the rows it has.
        if a.json:
            with open(a.json, "w") as f:
                json.dump({"peak_gflops_per_core": peak, "load_before": load_before, "load_after": load_after,
                           "rows": table}, f, indent=1)

    for threads in thread_counts:
        for name in names:
            t0 = time.time()
            rows, tail = run_script(python, name, build, threads, repeat, a.quick,
                                    count_flops=name not in NOT_NETWORK and not any(k[0] == name for k in flops),
                                    engine_weights=engine_weights)
            peers_of = {}
            for r in rows:
                # Rows of other weight types ("unet BF16") are the network of
                # the row they follow: the same FLOP count and, run once for
                # both, the same peers.
                key = (name, r["label"].split(" ")[0])
                if "flops" in r["torch"]:
                    flops[key] = r["torch"]["flops"]
                row = {"network": "%s/%s" % (name, r["label"]), "threads": threads, "torch": r["torch"],
                       "engine": r["engine"], "flops": flops.get(key, 0)}
                if peers_python and key in PEER_NETS:
                    if key not in peers_of:
                        peers_of[key] = run_peers(peers_python, PEER_NETS[key], threads, repeat, a.quick)
                    row["peers"] = peers_of[key]
                table.append(row)
            status = "%d rows" % len(rows) if not tail else "FAILED: " + " | ".join(tail)
            print("[%5.0f s] %-14s %d threads: %s (%.0f s)" % (time.time() - started, name, threads, status,
                                                                 time.time() - t0), flush=True)
            for r, t in zip(rows, table[len(table) - len(rows):]):
                ts, es = r["torch"]["seconds"], r["engine"]["seconds"]
                print("           %s/%s: PyTorch %.2f s, engine %.2f s, ratio %.2f" % (name, r["label"], ts, es, es / ts),
                      flush=True)
                for peer, title in PEER_COLUMNS:
                    p = t.get("peers", {}).get(peer)
                    if p is not None or "failed" in t.get("peers", {}):
                        c = peer_cells(es, p if p is not None else {"failed": t["peers"]["failed"]})
                        print("           %s/%s: %s %s s, ratio %s%s" % (name, r["label"], title, c[0], c[1],
                              "" if p is None or "rel_l2" not in p else ", rel L2 %.1e" % p["rel_l2"]), flush=True)
            if tail:
                table.append({"network": name, "threads": threads, "failed": " | ".join(tail)})
            with open("/proc/loadavg") as f:
                save(" ".join(f.read().split()[:3]))

    with open("/proc/loadavg") as f:
        load_after = " ".join(f.read().split()[:3])
    print()
    print("%s; both sides one warm call, then the median of %d; FMA peak %.1f GFLOP/s per core; "
          "load average before %s, after %s; %d cores" %
          ("quick shapes" if a.quick else "full shapes", repeat, peak, load_before, load_after, os.cpu_count()))
    print("| network | threads | PyTorch s | engine s | engine/PyTorch | PyTorch peak MiB | engine peak MiB "
          "| GFLOP | engine GFLOP/s | share of FMA peak |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in table:
        if "failed" in r:
            print("| %s | %d | failed: %s |||||||| " % (r["network"], r["threads"], r["failed"]))
            continue
        ts, es = r["torch"]["seconds"], r["engine"]["seconds"]
        gflop = r["flops"] / 1e9
        rate = gflop / es if gflop > 0 else 0
        print("| %s | %d | %.2f | %.2f | %.2f | %s | %s | %s | %s | %s |" %
              (r["network"], r["threads"], ts, es, es / ts, fmt(r["torch"].get("peak_rss_MiB"), "%.0f"),
               fmt(r["engine"].get("peak_rss_MiB"), "%.0f"), fmt(gflop, "%.0f"), fmt(rate, "%.0f"),
               fmt(rate / (peak * r["threads"]) * 100, "%.0f %%")))
    peer_rows = [r for r in table if "peers" in r]
    if peer_rows:
        print()
        print("Engine against PyTorch F32, ONNX Runtime F32 (%s) and OpenVINO (%s) in the same run; each peer's "
              "relative L2 error against PyTorch F32 in the last column" %
              (next((p["version"] for r in peer_rows for p in r["peers"].values() if isinstance(p, dict) and
                     p.get("peer") == "ort" and "version" in p), "?"),
               next((p["version"].split("-")[0] for r in peer_rows for p in r["peers"].values()
                     if isinstance(p, dict) and p.get("peer") == "ov-f32" and "version" in p), "?")))
        print("| network | threads | engine s | PyTorch s | engine/PyTorch | " +
              " | ".join("%s s | engine/%s" % (t, t) for _, t in PEER_COLUMNS) + " | peers' rel L2 |")
        print("|---" * (5 + 2 * len(PEER_COLUMNS) + 1) + "|")
        for r in peer_rows:
            es, ts = r["engine"]["seconds"], r["torch"]["seconds"]
            peers = r["peers"]
            cells = []
            errs = []
            for peer, _ in PEER_COLUMNS:
                p = peers.get(peer, {"failed": peers["failed"]} if "failed" in peers else None)
                cells += peer_cells(es, p)
                if p is not None and "rel_l2" in p:
                    errs.append("%s %.1e" % (peer, p["rel_l2"]))
            print("| %s | %d | %.2f | %.2f | %.2f | %s | %s |" % (r["network"], r["threads"], es, ts, es / ts,
                                                                 " | ".join(cells), ", ".join(errs)))
    save(load_after)


if __name__ == "__main__":
    main()
