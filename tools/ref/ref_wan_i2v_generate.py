#!/usr/bin/env python3
"""Reference runs of diffusers' WanImageToVideoPipeline on the tiny WAN
image-to-video sets of tests/wan/test_wan_video.cpp: image-to-video from a
start image, and first-last-frame (a last image as well).

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * text encoder, tokenizer, autoencoder and scheduler: those of
    tools/ref/ref_wan_generate.py (the engine's noise and sigmas);
  * transformers: WanTransformer3DModel of tools/ref/ref_wan.py with the image
    projector (2 blocks for image-to-video; 3 blocks and the 514-row
    position table for first-last-frame);
  * image encoder: transformers CLIPVisionModel, hidden 1280 (the width the
    transformer's image projector takes), 16 heads, MLP 256, 2 layers, GELU;
    the pipeline takes its penultimate hidden states;
  * image processor: CLIPImageProcessor resizing with nearest neighbour (the
    engine's vision preprocessing; 16 -> 224 repeats every pixel 14 times),
    centre crop 224, CLIP mean and deviation.

The start image is x[y, x, c] = (37 x + 11 y + 80 c) mod 256, the last image
255 minus that (uint8 RGB, 16 x 16), as the C++ test builds them.

Writes tests/fixtures/wan/generate_<case>.bin (frames) and
generate_<case>_latent.bin (final latent) as tools/ref/ref_wan_generate.py does.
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
from fixture_weights import fixture_tensor  # noqa: E402

from diffusers import WanImageToVideoPipeline  # noqa: E402
from transformers import CLIPImageProcessor, CLIPVisionConfig, CLIPVisionModel, T5TokenizerFast  # noqa: E402

VISION = dict(hidden_size=1280, intermediate_size=256, num_attention_heads=16, num_hidden_layers=2,
              image_size=224, patch_size=14, hidden_act="gelu", layer_norm_eps=1e-5)


def start_image(inverse=False):
    y, x, c = np.meshgrid(np.arange(16), np.arange(16), np.arange(3), indexing="ij")
    v = (37 * x + 11 * y + 80 * c) % 256
    if inverse:
        v = 255 - v
    return Image.fromarray(v.astype(np.uint8), "RGB")


def image_encoder():
    model = CLIPVisionModel(CLIPVisionConfig(**VISION)).eval()
    with torch.no_grad():
        # The bare vision model names its parameters without the
        # "vision_model." of the published files, which the fixture values
        # are keyed by.
        for name, p in model.named_parameters():
            p.copy_(torch.from_numpy(fixture_tensor("vision_model." + name, tuple(p.shape)).copy()))
    return model


def image_processor():
    return CLIPImageProcessor(do_resize=True, size={"shortest_edge": 224}, resample=Image.NEAREST,
                              do_center_crop=True, crop_size={"height": 224, "width": 224}, do_rescale=True,
                              do_normalize=True, do_convert_rgb=True)


def run(last):
    torch.manual_seed(t2v.SEED)
    noise = torch.randn(16 * 2 * 2 * 2).reshape(1, 16, 2, 2, 2)
    if last:
        transformer = ref_wan.build(layers=3, in_dim=36, image=True, positions=True)
    else:
        transformer = ref_wan.build(in_dim=36, image=True)
    pipe = WanImageToVideoPipeline(tokenizer=T5TokenizerFast(tokenizer_file=t2v.VOCAB),
                                   text_encoder=t2v.text_encoder(), vae=t2v.autoencoder(),
                                   scheduler=t2v.scheduler(), image_processor=image_processor(),
                                   image_encoder=image_encoder(), transformer=transformer)
    kwargs = dict(last_image=start_image(inverse=True)) if last else {}
    final = t2v.FinalLatent()
    kwargs.update(final.args())
    with torch.no_grad():
        frames = pipe(image=start_image(), prompt=t2v.PROMPT, height=t2v.H, width=t2v.W, num_frames=t2v.FRAMES,
                      num_inference_steps=len(t2v.SIGMAS) - 1, guidance_scale=1.0, latents=noise,
                      output_type="np", **kwargs).frames[0]
    return np.asarray(frames, dtype=np.float32), final.latent


def main():
    for name, last in (("i2v", False), ("flf2v", True)):
        t2v.save(name, *run(last))


if __name__ == "__main__":
    main()
