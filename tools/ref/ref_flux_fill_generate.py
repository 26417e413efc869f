#!/usr/bin/env python3
"""Reference runs of whole image-conditioned Flux generations on the tiny
Flux sets of tools/test_model/flux.cpp (one double and one single block)
with the wider input projections of the three conditioned versions:

  * fill:    diffusers' FluxFillPipeline (init image and mask: the masked
             image's latent and the mask folded into 8x8 channels per cell);
  * control: diffusers' FluxControlPipeline (the control picture's latent);
  * flex2:   a transcription of the engine's own loop for the inpainting and
             control version with 49 conditioning channels per cell (masked
             init latent, latent mask, control latent). No published
             pipeline runs this layout, so this one is written here from the
             description of the engine's latent preparation and sampling,
             around diffusers' FluxTransformer2DModel: weaker evidence than
             the two pipelines.

Networks, weights, prompt encodings, sigmas and the starting noise are those
of tools/ref/ref_flux_generate.py. The autoencoder is diffusers' AutoencoderKL
with the set's encoder (block widths 128/256/512/512, mean and log-variance
of 16 channels, no quant convolutions) and decoder, kernels rounded through
float16 as the set stores them, Flux's scale 0.3611 and shift 0.1159.

Random draws follow the engine's order: the request's generator (PyTorch's
CPU generator seeded with the seed) samples each autoencoder encode in turn
(init image, then control image, then masked image), and the noise comes
from a fresh generator of the same seed. The pipelines sample their
encodes from the generator they are handed, so they get one positioned
after the draws the engine makes before theirs.

Inpainting in the engine also keeps the known region: after every model
call the predicted clean latent outside the latent mask (dilated by one
cell) is replaced by the init latent. The Fill pipeline does not do this,
so its transformer is wrapped to turn the prediction into the velocity of
that blended clean latent (v' = v m + (x - init)(1 - m) / sigma).

Run with ATEN_CPU_CAPABILITY=default. Writes tests/fixtures/flux/
generate_<version>.json, the input pictures as bytes (height x width x
channels) and per case the final latent and the image as float32.
"""
import os
import sys
import tempfile

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import uniform_pm1  # noqa: E402
import ref_flux  # noqa: E402
import ref_flux_generate as G  # noqa: E402
from ref_t5_conditioners import VOCAB, clip_tokenizer  # noqa: E402
from ref_vae import engine_name as vae_engine_name  # noqa: E402
from ref_common import scalar_normal_run, write_cases, write_generated  # noqa: E402

from diffusers import (AutoencoderKL, FlowMatchEulerDiscreteScheduler, FluxControlPipeline,  # noqa: E402
                       FluxFillPipeline, FluxPipeline)
from diffusers.models.autoencoders.vae import Encoder  # noqa: E402
from transformers import T5TokenizerFast  # noqa: E402

OUT = G.OUT
C = G.LATENT_C
W, H = 64, 48
# Conditioning channels per latent cell of each version.
COND = {"fill": C + 64, "control": C, "flex2": 2 * C + 1}
# Region to regenerate (mask 1): not on 8-pixel cell edges, so cells are cut.
MASK_X, MASK_Y = (13, 45), (5, 30)
CASES = {
    "fill": [{"name": "fill_fox", "prompt": "a red fox", "seed": 42, "steps": 3, "guidance": 3.5,
              "init": True, "mask": True, "control": False}],
    "control": [{"name": "control_fox", "prompt": "a red fox", "seed": 42, "steps": 3, "guidance": 3.5,
                 "init": False, "mask": False, "control": True}],
    "flex2": [{"name": "flex2_fox", "prompt": "a red fox", "seed": 42, "steps": 3, "guidance": 3.5,
               "init": True, "mask": True, "control": True}],
}


def picture(name, channels):
    """A smooth colour ramp with fixture noise, as bytes [H, W, channels]."""
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    base = np.stack([x / W, y / H, (x + y) / (W + H)][:channels], axis=-1)
    noise = uniform_pm1(name, H * W * channels).reshape(H, W, channels) * 0.25
    return np.clip(np.round((base * 0.75 + noise + 0.125) * 255.0), 0, 255).astype(np.uint8)


