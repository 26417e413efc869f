#!/usr/bin/env python3
"""Times a T5-XXL-width encoder (transformers T5EncoderModel: width 4096, 64
heads, ff 10240, gated GELU, 4 blocks, 32128 rows) on 256 tokens and the
full ViT-H/14 vision tower (CLIPVisionModelWithProjection: 1280 wide, 32
layers) on one 224x224 image in PyTorch, then the engine's bench_t5 binary on
the same networks, on the same thread count, one after the other in the same
run, each in its own process, and prints a table with the ratio and the peak
resident size (VmHWM) of each side. PyTorch runs in F32 with random weights;
the engine declares its matrices F16 unless --engine-f32 is given.

    .refenv/bin/python tools/bench/bench_torch_t5.py --bench build/bench_t5 --threads 4
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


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
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_t5 binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls per network (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine matrices in F32 instead of F16")
    ap.add_argument("--torch-child", choices=["t5", "vit_h"], help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = "0" if a.engine_f32 else "1"
    pairs = [("t5", "BM_T5XXL4Blocks/%s/iterations:1/real_time" % arg),
             ("vit_h", "BM_ClipVisionViTH/%s/iterations:1/real_time" % arg)]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine matrices %s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", rows[0][1]["torch"] if rows else "?",
                 " ".join(load_before), " ".join(load_after)), "network", rows)


if __name__ == "__main__":
    main()
