#!/usr/bin/env python3
"""Reference run of diffusers' AnimateDiffPipeline on the tiny SD 1.x test set
with the motion modules of tools/ref/ref_animatediff.py (with the middle module),
for tests/animatediff/test_animatediff_video.cpp.

Networks and weights: the text encoder, tokenizer, UNet and KL autoencoder
of tools/ref/ref_sd_pipeline.py (those of the seeded test set), the UNet joined
to the motion modules by UNetMotionModel.from_unet2d with the temporal group
norms run frame by frame (see tools/ref/ref_animatediff.py).

The request: "a red fox in the snow, oil painting", empty negative prompt,
cfg 7, 64 x 64, 4 frames, 4 Euler steps (EulerDiscreteScheduler on the
scaled-linear schedule with linspace spacing: timesteps 999, 666, 333, 0,
the engine's "discrete" sigmas), seed 42. The initial noise is drawn as the
engine's "cpu" generator draws its [W, H, C, F] latent: one PyTorch draw of
F x C x H x W values (run with ATEN_CPU_CAPABILITY=default).

Writes tests/fixtures/animatediff/generate_latent.bin (the latent after the
last step as [F, C, H, W], little-endian float32) and generate_frames.bin
(the frames [F, H, W, 3] in [0, 1]).
"""
import os
import sys
import tempfile

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import ref_animatediff as A  # noqa: E402
import ref_sd_pipeline as P  # noqa: E402
import ref_txt2img as T  # noqa: E402
from ref_t5_conditioners import clip_tokenizer  # noqa: E402
from diffusers import AnimateDiffPipeline, EulerDiscreteScheduler  # noqa: E402

FRAMES, SIZE, STEPS, SEED, CFG = 4, 64, 4, 42, 7.0
CASE = T.CASES[0]  # the fox prompt with its token ids


def main():
    unet, adapter, _ = A.motion_model(T.build_unet(), mid=True)
    sched = EulerDiscreteScheduler(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012,
                                   beta_schedule="scaled_linear", timestep_spacing="linspace", steps_offset=1)
    pipe = AnimateDiffPipeline(vae=P.kl_autoencoder(), text_encoder=T.build_clip(),
                               tokenizer=clip_tokenizer(tempfile.mkdtemp(), "<|endoftext|>"), unet=unet,
                               motion_adapter=adapter, scheduler=sched)
    pipe.set_progress_bar_config(disable=True)
    ids = pipe.tokenizer(CASE["prompt"], padding="max_length", max_length=77, truncation=True).input_ids
    assert ids == T.chunk(CASE["prompt_ids"]), ids[:12]
    pipe.scheduler.set_timesteps(STEPS)
    print("timesteps", pipe.scheduler.timesteps.tolist(), "sigmas", pipe.scheduler.sigmas.tolist())

    torch.manual_seed(SEED)
    lat = SIZE // 8
    noise = torch.randn(FRAMES * 4 * lat * lat).reshape(FRAMES, 4, lat, lat).permute(1, 0, 2, 3).unsqueeze(0)
    final = {}

    def keep(p, i, t, kwargs):
        final["latent"] = kwargs["latents"].clone()
        return kwargs

    with torch.no_grad():
        frames = pipe(prompt=CASE["prompt"], negative_prompt="", num_frames=FRAMES, height=SIZE, width=SIZE,
                      num_inference_steps=STEPS, guidance_scale=CFG, latents=noise.contiguous(), output_type="np",
                      callback_on_step_end=keep).frames[0]
    frames = np.asarray(frames, dtype=np.float32)
    latent = final["latent"][0].permute(1, 0, 2, 3).contiguous()
    os.makedirs(A.OUT, exist_ok=True)
    latent.numpy().astype("<f4").tofile(os.path.join(A.OUT, "generate_latent.bin"))
    frames.astype("<f4").tofile(os.path.join(A.OUT, "generate_frames.bin"))
    print("latent", tuple(latent.shape), float(latent.abs().max()), "frames", frames.shape,
          float(np.abs(frames[1:] - frames[:1]).max()))


if __name__ == "__main__":
    main()