def mask_bytes():
    m = np.zeros((H, W), np.uint8)
    m[MASK_Y[0]:MASK_Y[1], MASK_X[0]:MASK_X[1]] = 255
    return m


def build_autoencoder():
    vae = AutoencoderKL(in_channels=3, out_channels=3, latent_channels=C, layers_per_block=2,
                        block_out_channels=(32, 64, 128, 128), norm_num_groups=32,
                        down_block_types=("DownEncoderBlock2D",) * 4, up_block_types=("UpDecoderBlock2D",) * 4,
                        use_quant_conv=False, use_post_quant_conv=False, scaling_factor=G.SCALE,
                        shift_factor=G.SHIFT).eval()
    vae.decoder.load_state_dict(G.build_decoder().state_dict())
    enc = Encoder(in_channels=3, out_channels=C, down_block_types=("DownEncoderBlock2D",) * 4,
                  block_out_channels=(128, 256, 512, 512), layers_per_block=2, norm_num_groups=32, act_fn="silu",
                  double_z=True).eval()
    with torch.no_grad():
        for name, p in enc.named_parameters():
            p.copy_(G.stored(vae_engine_name("encoder", name, 4), tuple(p.shape)))
    vae.encoder = enc
    return vae


def to_unit(b):
    """Bytes [H, W, c] -> [1, c, H, W] in [0, 1]."""
    return torch.from_numpy(b.astype(np.float32) / 255.0).permute(2, 0, 1)[None]


def sampled_latent(vae, unit_image, gen):
    """The engine's encode: one draw of the posterior, then scale and shift."""
    with torch.no_grad():
        z = vae.encode(unit_image * 2.0 - 1.0).latent_dist.sample(generator=gen)
    return (z - G.SHIFT) * G.SCALE


def latent_mask(mask_unit):
    """[1, 1, H, W] binary -> the latent mask (any pixel of a cell) and its
    one-cell dilation, [1, 1, H/8, W/8]."""
    cells = F.max_pool2d(mask_unit, 8)
    return cells, F.max_pool2d(cells, 3, stride=1, padding=1)


def keep_known_region(transformer, keep_mask, init_latent):
    """Makes the Fill transformer's prediction the velocity of the engine's
    blended clean latent (masks and latents packed [1, cells, 64]); returns
    the function that undoes it."""
    plain = transformer.forward

    def forward(hidden_states, timestep, **kw):
        v = plain(hidden_states=hidden_states, timestep=timestep, **kw)[0]
        x = hidden_states[..., :C * 4]
        sigma = timestep.view(-1, 1, 1)
        return (v * keep_mask + (x - init_latent) * (1.0 - keep_mask) / sigma,)

    transformer.forward = forward
    return lambda: delattr(transformer, "forward")


def pack(t):
    return FluxPipeline._pack_latents(t, 1, t.shape[1], t.shape[2], t.shape[3])


def save_bytes(name, b):
    b.tofile(os.path.join(OUT, name))
    return name


