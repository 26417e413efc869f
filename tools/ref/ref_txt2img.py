#!/usr/bin/env python3
"""Reference run of one SD 1.x Euler-ancestral text-to-image generation.

Builds the same networks as the seeded random test model set
(tools/test_model/test_model.cpp): the transformers CLIP ViT-L/14 text model,
the diffusers UNet (model_channels 32) and the diffusers KL decoder (ch 32),
filled with the shared fixture values under the checkpoint names. Matrices
and kernels are rounded through float16 first, because the test model file
stores them that way; everything is then computed in float32.

The generation itself is done independently with k-diffusion:
  * the token ids of the prompt and of the empty negative prompt (BOS, the
    ids, EOS, padded with EOS to 77),
  * last hidden state of the text model (final layer norm applied),
  * the CompVis eps denoiser (k_diffusion.external.CompVisDenoiser) over the
    alphas_cumprod of the scaled-linear beta schedule,
  * the "discrete" sigmas (k-diffusion's get_sigmas: t = linspace(999, 0, n)),
  * classifier-free guidance uncond + cfg (cond - uncond),
  * k_diffusion.sampling.sample_euler_ancestral with eta 1,
  * the noise drawn as the engine draws it with rng "cpu" (PyTorch's CPU
    generator): one generator seeded with the seed gives the initial noise
    (latent shape) and then, in the same stream, one latent-shaped draw per
    ancestral step that has a non-zero next sigma,
  * the KL decode of latent / 0.18215 and the mapping (x + 1) / 2 clamped to
    [0, 1].

Run with ATEN_CPU_CAPABILITY=default: the engine's "cpu" generator reproduces
PyTorch's scalar normal path, not the vectorised one.

Writes tests/fixtures/txt2img/meta.json (the requests, sigmas) and, per case,
the final latent and the decoded image as little-endian float32.
"""
import importlib.util
import os
import sys
import types

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402
from ref_unet import engine_name as unet_engine_name  # noqa: E402
from ref_vae import engine_name as vae_engine_name  # noqa: E402
from ref_common import scalar_normal_run, write_cases, write_generated  # noqa: E402
from diffusers import UNet2DConditionModel  # noqa: E402
from diffusers.models.autoencoders.vae import Decoder  # noqa: E402
from transformers import CLIPTextConfig, CLIPTextModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "txt2img")

# Token ids are the engine's CLIPTokenizer output for each text (printed once
# with src/tokenizers/clip_tokenizer.h's encode; the tokenizer is verified
# separately against the tokenizers package):
#   "a red fox in the snow, oil painting": a=320 red=736 fox=3240 in=530
#       the=518 snow=2583 ,=267 oil=2870 painting=3086
#   "a lighthouse on a cliff at dusk": a=320 lighthouse=13717 on=525 a=320
#       cliff=10625 at=536 dusk=19708
#   "blurry, low quality": blurry=21977 ,=267 low=1042 quality=3027
#   "": no ids
# The second case is not square, so a width/height mix-up anywhere in the
# engine (noise layout, attention reshapes, image bytes) shows.
CASES = [
    {"name": "fox", "prompt": "a red fox in the snow, oil painting",
     "prompt_ids": [320, 736, 3240, 530, 518, 2583, 267, 2870, 3086],
     "negative_prompt": "", "negative_ids": [],
     "seed": 42, "steps": 5, "cfg_scale": 7.0, "eta": 1.0, "width": 64, "height": 64},
    {"name": "lighthouse", "prompt": "a lighthouse on a cliff at dusk",
     "prompt_ids": [320, 13717, 525, 320, 10625, 536, 19708],
     "negative_prompt": "blurry, low quality", "negative_ids": [21977, 267, 1042, 3027],
     "seed": 1234567, "steps": 4, "cfg_scale": 7.0, "eta": 1.0, "width": 128, "height": 64},
]
BOS, EOS = 49406, 49407

SCALE_FACTOR = 0.18215


def load_kdiffusion():
    # The package's __init__ pulls in training-only modules (clip, ...) that
    # are not needed here; load only sampling/utils/external.
    pkg = types.ModuleType("k_diffusion")
    spec = importlib.util.find_spec("torch")
    pkg.__path__ = [os.path.join(os.path.dirname(os.path.dirname(spec.origin)), "k_diffusion")]
    sys.modules["k_diffusion"] = pkg
    import k_diffusion.external as E
    import k_diffusion.sampling as S
    return E, S


def stored(name, shape):
    """The fixture values as the test model file holds them."""
    v = fixture_tensor(name, shape)
    if len(shape) >= 2:
        v = v.astype(np.float16).astype(np.float32)
    return torch.from_numpy(np.ascontiguousarray(v))


