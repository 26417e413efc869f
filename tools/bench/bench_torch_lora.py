#!/usr/bin/env python3
"""Times a rank-32 LoRA on every attention projection (to_q, to_k, to_v,
to_out.0) and every convolution of the SD 1.5-size UNet in diffusers + peft,
then the engine's bench_lora binary on the same thread count, in the same
run, and prints the ratios.

PyTorch side (F32, default random initialisation, LoRA factors random):
  merge      peft's merge of every LoRA layer into its base weight (fused);
  eval none  one UNet evaluation (64x64 latent, batch 2, 77x768 context)
             with the adapters disabled;
  eval lora  the same with the adapters active and unfused (peft adds the
             low-rank path to each layer's output);
  eval fused the same after the merge.
Engine side: bench_lora (F16 weights and factors; merge timed without
reading the file).

    .refenv/bin/python tools/bench/bench_torch_lora.py --bench build/bench_lora --threads 4
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import record_row  # noqa: E402

RANK = 32


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1000.0


def torch_side(threads):
    import torch
    from diffusers import UNet2DConditionModel
    from peft import LoraConfig
    from peft.tuners.tuners_utils import BaseTunerLayer

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    unet = UNet2DConditionModel(sample_size=64, cross_attention_dim=768).eval()
    targets = [n for n, m in unet.named_modules()
               if isinstance(m, torch.nn.Conv2d) or n.endswith((".to_q", ".to_k", ".to_v", ".to_out.0"))]
    unet.add_adapter(LoraConfig(r=RANK, lora_alpha=RANK, target_modules=targets, init_lora_weights=False))
    layers = [m for m in unet.modules() if isinstance(m, BaseTunerLayer)]
    x = torch.rand(2, 4, 64, 64) * 2 - 1
    ctx = torch.rand(2, 77, 768) * 2 - 1
    t = torch.tensor([999, 999])
    out = {"pairs": len(layers)}
    with torch.inference_mode():
        def run():
            unet(x, t, encoder_hidden_states=ctx)
        unet.disable_adapters()
        out["eval_none_ms"] = timed(run)
        unet.enable_adapters()
        out["eval_lora_ms"] = timed(run)

        def merge():
            for m in layers:
                m.merge()
        out["merge_ms"] = timed(merge)
        out["eval_fused_ms"] = timed(run)
    return out


def engine_side(bench, threads):
    env = dict(os.environ, QD_BENCH_THREADS=str(threads))
    # The engine writes progress lines on its standard output: the results
    # go to a file of their own.
    out = os.path.join(tempfile.mkdtemp(), "bench_lora.json")
    subprocess.run([bench, "--benchmark_out=" + out, "--benchmark_out_format=json"], env=env, check=True,
                   capture_output=True, text=True)
    with open(out) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        if "error_message" in b:
            raise SystemExit(f"{b['name']}: {b['error_message']}")
        times[b["name"].split("/iterations")[0]] = b["real_time"]
    return {"merge_ms": times["BM_LoraMergeSD15"], "eval_none_ms": times["BM_UNetSD15WithLora/0"],
            "eval_lora_ms": times["BM_UNetSD15WithLora/1"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default="build/bench_lora")
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()
    py = torch_side(args.threads)
    print("torch:", json.dumps(py), flush=True)
    eng = engine_side(args.bench, args.threads)
    print(f"threads {args.threads}, LoRA pairs: torch {py['pairs']}")
    print(f"{'':24}{'engine ms':>12}{'torch ms':>12}{'engine/torch':>14}")
    rows = [("merge", eng["merge_ms"], py["merge_ms"]),
            ("eval without LoRA", eng["eval_none_ms"], py["eval_none_ms"]),
            ("eval LoRA at run time", eng["eval_lora_ms"], py["eval_lora_ms"]),
            ("eval fused (torch)", None, py["eval_fused_ms"])]
    for name, e, p in rows:
        if e is not None:
            record_row(name, {"seconds": p / 1000.0}, {"seconds": e / 1000.0})
        e_txt = f"{e:12.0f}" if e is not None else f"{'-':>12}"
        r_txt = f"{e / p:14.2f}" if e is not None else f"{'-':>14}"
        print(f"{name:24}{e_txt}{p:12.0f}{r_txt}")
    print(f"run-time LoRA overhead: engine {eng['eval_lora_ms'] / eng['eval_none_ms']:.2f}x, "
          f"torch unfused {py['eval_lora_ms'] / py['eval_none_ms']:.2f}x")


if __name__ == "__main__":
    main()
