#!/usr/bin/env python3
"""Times the Flux transformer at its published width (3072, 24 heads of 128,
guidance embedder) cut to 2 double-stream and 4 single-stream blocks, on 4096
image tokens (a 128 x 128 latent) and 512 text tokens, in PyTorch (diffusers
FluxTransformer2DModel), then the engine's bench_flux binary on the same
network, on the same thread count, one after the other in the same run, and
prints a table with the ratio and the peak resident size of each side.

    .refenv/bin/python tools/bench/bench_torch_flux.py --bench build/bench_flux --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, quick_side, torch_timing  # noqa: E402


def build_network():
    """The PyTorch network and its inputs (seed 0, F32): (model, inputs,
    forward) with forward(*inputs) the output tensor. tools/bench/bench_peers.py
    exports the same module with the same weights."""
    import torch
    from diffusers import FluxTransformer2DModel

    torch.manual_seed(0)
    model = FluxTransformer2DModel(patch_size=1, in_channels=64, num_layers=2, num_single_layers=4,
                                   attention_head_dim=128, num_attention_heads=24, joint_attention_dim=4096,
                                   pooled_projection_dim=768, guidance_embeds=True,
                                   axes_dims_rope=(16, 56, 56)).eval()
    h = w = quick_side(64)
    x = torch.randn(1, h * w, 64)
    ctx = torch.randn(1, 512, 4096)
    y = torch.randn(1, 768)
    img_ids = torch.zeros(h, w, 3)
    img_ids[..., 1] = torch.arange(h)[:, None]
    img_ids[..., 2] = torch.arange(w)[None, :]
    img_ids = img_ids.reshape(h * w, 3)
    txt_ids = torch.zeros(512, 3)
    t = torch.full((1,), 1.0)
    g = torch.full((1,), 3.5)

    def forward(x, ctx, y, t, img_ids, txt_ids, g):
        return model(hidden_states=x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t, img_ids=img_ids,
                     txt_ids=txt_ids, guidance=g).sample

    return model, (x, ctx, y, t, img_ids, txt_ids, g), forward


def torch_run(threads, repeat):
    import torch

    torch.set_num_threads(threads)
    with torch.inference_mode():
        model, inputs, forward = build_network()
        return torch_timing(model, lambda: forward(*inputs), repeat)


def main():
    one_network_main(__file__, "bench_flux", "flux", "BM_FluxCut/%s/iterations:1/real_time", torch_run)


if __name__ == "__main__":
    main()