def chunk(ids):
    ids = [BOS] + ids + [EOS]
    return ids + [EOS] * (77 - len(ids))


def build_clip():
    cfg = CLIPTextConfig(vocab_size=49408, hidden_size=768, intermediate_size=3072, num_hidden_layers=12,
                         num_attention_heads=12, max_position_embeddings=77, hidden_act="quick_gelu",
                         layer_norm_eps=1e-5)
    model = CLIPTextModel(cfg).eval()
    prefix = "cond_stage_model.transformer.text_model."
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.copy_(stored(prefix + name, tuple(p.shape)))
    return model


def build_unet():
    unet = UNet2DConditionModel(
        sample_size=8, in_channels=4, out_channels=4, layers_per_block=2,
        block_out_channels=(32, 64, 128, 128),
        down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",),
        up_block_types=("UpBlock2D",) + ("CrossAttnUpBlock2D",) * 3,
        cross_attention_dim=768, attention_head_dim=8, norm_num_groups=32).eval()
    up_has_attn = [hasattr(b, "attentions") for b in unet.up_blocks]
    with torch.no_grad():
        for name, p in unet.named_parameters():
            p.copy_(stored(unet_engine_name(name, up_has_attn), tuple(p.shape)))
    return unet


def build_decoder():
    dec = Decoder(in_channels=4, out_channels=3, up_block_types=("UpDecoderBlock2D",) * 4,
                  block_out_channels=(32, 64, 128, 128), layers_per_block=2, norm_num_groups=32,
                  act_fn="silu").eval()
    post = torch.nn.Conv2d(4, 4, 1)
    with torch.no_grad():
        for name, p in dec.named_parameters():
            p.copy_(stored(vae_engine_name("decoder", name, 4), tuple(p.shape)))
        for name, p in post.named_parameters():
            p.copy_(stored("first_stage_model.post_quant_conv." + name, tuple(p.shape)))
    return dec, post


class EpsModel(torch.nn.Module):
    """What k-diffusion's CompVis wrapper expects: apply_model + alphas_cumprod."""

    def __init__(self, unet):
        super().__init__()
        self.unet = unet
        betas = torch.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=torch.float64) ** 2
        self.register_buffer("alphas_cumprod", torch.cumprod(1.0 - betas, dim=0).float())

    def apply_model(self, x, t, cond):
        return self.unet(x, t, encoder_hidden_states=cond).sample


def run_case(case, clip, den, dec, post, S):
    with torch.no_grad():
        cond = clip(torch.tensor([chunk(case["prompt_ids"])])).last_hidden_state
        uncond = clip(torch.tensor([chunk(case["negative_ids"])])).last_hidden_state
    sigmas = den.get_sigmas(case["steps"])
    cfg = case["cfg_scale"]

    def guided(x, sigma):
        c = den(x, sigma, cond=cond)
        u = den(x, sigma, cond=uncond)
        return u + (c - u) * cfg

    shape = (1, 4, case["height"] // 8, case["width"] // 8)
    gen = torch.Generator().manual_seed(case["seed"])
    noise = torch.randn(shape, generator=gen)
    draws = []

    def noise_sampler(sigma, sigma_next):
        draws.append((float(sigma), float(sigma_next)))
        return torch.randn(shape, generator=gen)

    with torch.no_grad():
        latent = S.sample_euler_ancestral(guided, noise * sigmas[0], sigmas, eta=case["eta"], disable=True,
                                          noise_sampler=noise_sampler)
        image = ((dec(post(latent / SCALE_FACTOR)) + 1.0) * 0.5).clamp(0.0, 1.0)
    name = case["name"]
    latent_file, image_file = write_generated(OUT, name, latent, image)
    print(name, "sigmas", [round(float(s), 5) for s in sigmas], "draws", len(draws), "latent mean|.|",
          float(latent.abs().mean()), "image mean", float(image.mean()), "saturated",
          float(((image <= 0) | (image >= 1)).float().mean()))
    out = {k: v for k, v in case.items() if not k.endswith("_ids")}
    out.update({"sigmas": [float(s) for s in sigmas], "ancestral_draws": len(draws), "latent_file": latent_file,
                "image_file": image_file})
    return out


def main():
    scalar_normal_run(OUT)
    E, S = load_kdiffusion()
    clip = build_clip()
    den = E.CompVisDenoiser(EpsModel(build_unet()), quantize=False)
    dec, post = build_decoder()
    cases = [run_case(case, clip, den, dec, post, S) for case in CASES]
    write_cases(os.path.join(OUT, "meta.json"), cases)


if __name__ == "__main__":
    main()
