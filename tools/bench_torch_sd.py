#!/usr/bin/env python3
"""Times the SD 1.5-size UNet and the SD KL decoder in PyTorch (diffusers),
then the engine's bench_sd binary on the same networks, on the same thread
count, one after the other in the same run, and prints a table with the
ratio and the peak resident size of each side.

Every measurement runs in its own process so that its peak resident size
(VmHWM) belongs to that network alone. PyTorch runs in F32 with the default
random initialisation; the engine declares its conv and linear weights F16
(as a half-precision checkpoint) unless --engine-f32 is given; the engine's
attention runs as plain products unless --flash-attn is given.

    /work/refenv/bin/python tools/bench_torch_sd.py --bench build/bench_sd --threads 4
"""
import argparse
import json
import os
import subprocess
import sys
import time


def vm_hwm_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def torch_run(net, threads, repeat):
    import torch
    from diffusers import AutoencoderKL, UNet2DConditionModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if net == "unet":
            # Class defaults are the SD 1.x UNet except the context width.
            model = UNet2DConditionModel(sample_size=64, cross_attention_dim=768).eval()
            x = torch.randn(2, 4, 64, 64)
            t = torch.full((2,), 999.0)
            ctx = torch.randn(2, 77, 768)
            call = lambda: model(x, t, encoder_hidden_states=ctx).sample
        else:
            model = AutoencoderKL(
                block_out_channels=(128, 256, 512, 512),
                down_block_types=("DownEncoderBlock2D",) * 4,
                up_block_types=("UpDecoderBlock2D",) * 4,
                latent_channels=4,
                layers_per_block=2,
                sample_size=512,
            ).eval()
            z = torch.randn(1, 4, 64, 64)
            call = lambda: model.decode(z).sample
        return timed(call, repeat, sum(p.numel() for p in model.parameters()))


def timed(call, repeat, params):
    """Best of repeat calls of call (under inference mode), with the peak
    resident size and the parameter count."""
    import torch

    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    assert torch.isfinite(out).all()
    return {"seconds": min(times), "all_seconds": times, "peak_rss_MiB": vm_hwm_mib(), "params": params,
            "torch": torch.__version__, "threads": torch.get_num_threads()}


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


def side_by_side(script, bench, runs, threads, repeat, only, setting):
    """Runs each (network, benchmark name) of runs in PyTorch (script's
    --torch-child) and in the engine, one after the other, and prints the
    table of times, ratios and peak resident sizes."""
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    rows = []
    for net, name in runs:
        if only and only != net:
            continue
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        child = subprocess.run([sys.executable, os.path.abspath(script), "--torch-child", net, "--threads",
                                str(threads), "--repeat", str(repeat)], env=env, check=True,
                               capture_output=True, text=True)
        tr = json.loads(child.stdout.strip().splitlines()[-1])
        print("torch  %-8s %8.2f s  peak %7.0f MiB" % (net, tr["seconds"], tr["peak_rss_MiB"]), flush=True)
        er = engine_run(bench, name, threads)
        print("engine %-8s %8.2f s  peak %7.0f MiB" % (net, er["seconds"], er["peak_rss_MiB"]), flush=True)
        rows.append((net, tr, er))
    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]

    print()
    print("threads %d, %s, PyTorch F32 (torch %s), load average before %s, after %s" %
          (threads, setting, rows[0][1]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)))
    print("| network | PyTorch s | engine s | engine/PyTorch | PyTorch peak MiB | engine peak MiB |")
    print("|---|---|---|---|---|---|")
    for net, tr, er in rows:
        print("| %s | %.2f | %.2f | %.2f | %.0f | %.0f |" % (net, tr["seconds"], er["seconds"],
                                                          er["seconds"] / tr["seconds"], tr["peak_rss_MiB"],
                                                          er["peak_rss_MiB"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_sd binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls per network (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine weights in F32 instead of F16")
    ap.add_argument("--flash-attn", action="store_true", help="engine attention through flash attention")
    ap.add_argument("--only", choices=["unet", "vae"], help="one network")
    ap.add_argument("--torch-child", choices=["unet", "vae"], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")

    arg = "%d/%d" % (0 if a.engine_f32 else 1, 1 if a.flash_attn else 0)
    side_by_side(__file__, a.bench, [("unet", "BM_UNetSD15/%s/iterations:1/real_time" % arg),
                                     ("vae", "BM_KLDecodeSD/%s/iterations:1/real_time" % arg)],
                 a.threads, a.repeat, a.only,
                 "engine weights %s, engine flash attention %s" % ("F32" if a.engine_f32 else "F16",
                                                                    "on" if a.flash_attn else "off"))

if __name__ == "__main__":
    main()
