"""diffusers' StableDiffusionPipeline on the tiny SD 1.x test set, run on the
engine's noise and sigmas. Shared by the reference scripts that compare a
whole engine request with the pipeline (tools/ref/ref_tae_pipeline.py,
tools/ref/ref_lora_e2e.py, tools/ref/ref_control.py --generate).

Networks and weights are those of tools/ref/ref_txt2img.py. The pipeline runs as
it is: its own CLIP tokenizer (built from the published merges list of
.deps/vocab, padded with the end token as SD 1.x is) and prompt encoding,
latent preparation, classifier-free guidance on a batch of two,
EulerAncestralDiscreteScheduler steps, the decode of
latents / scaling_factor and the image processor's (x + 1) / 2 clamped to
[0, 1]. What is handed in:
  * the initial noise, drawn as the engine's "cpu" generator draws it, and
    that same PyTorch generator, so the scheduler's ancestral draws continue
    the stream as the engine's do;
  * the scaled-linear schedule with timestep_spacing "linspace": at 4 steps
    its timesteps are 999, 666, 333, 0, which give the engine's "discrete"
    sigmas (checked against the list given by the caller).
"""
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_txt2img as T  # noqa: E402
from ref_t5_conditioners import clip_tokenizer  # noqa: E402
from diffusers import AutoencoderKL, EulerAncestralDiscreteScheduler, StableDiffusionPipeline  # noqa: E402


def kl_autoencoder(with_encoder=False):
    """diffusers' AutoencoderKL with the test set's decoder and
    post_quant_conv. The encoder is not used by text-to-image; with_encoder
    gives it the set's encoder and quant_conv too. That encoder is wider than
    the decoder (128, 256, 512, 512), which no AutoencoderKL configuration
    builds, so the autoencoder gets an Encoder of those widths."""
    vae = AutoencoderKL(in_channels=3, out_channels=3, latent_channels=4, layers_per_block=2,
                        block_out_channels=(32, 64, 128, 128), norm_num_groups=32,
                        down_block_types=("DownEncoderBlock2D",) * 4, up_block_types=("UpDecoderBlock2D",) * 4,
                        scaling_factor=T.SCALE_FACTOR).eval()
    dec, post = T.build_decoder()
    vae.decoder.load_state_dict(dec.state_dict())
    vae.post_quant_conv.load_state_dict(post.state_dict())
    if with_encoder:
        from diffusers.models.autoencoders.vae import Encoder
        vae.encoder = Encoder(in_channels=3, out_channels=4, down_block_types=("DownEncoderBlock2D",) * 4,
                              block_out_channels=(128, 256, 512, 512), layers_per_block=2, norm_num_groups=32,
                              act_fn="silu", double_z=True).eval()
        with torch.no_grad():
            for name, p in vae.encoder.named_parameters():
                p.copy_(T.stored(T.vae_engine_name("encoder", name, 4), tuple(p.shape)))
            for name, p in vae.quant_conv.named_parameters():
                p.copy_(T.stored("first_stage_model.quant_conv." + name, tuple(p.shape)))
    return vae


def make_pipeline(vae, clip=None, unet=None):
    tmp = tempfile.mkdtemp()
    sched = EulerAncestralDiscreteScheduler(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012,
                                            beta_schedule="scaled_linear", timestep_spacing="linspace",
                                            steps_offset=1)
    pipe = StableDiffusionPipeline(vae=vae, text_encoder=clip if clip is not None else T.build_clip(),
                                   tokenizer=clip_tokenizer(tmp, "<|endoftext|>"),
                                   unet=unet if unet is not None else T.build_unet(), scheduler=sched,
                                   safety_checker=None, feature_extractor=None, requires_safety_checker=False)
    pipe.set_progress_bar_config(disable=True)
    return pipe


def run(pipe, case, engine_sigmas, pad_id=T.EOS, **extra):
    """One request of case (a tools/ref/ref_txt2img.py case; extra goes to the
    pipeline call); returns the final latent (captured after the last step)
    and the image, both [1, C, H, W]. pad_id is the id the pipeline's
    tokenizer pads with (SD 1.x: the end token)."""
    tok = pipe.tokenizer
    for text, ids in ((case["prompt"], case["prompt_ids"]), (case["negative_prompt"], case["negative_ids"])):
        got = tok(text, padding="max_length", max_length=77, truncation=True).input_ids
        want = [T.BOS] + ids + [T.EOS]
        want += [pad_id] * (77 - len(want))
        assert got == want, "tokenizer ids differ for %r: %s" % (text, got[:12])
    pipe.scheduler.set_timesteps(case["steps"])
    gap = float(np.abs(pipe.scheduler.sigmas.numpy() - np.array(engine_sigmas, dtype=np.float32)).max())
    assert gap < 1e-4 * max(engine_sigmas), "the pipeline must run on the engine's sigmas (off by %g)" % gap

    shape = (1, 4, case["height"] // 8, case["width"] // 8)
    gen = torch.Generator().manual_seed(case["seed"])
    noise = torch.randn(shape, generator=gen)
    final = {}

    def keep_latent(p, i, t, kwargs):
        final["latent"] = kwargs["latents"].clone()
        final["steps"] = i + 1
        return kwargs

    with torch.no_grad():
        image = pipe(prompt=case["prompt"], negative_prompt=case["negative_prompt"], height=case["height"],
                     width=case["width"], num_inference_steps=case["steps"], guidance_scale=case["cfg_scale"],
                     eta=case["eta"], generator=gen, latents=noise, output_type="pt",
                     callback_on_step_end=keep_latent, **extra).images
    assert final["steps"] == case["steps"]
    return final["latent"], image


def save(t, out_dir, name):
    t.numpy().astype("<f4").tofile(os.path.join(out_dir, name))
