#!/usr/bin/env python3
"""Reference output of a small video UNet ("SVD" layout) for the engine's
tests.

Builds a diffusers UNetSpatioTemporalConditionModel at model_channels 64
(multipliers 1, 2, 4, 4; 64-channel heads; context 1024; vector condition
768), fills every weight with the shared fixture values under the original
checkpoint names (convolution kernels rounded through float16, as the
engine holds them), and writes the prediction for 1 and 4 frames to
tests/fixtures/svd/.

The vector condition enters the engine already embedded, so the reference's
own embedding of the added time ids is bypassed: the 768 values go straight
to add_embedding.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from diffusers import UNetSpatioTemporalConditionModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "svd")
PREFIX = "model.diffusion_model."
W, H = 8, 8
TIMESTEP = 0.7

RESNET = {"norm1": "in_layers.0", "conv1": "in_layers.2", "time_emb_proj": "emb_layers.1", "norm2": "out_layers.0",
          "conv2": "out_layers.3", "conv_shortcut": "skip_connection"}


def resnet_name(rest):
    """A SpatioTemporalResBlock's parameter below its block."""
    if rest[0] == "spatial_res_block":
        return ".".join([RESNET[rest[1]]] + rest[2:])
    if rest[0] == "temporal_res_block":
        return "time_stack." + ".".join([RESNET[rest[1]]] + rest[2:])
    return ".".join(rest)  # time_mixer.mix_factor


def attention_name(rest):
    """A TransformerSpatioTemporalModel's parameter below its block."""
    if rest[0] == "temporal_transformer_blocks":
        return "time_stack." + ".".join(rest[1:])
    if rest[0] == "time_pos_embed":
        return {"linear_1": "time_pos_embed.0", "linear_2": "time_pos_embed.2"}[rest[1]] + "." + rest[2]
    return ".".join(rest)


def engine_name(name, up_has_attn):
    p = name.split(".")
    if p[0] == "time_embedding":
        return PREFIX + {"linear_1": "time_embed.0", "linear_2": "time_embed.2"}[p[1]] + "." + p[2]
    if p[0] == "add_embedding":
        return PREFIX + {"linear_1": "label_emb.0.0", "linear_2": "label_emb.0.2"}[p[1]] + "." + p[2]
    if p[0] == "conv_in":
        return PREFIX + "input_blocks.0.0." + p[1]
    if p[0] == "conv_norm_out":
        return PREFIX + "out.0." + p[1]
    if p[0] == "conv_out":
        return PREFIX + "out.2." + p[1]
    if p[0] == "down_blocks":
        i = int(p[1])
        if p[2] == "resnets":
            return PREFIX + f"input_blocks.{3 * i + int(p[3]) + 1}.0." + resnet_name(p[4:])
        if p[2] == "attentions":
            return PREFIX + f"input_blocks.{3 * i + int(p[3]) + 1}.1." + attention_name(p[4:])
        if p[2] == "downsamplers":
            return PREFIX + f"input_blocks.{3 * (i + 1)}.0.op." + p[-1]
    if p[0] == "mid_block":
        if p[1] == "resnets":
            return PREFIX + f"middle_block.{2 * int(p[2])}." + resnet_name(p[3:])
        return PREFIX + "middle_block.1." + attention_name(p[3:])
    if p[0] == "up_blocks":
        i = int(p[1])
        if p[2] == "resnets":
            return PREFIX + f"output_blocks.{3 * i + int(p[3])}.0." + resnet_name(p[4:])
        if p[2] == "attentions":
            return PREFIX + f"output_blocks.{3 * i + int(p[3])}.1." + attention_name(p[4:])
        if p[2] == "upsamplers":
            u = 2 if up_has_attn[i] else 1
            return PREFIX + f"output_blocks.{3 * i + 2}.{u}.conv." + p[-1]
    raise KeyError(name)


def kernel_as_held(v):
    return v.astype(np.float16).astype(np.float32) if v.ndim >= 4 else v


def main():
    os.makedirs(OUT, exist_ok=True)
    unet = UNetSpatioTemporalConditionModel(
        sample_size=8, in_channels=8, out_channels=4,
        down_block_types=("CrossAttnDownBlockSpatioTemporal",) * 3 + ("DownBlockSpatioTemporal",),
        up_block_types=("UpBlockSpatioTemporal",) + ("CrossAttnUpBlockSpatioTemporal",) * 3,
        block_out_channels=(64, 128, 256, 256), addition_time_embed_dim=256,
        projection_class_embeddings_input_dim=768, layers_per_block=2, cross_attention_dim=1024,
        transformer_layers_per_block=1, num_attention_heads=(1, 2, 4, 4), num_frames=4).eval()
    unet.add_time_proj = torch.nn.Identity()
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    names = []
    with torch.no_grad():
        for name, p in unet.named_parameters():
            en = engine_name(name, up_has_attn)
            p.copy_(torch.from_numpy(kernel_as_held(fixture_tensor(en, tuple(p.shape)))))
            names.append((en, tuple(p.shape)))
    assert len(set(n for n, _ in names)) == len(names)
    ctx = torch.from_numpy(uniform_pm1("input.svd.context", 7 * 1024).reshape(1, 7, 1024))
    y = torch.from_numpy(uniform_pm1("input.svd.y", 768).reshape(1, 768))
    for frames in (1, 4):
        x = torch.from_numpy(uniform_pm1("input.svd.x", frames * 8 * H * W).reshape(1, frames, 8, H, W))
        with torch.no_grad():
            out = unet(x, torch.tensor([TIMESTEP * 1000]), encoder_hidden_states=ctx, added_time_ids=y).sample
        out.numpy().astype("<f4").tofile(os.path.join(OUT, f"eps_{frames}_frames.bin"))
        print("frames", frames, tuple(out.shape), float(out.abs().max()))
    with open(os.path.join(OUT, "tensors.txt"), "w") as f:
        f.write(f"# name and PyTorch shape of every weight; torch {torch.__version__}\n")
        for en, shape in sorted(names):
            f.write(en + " " + ",".join(str(s) for s in shape) + "\n")
    print(len(names), "tensors")


if __name__ == "__main__":
    main()