def run_case(version, pipe, vae, case):
    h, w = H // 8, W // 8
    name = case["name"]
    rec = dict(case)
    rec.update({"width": W, "height": H})
    init_b = picture(name + ".init", 3) if case["init"] else None
    mask_b = mask_bytes() if case["mask"] else None
    ctl_b = picture(name + ".control", 3) if case["control"] else None
    if init_b is not None:
        rec["init_file"] = save_bytes(f"{name}_init_{H}x{W}x3.u8", init_b)
    if mask_b is not None:
        rec["mask_file"] = save_bytes(f"{name}_mask_{H}x{W}x1.u8", mask_b)
    if ctl_b is not None:
        rec["control_file"] = save_bytes(f"{name}_control_{H}x{W}x3.u8", ctl_b)

    # The engine's draws before the noise, in its order.
    gen = torch.Generator().manual_seed(case["seed"])
    init_latent = sampled_latent(vae, to_unit(init_b), gen) if init_b is not None else torch.zeros(1, C, h, w)
    mask_unit = (torch.from_numpy(mask_b.astype(np.float32) / 255.0)[None, None] if mask_b is not None
                 else torch.ones(1, 1, H, W))
    cells, dilated = latent_mask(mask_unit)
    noise = torch.randn((1, C, h, w), generator=torch.Generator().manual_seed(case["seed"]))
    sigmas = G.engine_sigmas(case["steps"], h * w)

    with torch.no_grad():
        embeds, pooled, text_ids = pipe.encode_prompt(prompt=case["prompt"], prompt_2=None, max_sequence_length=256)
        common = dict(prompt_embeds=embeds, pooled_prompt_embeds=pooled, height=H, width=W,
                      num_inference_steps=case["steps"], sigmas=sigmas, guidance_scale=case["guidance"],
                      output_type="latent", return_dict=False)
        if version == "fill":
            keep = pack(dilated.expand(1, C, h, w).contiguous())
            restore = keep_known_region(pipe.transformer, keep, pack(init_latent))
            try:
                out = pipe(image=Image.fromarray(init_b), mask_image=Image.fromarray(mask_b), latents=pack(noise),
                           generator=gen, strength=1.0, **common)[0]
            finally:
                restore()
            latent = FluxPipeline._unpack_latents(out, H, W, 8)
        elif version == "control":
            out = pipe(control_image=Image.fromarray(ctl_b), latents=pack(noise), generator=gen, **common)[0]
            latent = FluxPipeline._unpack_latents(out, H, W, 8)
        else:
            latent = flex2_loop(pipe, vae, case, gen, init_latent, cells, dilated, noise, sigmas, embeds, pooled,
                                text_ids, ctl_b)
        image = ((vae.decode(latent / G.SCALE + G.SHIFT).sample + 1.0) * 0.5).clamp(0.0, 1.0)
    rec["sigmas"] = [float(s) for s in sigmas] + [0.0]
    rec["latent_file"], rec["image_file"] = write_generated(OUT, name, latent, image)
    print(name, "latent mean|.|", float(latent.abs().mean()), "image mean", float(image.mean()))
    return rec


def flex2_loop(pipe, vae, case, gen, init_latent, cells, dilated, noise, sigmas, embeds, pooled, text_ids, ctl_b):
    """Euler steps of the flow prediction with the conditioning channels
    (kept part of the init latent, latent mask, control latent) appended to
    every call and the known region put back into each clean prediction."""
    h, w = H // 8, W // 8
    control = sampled_latent(vae, to_unit(ctl_b), gen) if ctl_b is not None else torch.zeros(1, C, h, w)
    concat = torch.cat([(1.0 - cells) * init_latent, cells, control], dim=1)
    cond = pack(concat)
    ids = FluxPipeline._prepare_latent_image_ids(1, h // 2, w // 2, "cpu", torch.float32)
    guidance = torch.tensor([case["guidance"]])
    x = noise.clone()
    steps = list(sigmas) + [0.0]
    for i in range(len(sigmas)):
        s, s_next = steps[i], steps[i + 1]
        v = pipe.transformer(hidden_states=torch.cat([pack(x), cond], dim=2), timestep=torch.tensor([s]),
                             guidance=guidance, pooled_projections=pooled, encoder_hidden_states=embeds,
                             txt_ids=text_ids, img_ids=ids, return_dict=False)[0]
        v = FluxPipeline._unpack_latents(v, H, W, 8)
        denoised = x - s * v
        denoised = denoised * dilated + init_latent * (1.0 - dilated)
        x = x + (s_next - s) * (x - denoised) / s
    return x


def main():
    scalar_normal_run(OUT)
    vae = build_autoencoder()
    with tempfile.TemporaryDirectory() as tmp:
        tok = clip_tokenizer(tmp, "<|endoftext|>")
        tok2 = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=512)
        clip, t5 = G.build_clip(), G.build_t5()
        for version, cases in CASES.items():
            transformer = ref_flux.build(double=1, single=1, in_channels=(C + COND[version]) * 4)
            scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
            kind = {"fill": FluxFillPipeline, "control": FluxControlPipeline}.get(version, FluxPipeline)
            pipe = kind(scheduler=scheduler, vae=vae, text_encoder=clip, tokenizer=tok, text_encoder_2=t5,
                        tokenizer_2=tok2, transformer=transformer)
            pipe.set_progress_bar_config(disable=True)
            recs = [run_case(version, pipe, vae, c) for c in cases]
            write_cases(os.path.join(OUT, f"generate_{version}.json"), recs)


if __name__ == "__main__":
    main()
