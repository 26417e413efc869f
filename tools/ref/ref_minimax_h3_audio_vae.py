#!/usr/bin/env python3
"""Reference outputs of MiniMax H3's audio autoencoder for the engine's tests.

Builds diffusers' AutoencoderKLMiniMaxH3Audio at narrow widths (encoder 2,
trunk 512 with 8 heads of 64, BigVGAN 128; the latent keeps 32 channels and
the 800-sample frame) and fills every weight with the shared fixture values
of its checkpoint name. Weight-normed convolutions get weight_v = the values
and weight_g = their norm, so the effective weight is the plain weight the
engine reads (tools/test_model/audio_vae.cpp writes the same set). The key
bias stays the zero buffer of the class. The latent statistics, kept in the
diffusers config, are applied here as MiniMax H3's pipeline does.

Writes to tests/fixtures/minimax_h3_audio_vae/:
  tensors.txt  checkpoint name and PyTorch shape of every weight
  encode.bin   normalised latent of the stereo fixture waveform
               "minimax_audio_wave" (1600 samples): PyTorch order (1, 32, 2, 2)
  decode.bin   waveform of the fixture latent "minimax_audio_latent"
               (3 frames, PyTorch order (1, 32, 2, 3)): (2, 2400)

    .refenv/bin/python tools/ref/ref_minimax_h3_audio_vae.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from diffusers import AutoencoderKLMiniMaxH3Audio  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "minimax_h3_audio_vae")
SIZES = dict(encoder_dim=2, latent_dim=512, num_attention_heads=8, decoder_dim=128)
SAMPLES = 1600
FRAMES = 3


def values(name, shape):
    v = fixture_tensor(name, shape)
    if name == "latents_std":
        v = v + np.float32(1.0)
    return torch.from_numpy(np.ascontiguousarray(v))


def build():
    """The autoencoder with the fixture weights, the checkpoint listing and
    the latent statistics (1, 32, 1) each."""
    torch.set_grad_enabled(False)
    ae = AutoencoderKLMiniMaxH3Audio(**SIZES).eval()
    state = ae.state_dict()
    listing = []
    for name, t in state.items():
        if name.endswith("zero_k_bias") or name.endswith(".weight_g"):
            continue
        ck = name[: -len("_v")] if name.endswith(".weight_v") else name
        v = values(ck, t.shape)
        listing.append((ck, tuple(t.shape)))
        t.copy_(v)
        if name.endswith(".weight_v"):
            g = state[ck[: -len("weight")] + "weight_g"]
            g.copy_(v.flatten(1).norm(dim=1).reshape(g.shape))
    ae.load_state_dict(state)
    for stat in ("latents_mean", "latents_std"):
        listing.append((stat, (32,)))
    mean = values("latents_mean", (32,)).reshape(1, 32, 1)
    std = values("latents_std", (32,)).reshape(1, 32, 1)
    return ae, listing, mean, std


def main():
    ae, listing, mean, std = build()

    wave = torch.from_numpy(uniform_pm1("minimax_audio_wave", 2 * SAMPLES).reshape(2, 1, SAMPLES))
    m = ae.encode(wave).latent_dist.mode()  # (2, 32, F)
    z = ((m - mean) / std).permute(1, 0, 2).unsqueeze(0)  # (1, 32, 2, F)

    lat = torch.from_numpy(uniform_pm1("minimax_audio_latent", 32 * 2 * FRAMES).reshape(32, 2, FRAMES))
    lat = lat.permute(1, 0, 2) * std + mean  # (2, 32, F)
    out = ae.decode(lat).sample  # (2, 1, F * 800)

    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "tensors.txt"), "w") as f:
        f.write("# checkpoint name, PyTorch shape\n")
        for name, shape in listing:
            f.write(name + " " + ",".join(str(s) for s in shape) + "\n")
    z.numpy().astype(np.float32).tofile(os.path.join(OUT, "encode.bin"))
    out.reshape(2, -1).numpy().astype(np.float32).tofile(os.path.join(OUT, "decode.bin"))
    print("encode", tuple(z.shape), float(z.abs().max()), "decode", tuple(out.shape), float(out.abs().max()))


if __name__ == "__main__":
    main()
