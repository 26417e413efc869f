#!/usr/bin/env python3
"""Times the Qwen 2.5-VL vision tower at its published size (32 blocks,
width 1280, 16 heads, MLP 3420, merged width 3584) on one 448 x 448 image
(1024 patches) in transformers (Qwen2_5_VisionTransformerPretrainedModel,
F32, sdpa attention), then the engine's bench_llm_vision binary on the same
network, on the same thread count, one after the other in the same run, and
prints a table with the ratio and the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_llm_vision.py --bench build/bench_llm_vision --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def torch_run(threads, repeat):
    import torch
    from transformers.models.qwen2_5_vl.configuration_qwen2_5_vl import Qwen2_5_VLVisionConfig
    from transformers.models.qwen2_5_vl.modeling_qwen2_5_vl import Qwen2_5_VisionTransformerPretrainedModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    cfg = Qwen2_5_VLVisionConfig(depth=32, hidden_size=1280, intermediate_size=3420, num_heads=16,
                                 out_hidden_size=3584, patch_size=14, window_size=112,
                                 fullatt_block_indexes=[7, 15, 23, 31])
    cfg._attn_implementation = "sdpa"
    with torch.inference_mode():
        model = Qwen2_5_VisionTransformerPretrainedModel(cfg).eval()
        rows = torch.randn(32 * 32, 3 * 2 * 14 * 14)
        grid = torch.tensor([[1, 32, 32]])
        call = lambda: model(rows, grid_thw=grid).pooler_output
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_llm_vision", "qwen25vl", "BM_Qwen25VLVision448/%s/iterations:1/real_time",
                     torch_run)


if __name__ == "__main__":
    main()
