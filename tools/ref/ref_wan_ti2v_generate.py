#!/usr/bin/env python3
"""Reference runs of diffusers' Wan 2.2 TI2V pipelines (expand_timesteps) on
the tiny 48-channel WAN set of tests/wan/test_wan_video.cpp: text-to-video
(WanPipeline) and from a start image (WanImageToVideoPipeline, whose first
latent frame is the encoded image, kept out of denoising by a zero timestep
and restored before decoding).

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * text encoder, tokenizer and scheduler: those of tools/ref/ref_wan_generate.py
    (the engine's noise and sigmas);
  * transformer: WanTransformer3DModel of tools/ref/ref_wan.py with 48 input and
    output channels, 2 blocks;
  * autoencoder: AutoencoderKLWan in the Wan 2.2 layout at the narrow widths
    of the "wan22" list of tools/ref/ref_wan_vae.py (base and decoder width 8,
    48 latent channels, 2x2 patches), float32, with the published 48-channel
    latent statistics.

The request is 32 x 32 pixels (2 x 2 latent cells at the autoencoder's
factor 16), 5 frames (2 latent frames). The start image is
x[y, x, c] = (37 x + 11 y + 80 c) mod 256 (uint8 RGB, 32 x 32), as the C++
test draws it.

Writes tests/fixtures/wan/generate_<case>.bin (frames [F, H, W, 3]) and
generate_<case>_latent.bin: the latent handed to the autoencoder (after the
image frame is restored), in the layout of tools/ref/ref_wan_generate.py.
"""
import os
import sys

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import ref_wan  # noqa: E402
import ref_wan_generate as t2v  # noqa: E402
import ref_wan_vae  # noqa: E402

from diffusers import WanImageToVideoPipeline, WanPipeline  # noqa: E402
from transformers import T5TokenizerFast  # noqa: E402

SIZE = 32

# The published latent statistics of the Wan 2.2 autoencoder.
MEAN48 = [-0.2289, -0.0052, -0.1323, -0.2339, -0.2799, 0.0174, 0.1838, 0.1557, -0.1382, 0.0542, 0.2813, 0.0891,
          0.1570, -0.0098, 0.0375, -0.1825, -0.2246, -0.1207, -0.0698, 0.5109, 0.2665, -0.2108, -0.2158, 0.2502,
          -0.2055, -0.0322, 0.1109, 0.1567, -0.0729, 0.0899, -0.2799, -0.1230, -0.0313, -0.1649, 0.0117, 0.0723,
          -0.2839, -0.2083, -0.0520, 0.3748, 0.0152, 0.1957, 0.1433, -0.2944, 0.3573, -0.0548, -0.1681, -0.0667]
STD48 = [0.4765, 1.0364, 0.4514, 1.1677, 0.5313, 0.4990, 0.4818, 0.5013, 0.8158, 1.0344, 0.5894, 1.0901,
         0.6885, 0.6165, 0.8454, 0.4978, 0.5759, 0.3523, 0.7135, 0.6804, 0.5833, 1.4146, 0.8986, 0.5659,
         0.7069, 0.5338, 0.4889, 0.4917, 0.4069, 0.4999, 0.6866, 0.4093, 0.5709, 0.6065, 0.6415, 0.4944,
         0.5726, 1.2042, 0.5458, 1.6887, 0.3971, 1.0600, 0.3943, 0.5537, 0.5444, 0.4089, 0.7468, 0.7744]


def start_image():
    y, x, c = np.meshgrid(np.arange(SIZE), np.arange(SIZE), np.arange(3), indexing="ij")
    return Image.fromarray(((37 * x + 11 * y + 80 * c) % 256).astype(np.uint8), "RGB")


def autoencoder():
    cls, kw, *_ = ref_wan_vae.CONFIGS["wan22"]
    vae = cls(**kw, latents_mean=MEAN48, latents_std=STD48).eval()
    ref_wan_vae.fill(vae, kw)
    return vae


class DecodedLatent:
    """Keeps the latent the pipeline decodes, in the diffusion space."""

    def __init__(self, vae):
        self.latent = None
        self.mean = torch.tensor(MEAN48).view(1, 48, 1, 1, 1)
        self.std = torch.tensor(STD48).view(1, 48, 1, 1, 1)
        original = vae.decode

        def decode(z, *args, **kwargs):
            self.latent = (z - self.mean) / self.std
            return original(z, *args, **kwargs)

        vae.decode = decode


def run(with_image, prepare=None):
    """One case; prepare (when given) is handed the pipeline before the run."""
    torch.manual_seed(t2v.SEED)
    noise = torch.randn(48 * 2 * 2 * 2).reshape(1, 48, 2, 2, 2)
    vae = autoencoder()
    decoded = DecodedLatent(vae)
    parts = dict(tokenizer=T5TokenizerFast(tokenizer_file=t2v.VOCAB), text_encoder=t2v.text_encoder(), vae=vae,
                 scheduler=t2v.scheduler(), transformer=ref_wan.build(in_dim=48, out_dim=48), expand_timesteps=True)
    kwargs = dict(prompt=t2v.PROMPT, height=SIZE, width=SIZE, num_frames=t2v.FRAMES,
                  num_inference_steps=len(t2v.SIGMAS) - 1, guidance_scale=1.0, latents=noise, output_type="np")
    if with_image:
        pipe = WanImageToVideoPipeline(image_processor=None, image_encoder=None, **parts)
        kwargs["image"] = start_image()
    else:
        pipe = WanPipeline(**parts)
    if prepare is not None:
        prepare(pipe)
    with torch.no_grad():
        frames = pipe(**kwargs).frames[0]
    return np.asarray(frames, dtype=np.float32), decoded.latent


def main():
    for name, with_image in (("ti2v_t2v", False), ("ti2v_i2v", True)):
        t2v.save(name, *run(with_image))


if __name__ == "__main__":
    main()
