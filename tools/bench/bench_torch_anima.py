#!/usr/bin/env python3
"""Times the Anima transformer at its published size (2048 wide, 16 heads of
128, 28 blocks, rotary scale (1, 4, 4), padding-mask channel) with its LLM
adapter (width 1024, 6 blocks, 16 heads) on a 64 x 64 latent (1024 image
tokens) with 512 T5 ids over 512 language-model states in PyTorch (diffusers
AnimaTextConditioner, then CosmosTransformer3DModel), then the engine's
bench_anima binary on the same network, on the same thread count, one after
the other in the same run, and prints a table with the ratio and the peak
resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_anima.py --bench build/bench_anima --threads 4

QD_BENCH_ANIMA_BLOCKS (1 to 28, default 28) cuts the block count of both
sides alike, for machines that cannot hold the full depth twice.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402


def blocks():
    n = int(os.environ.get("QD_BENCH_ANIMA_BLOCKS", "28") or 28)
    return n if 1 <= n <= 28 else 28


def torch_run(threads, repeat):
    import torch
    from diffusers import CosmosTransformer3DModel
    from diffusers.models.condition_embedders.condition_embedder_anima import AnimaTextConditioner

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        model = CosmosTransformer3DModel(in_channels=16, out_channels=16, num_attention_heads=16,
                                         attention_head_dim=128, num_layers=blocks(), text_embed_dim=1024,
                                         rope_scale=(1.0, 4.0, 4.0), concat_padding_mask=True,
                                         extra_pos_embed_type=None).eval()
        adapter = AnimaTextConditioner().eval()
        x = torch.randn(1, 16, 1, 64, 64)
        states = torch.randn(1, 512, 1024)
        ids = torch.tensor([[(i * 7919 + 13) % 32128 for i in range(512)]])
        t = torch.full((1,), 0.5)
        mask = torch.zeros(1, 1, 64, 64)

        class Both(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.model, self.adapter = model, adapter

        call = lambda: model(x, t, adapter(states, ids), padding_mask=mask, return_dict=False)[0]
        return torch_timing(Both(), call, repeat)


def main():
    one_network_main(__file__, "bench_anima", "anima", "BM_Anima/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
