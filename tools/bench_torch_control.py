#!/usr/bin/env python3
"""Times one ControlNet-guided step of the SD 1.5-size networks and one
evaluation of the SVD-size video UNet in PyTorch (diffusers), then the
engine's bench_control binary on the same networks, on the same thread
count, one after the other in the same run, and prints a table with the
ratio and the peak resident size of each side.

Each measurement runs in its own process (peak resident size per network).
PyTorch runs in F32 with the default random initialisation; the engine
declares its weights F16 unless --engine-f32 is given.

    /work/refenv/bin/python tools/bench_torch_control.py --bench build/bench_control --threads 4
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_torch_sd import engine_run, vm_hwm_mib  # noqa: E402


def torch_run(net, threads, repeat):
    import torch
    from diffusers import ControlNetModel, UNet2DConditionModel, UNetSpatioTemporalConditionModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if net == "control":
            # Class defaults are the SD 1.x networks except the context width.
            unet = UNet2DConditionModel(sample_size=64, cross_attention_dim=768).eval()
            cn = ControlNetModel(cross_attention_dim=768).eval()
            x = torch.randn(2, 4, 64, 64)
            hint = torch.rand(2, 3, 512, 512)
            t = torch.full((2,), 999.0)
            ctx = torch.randn(2, 77, 768)

            def call():
                down, mid = cn(x, t, encoder_hidden_states=ctx, controlnet_cond=hint, return_dict=False)
                return unet(x, t, encoder_hidden_states=ctx, down_block_additional_residuals=down,
                            mid_block_additional_residual=mid).sample
            params = sum(p.numel() for p in unet.parameters()) + sum(p.numel() for p in cn.parameters())
        else:
            # Class defaults are the SVD UNet.
            unet = UNetSpatioTemporalConditionModel().eval()
            x = torch.randn(1, 4, 8, 32, 32)
            ctx = torch.randn(1, 1, 1024)
            ids = torch.tensor([[6.0, 127.0, 0.02]])
            call = lambda: unet(x, torch.tensor([700.0]), encoder_hidden_states=ctx, added_time_ids=ids).sample
            params = sum(p.numel() for p in unet.parameters())
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - start)
        assert torch.isfinite(out).all()
    return {"seconds": min(times), "peak_rss_MiB": vm_hwm_mib(), "params": params, "torch": torch.__version__}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_control binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--engine-f32", action="store_true")
    ap.add_argument("--only", choices=["control", "svd"])
    ap.add_argument("--torch-child", choices=["control", "svd"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    with open("/proc/loadavg") as f:
        load_before = f.read().split()[:3]
    arg = 0 if a.engine_f32 else 1
    rows = []
    for net, name in (("control", "BM_ControlNetStepSD15/%d/iterations:1/real_time" % arg),
                      ("svd", "BM_SVDUNet/%d/iterations:1/real_time" % arg)):
        if a.only and a.only != net:
            continue
        env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--torch-child", net, "--threads",
                                str(a.threads), "--repeat", str(a.repeat)], env=env, check=True,
                               capture_output=True, text=True)
        tr = json.loads(child.stdout.strip().splitlines()[-1])
        print("torch  %-8s %8.2f s  peak %7.0f MiB" % (net, tr["seconds"], tr["peak_rss_MiB"]), flush=True)
        er = engine_run(a.bench, name, a.threads)
        print("engine %-8s %8.2f s  peak %7.0f MiB" % (net, er["seconds"], er["peak_rss_MiB"]), flush=True)
        rows.append((net, tr, er))
    with open("/proc/loadavg") as f:
        load_after = f.read().split()[:3]
    print()
    print("threads %d, engine weights %s, PyTorch F32, load average before %s, after %s" %
          (a.threads, "F32" if a.engine_f32 else "F16", " ".join(load_before), " ".join(load_after)))
    print("| network | PyTorch s | engine s | engine/PyTorch | PyTorch peak MiB | engine peak MiB |")
    print("|---|---|---|---|---|---|")
    for net, tr, er in rows:
        print("| %s | %.2f | %.2f | %.2f | %.0f | %.0f |" % (net, tr["seconds"], er["seconds"],
                                                          er["seconds"] / tr["seconds"], tr["peak_rss_MiB"],
                                                          er["peak_rss_MiB"]))


if __name__ == "__main__":
    main()
