#!/usr/bin/env python3
"""Reference outputs of the LTX audio autoencoder for the engine's tests.

Builds diffusers' AutoencoderKLLTX2Audio (decoder only is used) with a
LTX2Vocoder (without bandwidth extension) or a LTX2VocoderWithBWE at small
widths: decoder base 8 with multipliers 1, 2, 4 (32 wide at the top), the
vocoder 64 wide over the six published stages, the extension generator 32
wide over its five. Both vocoders use anti-aliased SnakeBeta AMP blocks, an
output convolution without bias and a clamped main output, as the engine
builds them. Every weight holds the shared fixture values of its name in the
checkpoint layout (tools/test_model/audio_vae.cpp writes the same set).

Writes to tests/fixtures/ltx_audio_vae/:
  base/tensors.txt, bwe/tensors.txt  checkpoint name and PyTorch shape of
               every weight, without and with bandwidth extension
  <case>.bin   waveform (1, 2, samples) of each case
The latent is the fixture stream "ltx_audio_latent" in PyTorch order
(1, 8, T, 16), un-normalised with the statistics the way LTX2Pipeline does.

    .refenv/bin/python tools/ref/ref_ltx_audio_vae.py
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from diffusers import AutoencoderKLLTX2Audio  # noqa: E402
from diffusers.pipelines.ltx2.vocoder import LTX2Vocoder, LTX2VocoderWithBWE  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ltx_audio_vae")

VOCODER = dict(in_channels=128, hidden_channels=64, out_channels=2, upsample_kernel_sizes=[11, 4, 4, 4, 4, 4],
               upsample_factors=[5, 2, 2, 2, 2, 2], resnet_kernel_sizes=[3, 7, 11],
               resnet_dilations=[[1, 3, 5], [1, 3, 5], [1, 3, 5]], act_fn="snakebeta", antialias=True,
               antialias_ratio=2, antialias_kernel_size=12, final_act_fn="clamp", final_bias=False)
BWE = dict(bwe_in_channels=128, bwe_hidden_channels=32, bwe_out_channels=2, bwe_upsample_kernel_sizes=[12, 11, 4, 4, 4],
           bwe_upsample_factors=[6, 5, 2, 2, 2], bwe_resnet_kernel_sizes=[3, 7, 11],
           bwe_resnet_dilations=[[1, 3, 5], [1, 3, 5], [1, 3, 5]], bwe_act_fn="snakebeta", bwe_antialias=True,
           bwe_final_act_fn=None, bwe_final_bias=False, filter_length=512, hop_length=80, window_length=512,
           num_mel_channels=64, input_sampling_rate=16000, output_sampling_rate=48000)

CASES = {
    # name: (latent frames, bandwidth extension)
    "t3": (3, False),
    "t1": (1, False),
    "bwe_t2": (2, True),
}

GENERATOR_NAMES = [("conv_in.", "conv_pre."), ("upsamplers.", "ups."), ("resnets.", "resblocks."),
                   ("act_out.", "act_post."), ("conv_out.", "conv_post.")]


def generator_name(name):
    for a, b in GENERATOR_NAMES:
        if name.startswith(a):
            name = b + name[len(a):]
            break
    return name.replace("downsample.filter", "downsample.lowpass.filter")


def vocoder_checkpoint_name(name, bwe):
    """Checkpoint name of a diffusers vocoder weight or buffer."""
    if not bwe:
        return "vocoder.vocoder." + generator_name(name)
    if name.startswith("mel_stft."):
        return "vocoder." + name
    head, _, rest = name.partition(".")
    return "vocoder." + head + "." + generator_name(rest)


def values(name, shape):
    v = fixture_tensor(name, shape)
    if name.endswith("std-of-means"):
        v = v + np.float32(1.0)
    if name.endswith("mel_basis"):
        v = v + np.float32(0.07)
    return torch.from_numpy(np.ascontiguousarray(v))


def fill(module, to_checkpoint, listing):
    state = module.state_dict()
    for name, t in state.items():
        ck = to_checkpoint(name)
        if ck is None:
            continue
        listing.append((ck, tuple(t.shape)))
        t.copy_(values(ck, t.shape))
    module.load_state_dict(state)


def main():
    torch.set_grad_enabled(False)
    for case, (frames, bwe) in CASES.items():
        ae = AutoencoderKLLTX2Audio(base_channels=8, output_channels=2, ch_mult=(1, 2, 4), num_res_blocks=2,
                                    latent_channels=8, norm_type="pixel", causality_axis="height", mel_bins=64)
        voc = LTX2VocoderWithBWE(**VOCODER, **BWE) if bwe else LTX2Vocoder(**VOCODER)
        listing = []
        fill(ae, lambda n: "audio_vae." + n if n.startswith("decoder.") else None, listing)
        stats = 8 * 16
        for stat in ("mean-of-means", "std-of-means"):
            listing.append(("audio_vae.per_channel_statistics." + stat, (stats,)))
        # The resampler's filter is computed by both sides, not stored.
        fill(voc, lambda n: None if n.startswith("resampler.") else vocoder_checkpoint_name(n, bwe), listing)
        ae.eval()
        voc.eval()
        mean = values("audio_vae.per_channel_statistics.mean-of-means", (stats,))
        std = values("audio_vae.per_channel_statistics.std-of-means", (stats,))

        z = torch.from_numpy(uniform_pm1("ltx_audio_latent", 8 * frames * 16).reshape(1, 8, frames, 16))
        packed = z.permute(0, 2, 1, 3).reshape(1, frames, 8 * 16)
        packed = packed * std + mean
        z = packed.reshape(1, frames, 8, 16).permute(0, 2, 1, 3)
        mel = ae.decode(z).sample
        wave = voc(mel)

        out = os.path.join(OUT, "bwe" if bwe else "base")
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "tensors.txt"), "w") as f:
            f.write("# checkpoint name, PyTorch shape\n")
            for name, shape in listing:
                f.write(name + " " + ",".join(str(s) for s in shape) + "\n")
        wave.numpy().astype(np.float32).tofile(os.path.join(OUT, case + ".bin"))
        print(case, tuple(mel.shape), tuple(wave.shape), "max", float(wave.abs().max()),
              "clamped", float((wave.abs() >= 1.0).float().mean()))


if __name__ == "__main__":
    main()
