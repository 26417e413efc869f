#!/usr/bin/env python3
"""The tiny SDXL test set on the PyTorch side, and diffusers'
StableDiffusionXLPipeline over it.

The set (tools/test_model/sdxl.cpp writes it) keeps SDXL's layout and
narrows only the widths:
  * UNet2DConditionModel with the SDXL block layout (three levels, no
    attention at the first, 1 / 2 / 10 transformer blocks per level, linear
    projections, heads of 64, the "text_time" added condition of 2816 values)
    at model channels 32;
  * CLIP ViT-L/14 (768 wide) and OpenCLIP bigG (1280 wide, GELU, text
    projection) with fewer layers and a narrower MLP, the sizes the engine
    takes through its CLIP size record (CLIP_L / CLIP_G below);
  * the SD 1.x set's KL autoencoder, with SDXL's scaling factor.
Every tensor holds the shared fixture values of its single-file name,
matrices and kernels rounded through float16 as the file stores them.

Run as a script it writes tests/fixtures/sdxl/unet_tensors.txt: the UNet's
single-file names and PyTorch shapes, the list the C++ writer reads.
"""
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402
from ref_unet import engine_name as unet_engine_name  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "sdxl")
PREFIX = "model.diffusion_model."
CLIP_L_PREFIX = "conditioner.embedders.0.transformer.text_model."
CLIP_G_PREFIX = "conditioner.embedders.1.transformer.text_model."
# hidden, intermediate, heads, layers, projection, activation
CLIP_L = {"hidden": 768, "intermediate": 256, "heads": 12, "layers": 3, "act": "quick_gelu"}
CLIP_G = {"hidden": 1280, "intermediate": 256, "heads": 20, "layers": 3, "projection": 1280, "act": "gelu"}
SCALE_FACTOR = 0.13025


def stored(name, shape):
    v = fixture_tensor(name, shape)
    if len(shape) >= 2:
        v = v.astype(np.float16).astype(np.float32)
    return torch.from_numpy(np.ascontiguousarray(v))


def unet_model(in_channels=4):
    """The set's UNet; in_channels 8 is the Instruct-Pix2Pix form (the
    image latent beside the noisy one)."""
    from diffusers import UNet2DConditionModel
    return UNet2DConditionModel(
        sample_size=8, in_channels=in_channels, out_channels=4, layers_per_block=2, block_out_channels=(32, 64, 128),
        down_block_types=("DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"),
        up_block_types=("CrossAttnUpBlock2D", "CrossAttnUpBlock2D", "UpBlock2D"),
        transformer_layers_per_block=(1, 2, 10), attention_head_dim=(1, 1, 2), cross_attention_dim=2048,
        use_linear_projection=True, addition_embed_type="text_time", addition_time_embed_dim=256,
        projection_class_embeddings_input_dim=2816, norm_num_groups=32).eval()


def single_file_name(name, up_has_attn):
    p = name.split(".")
    if p[0] == "add_embedding":
        return PREFIX + {"linear_1": "label_emb.0.0", "linear_2": "label_emb.0.2"}[p[1]] + "." + p[2]
    return unet_engine_name(name, up_has_attn)


def build_unet(in_channels=4):
    unet = unet_model(in_channels)
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    with torch.no_grad():
        for name, p in unet.named_parameters():
            p.copy_(stored(single_file_name(name, up_has_attn), tuple(p.shape)))
    return unet


def build_text(spec, prefix):
    from transformers import CLIPTextConfig, CLIPTextModel, CLIPTextModelWithProjection
    cfg = CLIPTextConfig(vocab_size=49408, hidden_size=spec["hidden"], intermediate_size=spec["intermediate"],
                         num_hidden_layers=spec["layers"], num_attention_heads=spec["heads"],
                         max_position_embeddings=77, hidden_act=spec["act"], layer_norm_eps=1e-5,
                         projection_dim=spec.get("projection", spec["hidden"]))
    model = (CLIPTextModelWithProjection if "projection" in spec else CLIPTextModel)(cfg).eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            # tools/test_model/clip_text.cpp: values of the transformers
            # name; CLIPTextModel of transformers 5 names its parameters
            # without the "text_model." its checkpoints carry.
            if not name.startswith(("text_model.", "text_projection")):
                name = "text_model." + name
            p.copy_(stored(name, tuple(p.shape)))
    return model


def make_pipeline():
    """StableDiffusionXLPipeline over the set, with the Euler-ancestral
    scheduler of tools/ref/ref_sd_pipeline.py (the engine's "discrete" sigmas);
    requests run through ref_sd_pipeline.run like the SD 1.x pipeline's."""
    import ref_sd_pipeline as P
    from diffusers import EulerAncestralDiscreteScheduler, StableDiffusionXLPipeline
    from ref_t5_conditioners import clip_tokenizer
    vae = P.kl_autoencoder()
    vae.config.scaling_factor = SCALE_FACTOR
    vae.register_to_config(scaling_factor=SCALE_FACTOR, force_upcast=False)
    sched = EulerAncestralDiscreteScheduler(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012,
                                            beta_schedule="scaled_linear", timestep_spacing="linspace",
                                            steps_offset=1)
    tmp1, tmp2 = tempfile.mkdtemp(), tempfile.mkdtemp()
    pipe = StableDiffusionXLPipeline(vae=vae, text_encoder=build_text(CLIP_L, CLIP_L_PREFIX),
                                     text_encoder_2=build_text(CLIP_G, CLIP_G_PREFIX),
                                     tokenizer=clip_tokenizer(tmp1, "<|endoftext|>"),
                                     tokenizer_2=clip_tokenizer(tmp2, "!"), unet=build_unet(), scheduler=sched,
                                     force_zeros_for_empty_prompt=True, add_watermarker=False)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def main():
    os.makedirs(OUT, exist_ok=True)
    unet = unet_model()
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    names = [(single_file_name(n, up_has_attn), tuple(p.shape)) for n, p in unet.named_parameters()]
    assert len(set(n for n, _ in names)) == len(names)
    with open(os.path.join(OUT, "unet_tensors.txt"), "w") as f:
        f.write("# name and PyTorch shape of every UNet weight of the tiny SDXL set (tools/ref/ref_sdxl.py)\n")
        for n, shape in sorted(names):
            f.write(n + " " + ",".join(str(s) for s in shape) + "\n")
    print(len(names), "tensors,", sum(int(np.prod(s)) for _, s in names), "values")


if __name__ == "__main__":
    main()
