#!/usr/bin/env python3
"""Reference run of diffusers' WanVACEPipeline on the tiny WAN VACE set of
tests/wan/test_wan_video.cpp: a reference image and three control frames
over a 9-frame request.

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * text encoder, tokenizer, autoencoder and scheduler: those of
    tools/ref/ref_wan_generate.py (the engine's noise and sigmas);
  * transformer: WanVACETransformer3DModel of tools/ref/ref_wan.py (2 blocks,
    1 VACE block after block 0), conditioning scale 1.

Inputs, as the C++ test builds them (uint8 RGB, 16 x 16): the reference
image x[y, x, c] = (37 x + 11 y + 80 c) mod 256 (the start image of the
image-to-video runs); control frames 0 and 1 that pattern and its inverse,
frame 2 all 90; frames 3 to 8 mid grey (0.5, which the engine fills for
frames without control). The mask is left out: every pixel is regenerated.
The video is handed over as a float tensor in [0, 1] so that the grey is
exactly 0.5.

The latent holds one reference frame before the 3 frames of the video; the
pipeline drops it before decoding. Writes tests/fixtures/wan/generate_vace.bin
(the 9 frames) and generate_vace_latent.bin (the final latent without the
reference frame) as tools/ref/ref_wan_generate.py does.
"""
import os
import sys

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import ref_wan  # noqa: E402
import ref_wan_generate as t2v  # noqa: E402
from ref_wan_i2v_generate import start_image  # noqa: E402

from diffusers import WanVACEPipeline  # noqa: E402
from transformers import T5TokenizerFast  # noqa: E402

FRAMES = 9


def control_video():
    v = torch.full((1, FRAMES, 3, 16, 16), 0.5)
    frames = [np.asarray(start_image()), np.asarray(start_image(inverse=True)), np.full((16, 16, 3), 90, np.uint8)]
    for i, f in enumerate(frames):
        v[0, i] = torch.from_numpy(f.astype(np.float32) / 255.0).permute(2, 0, 1)
    return v


def main():
    torch.manual_seed(t2v.SEED)
    noise = torch.randn(16 * 4 * 2 * 2).reshape(1, 16, 4, 2, 2)
    pipe = WanVACEPipeline(tokenizer=T5TokenizerFast(tokenizer_file=t2v.VOCAB), text_encoder=t2v.text_encoder(),
                           vae=t2v.autoencoder(), scheduler=t2v.scheduler(), transformer=ref_wan.build(vace=1))
    final = t2v.FinalLatent()
    with torch.no_grad():
        frames = pipe(video=control_video(), reference_images=start_image(), prompt=t2v.PROMPT, height=t2v.H,
                      width=t2v.W, num_frames=FRAMES, num_inference_steps=len(t2v.SIGMAS) - 1, guidance_scale=1.0,
                      conditioning_scale=1.0, latents=noise, output_type="np", **final.args()).frames[0]
    t2v.save("vace", np.asarray(frames, dtype=np.float32), final.latent[:, :, 1:])


if __name__ == "__main__":
    main()
