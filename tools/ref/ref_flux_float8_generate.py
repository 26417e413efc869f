#!/usr/bin/env python3
"""Reference runs of the tiny Flux set of tools/ref/ref_flux_generate.py
(one double and one single block) saved with float8 weights, through
diffusers' FluxPipeline on the dequantised weights (tools/ref/ref_float8.py
quantises and writes the forms):

  * "scaled": the single file, its transformer's matrices (the fused q/k/v
    and single-block input projections whole) as float8 E4M3 with a [1]
    "scale_weight" each and a "scaled_fp8" marker of 2 elements;
  * "folder": the diffusers folder in the per-layer form, every matrix of
    the transformer under diffusers' names (q, k and v apart, the final
    norm's rows in diffusers' (scale, shift) order) with a "weight_scale" of
    one value per output row ([out, 1]), and two of the autoencoder's
    decoder kernels ("decoder.conv_in.weight",
    "decoder.up_blocks.0.resnets.0.conv1.weight") with one scale per output
    channel ([out]).

The rest of each set is as ref_flux_generate.py has it. Same request as its
first case (the engine's sigmas and noise, distilled guidance 3.5, no
classifier-free guidance). Writes tests/fixtures/flux/generate_float8.json,
the final latents and images, and the lists of the float8 tensors
save_file wrote (tests/fixtures/float8/flux_<form>_<file>.files).

Run with ATEN_CPU_CAPABILITY=default (the engine reproduces the scalar
normal path).
"""
import os
import sys
import tempfile

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_flux  # noqa: E402
import ref_flux_generate as gen  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import scalar_normal_run, write_cases  # noqa: E402
from ref_float8 import Spec, fill_stored, is_float8_matrix, store, write_file_list  # noqa: E402
from ref_t5_conditioners import VOCAB, clip_tokenizer  # noqa: E402
from ref_vae import engine_name as vae_engine_name  # noqa: E402

from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline  # noqa: E402
from diffusers.models.autoencoders.vae import Decoder  # noqa: E402
from transformers import T5TokenizerFast  # noqa: E402

SCALED = Spec("scaled", "one", marker=2)
FOLDER = Spec("per_layer", "rows_column")
VAE = Spec("per_layer", "rows")
VAE_FLOAT8 = ("decoder.conv_in.weight", "decoder.up_blocks.0.resnets.0.conv1.weight")


def scaled_transformer():
    """The single file's transformer: its original tensors quantised whole."""
    entries = {}

    def stored(name, shape):
        v = fixture_tensor(name, shape)
        return store("model.diffusion_model." + name, v, SCALED, is_float8_matrix(name, shape), entries).numpy()
    ref_flux.fixture_tensor = stored
    try:
        model = ref_flux.build(double=1, single=1)
    finally:
        ref_flux.fixture_tensor = fixture_tensor
    write_file_list("flux_scaled_transformer", entries)
    return model


def folder_transformer():
    """The folder's transformer: each diffusers tensor quantised on its own."""
    model = ref_flux.build(double=1, single=1)
    write_file_list("flux_folder_transformer", fill_stored(model, FOLDER, lambda n: n))
    return model


def folder_decoder():
    """The set's decoder, two of its kernels as the folder's float8 holds them."""
    dec = Decoder(in_channels=gen.LATENT_C, out_channels=3, up_block_types=("UpDecoderBlock2D",) * 4,
                      block_out_channels=(32, 64, 128, 128), layers_per_block=2, norm_num_groups=32,
                      act_fn="silu").eval()
    entries = {}
    with torch.no_grad():
        for name, p in dec.named_parameters():
            value = vae_engine_name("decoder", name, 4)
            if "decoder." + name in VAE_FLOAT8:
                v = fixture_tensor(value, tuple(p.shape))
                p.copy_(store("decoder." + name, v, VAE, True, entries))
            else:
                p.copy_(gen.stored(value, tuple(p.shape)))
    write_file_list("flux_folder_vae", entries)
    return dec


def main():
    scalar_normal_run(gen.OUT)
    case = dict(gen.CASES[0])
    records = []
    with tempfile.TemporaryDirectory() as tmp:
        tok = clip_tokenizer(tmp, "<|endoftext|>")
        tok2 = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=512)
        clip, t5 = gen.build_clip(), gen.build_t5()
        for form, transformer, dec in (("scaled", scaled_transformer(), gen.build_decoder()),
                                       ("folder", folder_transformer(), folder_decoder())):
            scheduler = FlowMatchEulerDiscreteScheduler(shift=1.0, use_dynamic_shifting=False)
            pipe = FluxPipeline(scheduler=scheduler, vae=None, text_encoder=clip, tokenizer=tok, text_encoder_2=t5,
                                tokenizer_2=tok2, transformer=transformer)
            pipe.set_progress_bar_config(disable=True)
            c = dict(case, name="float8_" + form + "_fox", form=form)
            records.append(gen.run_case(pipe, dec, c))
    write_cases(os.path.join(gen.OUT, "generate_float8.json"), records)


if __name__ == "__main__":
    main()
