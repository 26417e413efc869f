#!/usr/bin/env python3
"""Reference edit run of diffusers' Flux2KleinPipeline with a reference
image and image guidance, on the tiny klein set of
tests/flux/test_flux_llm_generate.cpp, with the engine's noise and sigmas.

The pipeline is the klein case of tools/ref/ref_flux2_pipeline.py (same
transformer, encoder, tokenizer and autoencoder, given here an encoder at
the set's encoder widths and filled with the set's encoder and quant
convolution values too, matrices and kernels rounded through float16 as the
test file stores them). It runs unchanged (its
prompt encoding, reference preprocessing, VAE encode with the batch-norm
statistics, packing, position ids with the reference at time index 10,
scheduler steps and decode) with guidance_scale 1, so it calls its
transformer once per step with the prompt and the reference tokens.
The reference is larger than the output and the pipeline encodes it at its
own size; the engine request says "resize_before_vae=false" to do the same.
Its tokens outnumber the latent's, so that withholding it or not moves the
result well past the bounds.

The pipeline has no image guidance; that call is replaced by this
transcription of the engine's three-pass image guidance (the only part not
taken from diffusers):
  c = transformer(prompt, with the reference tokens)
  u = transformer(negative prompt, with the reference tokens)
  i = transformer(negative prompt, without the reference tokens)
  v = i + IMG_CFG (u - i) + TXT_CFG (c - u)
on the latent tokens (the pipeline keeps only those). The negative prompt
is encoded by the pipeline's own encode_prompt.

Reference image k is REFS[k] = (width, height, a, b, d) with pixel
(x, y, c) = (a x + b y + d c) mod 256 (the C++ test draws the same ones
from meta.json).

Writes tests/fixtures/flux/pipeline/klein_edit/: meta.json (request,
sigmas), cond.bin (prompt embeddings), latent.bin (final latent,
1 x 128 x H/16 x W/16), image.bin (pixels in [0, 1], 1 x 3 x H x W),
little-endian float32.

    .refenv/bin/python tools/ref/ref_flux2_edit_pipeline.py [--vocab DIR]
"""
import os
import sys

import numpy as np
import torch
from PIL import Image

sys.path.insert(0, os.path.dirname(__file__))
from ref_ernie_image_pipeline import EngineSigmas, fill_half  # noqa: E402
from ref_flux2_pipeline import RecordingSigmas, flux_flow_sigmas, klein  # noqa: E402
from ref_common import check_sigmas, engine_noise, fixtures, vocab_args, write_run  # noqa: E402

from diffusers.models.autoencoders.vae import Encoder  # noqa: E402

OUT = fixtures("flux", "pipeline", "klein_edit")
PROMPT = "a red fox in the snow"  # the text-to-image case's prompt: the same stored conditioning
NEGATIVE = "blurry"
WIDTH, HEIGHT, STEPS, SEED, SHIFT = 64, 64, 3, 42, 1.0
TXT_CFG, IMG_CFG = 3.0, 4.0
REFS = [(128, 128, 4, 2, 60)]


def reference_image(width, height, a, b, d):
    x = np.arange(width)[None, :, None]
    y = np.arange(height)[:, None, None]
    c = np.arange(3)[None, None, :]
    return Image.fromarray(((a * x + b * y + d * c) % 256).astype(np.uint8), "RGB")


def fill_encoder(vae):
    """The set's encoder and quant convolution (the folded 32-channel
    autoencoder of the test writer) into diffusers' AutoencoderKLFlux2. The
    set's encoder keeps the SD test set's widths (128, 256, 512, 512), wider
    than its decoder, so the autoencoder gets an encoder of those widths."""
    vae.encoder = Encoder(in_channels=3, out_channels=32, down_block_types=("DownEncoderBlock2D",) * 4,
                          block_out_channels=(128, 256, 512, 512), layers_per_block=2, norm_num_groups=32,
                          act_fn="silu", double_z=True, mid_block_add_attention=True).eval()
    fill_half(vae, "encoder", "quant_conv")


def image_guided(transformer, negative, negative_ids, latent_tokens):
    """The transformer's forward, run as the three passes of image guidance."""
    inner = transformer.forward

    def forward(hidden_states, encoder_hidden_states, txt_ids, img_ids, **kw):
        n = latent_tokens
        c = inner(hidden_states=hidden_states, encoder_hidden_states=encoder_hidden_states, txt_ids=txt_ids,
                  img_ids=img_ids, **kw)[0][:, :n]
        u = inner(hidden_states=hidden_states, encoder_hidden_states=negative, txt_ids=negative_ids,
                  img_ids=img_ids, **kw)[0][:, :n]
        i = inner(hidden_states=hidden_states[:, :n], encoder_hidden_states=negative, txt_ids=negative_ids,
                  img_ids=img_ids[:, :n], **kw)[0]
        return (i + IMG_CFG * (u - i) + TXT_CFG * (c - u),)

    return forward


def main():
    a = vocab_args()
    torch.manual_seed(0)
    sigmas = flux_flow_sigmas(STEPS, SHIFT)
    EngineSigmas.engine = sigmas
    pipe = klein(a.vocab, RecordingSigmas(shift=1.0, use_dynamic_shifting=False))
    pipe.set_progress_bar_config(disable=True)
    fill_encoder(pipe.vae)
    h, w = HEIGHT // 16, WIDTH // 16
    noise = engine_noise(SEED, (1, 128, h, w))
    cpu = torch.device("cpu")
    with torch.no_grad():
        cond, _ = pipe.encode_prompt(PROMPT, device=cpu)
        negative, negative_ids = pipe.encode_prompt(NEGATIVE, device=cpu)
        pipe.transformer.forward = image_guided(pipe.transformer, negative, negative_ids, h * w)
        image = pipe(image=[reference_image(*r) for r in REFS], prompt_embeds=cond, height=HEIGHT, width=WIDTH,
                     num_inference_steps=STEPS, latents=noise, guidance_scale=1.0, output_type="pt",
                     return_dict=False)[0]
    check_sigmas(pipe.scheduler.sigmas, sigmas)
    latent = pipe.scheduler.last.reshape(1, h, w, 128).permute(0, 3, 1, 2).contiguous()
    write_run(OUT, cond[0], latent, image,
              {"prompt": PROMPT, "negative_prompt": NEGATIVE, "width": WIDTH, "height": HEIGHT, "steps": STEPS,
               "seed": SEED, "txt_cfg": TXT_CFG, "img_cfg": IMG_CFG, "refs": [list(r) for r in REFS],
               "sigmas": [float(s) for s in sigmas] + [0.0]})
    print("klein edit: cond %s peak %.4g, latent peak %.4g, pixels mean %.4g" %
          (tuple(cond.shape), float(cond.abs().max()), float(latent.abs().max()), float(image.mean())))


if __name__ == "__main__":
    main()
