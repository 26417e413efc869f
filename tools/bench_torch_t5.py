#!/usr/bin/env python3
"""Times a T5-XXL-width encoder (transformers T5EncoderModel: width 4096, 64
heads, ff 10240, gated GELU, 4 blocks, 32128 rows) on 256 tokens and the
full ViT-H/14 vision tower (CLIPVisionModelWithProjection: 1280 wide, 32
layers) on one 224x224 image in PyTorch, then the engine's bench_t5 binary on
the same networks, on the same thread count, one after the other in the same
run, each in its own process, and prints a table with the ratio and the peak
resident size (VmHWM) of each side. PyTorch runs in F32 with random weights;
the engine declares its matrices F16 unless --engine-f32 is given.

    /work/refenv/bin/python tools/bench_torch_t5.py --bench build/bench_t5 --threads 4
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
    from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection, T5Config, T5EncoderModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if net == "t5":
            model = T5EncoderModel(T5Config(vocab_size=32128, d_model=4096, d_kv=64, d_ff=10240, num_layers=4,
                                            num_heads=64, feed_forward_proj="gated-gelu")).eval()
            ids = torch.tensor([[(i * 7919 + 13) % 32000 + 1 for i in range(256)]])
            call = lambda: model(input_ids=ids).last_hidden_state
        else:
            model = CLIPVisionModelWithProjection(CLIPVisionConfig(
                hidden_size=1280, intermediate_size=5120, num_attention_heads=16, num_hidden_layers=32,
                projection_dim=1024, image_size=224, patch_size=14, hidden_act="gelu")).eval()
            x = torch.rand(1, 3, 224, 224) * 2 - 1
            call = lambda: model(pixel_values=x).last_hidden_state
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - start)
        assert torch.isfinite(out).all()
    return {"seconds": min(times), "peak_rss_MiB": vm_hwm_mib(), "torch": torch.__version__}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_t5 binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--engine-f32", action="store_true")
    ap.add_argument("--torch-child", choices=["t5", "vit_h"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = "0" if a.engine_f32 else "1"
    rows = []
    for net, name in (("t5", "BM_T5XXL4Blocks/%s/iterations:1/real_time" % arg),
                      ("vit_h", "BM_ClipVisionViTH/%s/iterations:1/real_time" % arg)):
        env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--torch-child", net, "--threads",
                                str(a.threads), "--repeat", str(a.repeat)], env=env, check=True,
                               capture_output=True, text=True)
        tr = json.loads(child.stdout.strip().splitlines()[-1])
        er = engine_run(a.bench, name, a.threads)
        print("%-6s torch %7.2f s peak %6.0f MiB | engine %7.2f s peak %6.0f MiB" %
              (net, tr["seconds"], tr["peak_rss_MiB"], er["seconds"], er["peak_rss_MiB"]), flush=True)
        rows.append((net, tr, er))
    print("| network | PyTorch s | engine s | engine/PyTorch | PyTorch peak MiB | engine peak MiB |")
    print("|---|---|---|---|---|---|")
    for net, tr, er in rows:
        print("| %s | %.2f | %.2f | %.2f | %.0f | %.0f |" % (net, tr["seconds"], er["seconds"],
                                                          er["seconds"] / tr["seconds"], tr["peak_rss_MiB"],
                                                          er["peak_rss_MiB"]))


if __name__ == "__main__":
    main()
