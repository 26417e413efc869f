#!/usr/bin/env python3
"""The output error that BF16 arithmetic adds to the networks of bench_all's
peer rows (SD 1.5 UNet, KL decoder, Flux cut), engine and PyTorch side by
side, as relative L2 distances from each side's own F32 output:

  engine      the bench binary's case with BF16 weights (linears, convolution
              kernels and attention on the BF16 dot where the CPU has it)
              against the same case with F32 weights: the same random weights
              (the BF16 case holds them rounded) and the same inputs;
  PyTorch     the module of bench_torch_<net>.py under
              torch.autocast("cpu", dtype=torch.bfloat16) against its F32
              output (its own seeded weights and inputs).

The two sides' weights differ (each its own random initialisation of the
same architecture at the usual 1/sqrt(fan-in) scale), so the figures compare
what BF16 costs each, not one output with the other. OpenVINO's default
(bf16) error against PyTorch F32 is printed by bench_peers.py.

    .refenv/bin/python tools/bench/bench_bf16_error.py --build build --threads 4

QD_BENCH_QUICK=1 cuts the inputs to a quarter as bench_all --quick does.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
from bench_common import engine_run  # noqa: E402

# net -> (bench binary, case pattern, F32 argument, BF16 argument)
ENGINE = {
    "unet": ("bench_sd", "BM_UNetSD15/%d/0/3/iterations:1/real_time", 0, 2),
    "vae": ("bench_sd", "BM_KLDecodeSD/%d/0/3/iterations:1/real_time", 0, 2),
    "flux": ("bench_flux", "BM_FluxCut/%d/0/iterations:1/real_time", 0, 6),
}


def rel_l2(a, b):
    import numpy as np

    a = a.astype(np.float64).ravel()
    b = b.astype(np.float64).ravel()
    return float(np.linalg.norm(a - b) / np.linalg.norm(b))


def engine_error(build, net, threads):
    import numpy as np

    binary, case, f32, bf16 = ENGINE[net]
    outs = []
    with tempfile.TemporaryDirectory(prefix="qd_bf16_err_") as d:
        for arg in (f32, bf16):
            path = os.path.join(d, "%d.f32" % arg)
            engine_run(os.path.join(build, binary), case % arg, threads, env_extra={"QD_BENCH_OUTPUT": path})
            outs.append(np.fromfile(path, dtype=np.float32))
    if outs[0].size == 0 or outs[0].size != outs[1].size:
        raise SystemExit("engine %s: outputs of %d and %d values" % (net, outs[0].size, outs[1].size))
    return rel_l2(outs[1], outs[0])


def torch_child(net, threads):
    import torch

    torch.set_num_threads(threads)
    if net == "flux":
        import bench_torch_flux

        model, inputs, forward = bench_torch_flux.build_network()
    else:
        import bench_torch_sd

        model, inputs, forward = bench_torch_sd.build_network(net)
    with torch.inference_mode():
        ref = forward(*inputs).float().numpy()
        with torch.autocast("cpu", dtype=torch.bfloat16):
            low = forward(*inputs).float().numpy()
    print(json.dumps({"rel_l2": rel_l2(low, ref)}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(TOOLS)), "build"))
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--only", default="unet,vae,flux", help="comma-separated: unet, vae, flux")
    ap.add_argument("--no-torch", action="store_true", help="the engine side only")
    ap.add_argument("--torch-child", choices=sorted(ENGINE), help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        torch_child(a.torch_child, a.threads)
        return
    nets = [n for n in a.only.split(",") if n]
    for n in nets:
        if n not in ENGINE:
            ap.error("unknown network %s" % n)
    rows = []
    for n in nets:
        e = engine_error(a.build, n, a.threads)
        t = None
        if not a.no_torch:
            # PyTorch in a process of its own: its memory is gone before the
            # next engine run.
            proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--torch-child", n, "--threads",
                                   str(a.threads)], capture_output=True, text=True, check=True,
                                  env=dict(os.environ, OMP_NUM_THREADS=str(a.threads)))
            t = json.loads(proc.stdout.strip().splitlines()[-1])["rel_l2"]
        print("%-5s engine BF16 %.2e%s" % (n, e, "" if t is None else ", PyTorch bf16 autocast %.2e" % t),
              flush=True)
        rows.append((n, e, t))
    print()
    print("| network | engine BF16 weights, rel. L2 to its F32 | PyTorch bf16 autocast, rel. L2 to its F32 |")
    print("|---|---|---|")
    for n, e, t in rows:
        print("| %s | %.2e | %s |" % (n, e, "-" if t is None else "%.2e" % t))


if __name__ == "__main__":
    main()
