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

The clips of the file-form tests, the same request with other frame counts
and guidance scales (CLIPS): clip_<F>f_cfg<g>.u8, the frames [F, H, W, 3]
as bytes (round(255 v), the engine's frames are bytes too). For each it
prints how far the stock pipeline, whose temporal group norms take their
statistics over the whole clip, lies from these frames.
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
CLIPS = [(8, 1.0), (8, 7.5), (16, 7.5)]


def pipeline(per_frame=True):
    unet, adapter, _ = A.motion_model(T.build_unet(), mid=True, per_frame=per_frame)
    sched = EulerDiscreteScheduler(num_train_timesteps=1000, beta_start=0.00085, beta_end=0.012,
                                   beta_schedule="scaled_linear", timestep_spacing="linspace", steps_offset=1)
    pipe = AnimateDiffPipeline(vae=P.kl_autoencoder(), text_encoder=T.build_clip(),
                               tokenizer=clip_tokenizer(tempfile.mkdtemp(), "<|endoftext|>"), unet=unet,
                               motion_adapter=adapter, scheduler=sched)
    pipe.set_progress_bar_config(disable=True)
    ids = pipe.tokenizer(CASE["prompt"], padding="max_length", max_length=77, truncation=True).input_ids
    assert ids == T.chunk(CASE["prompt_ids"]), ids[:12]
    return pipe


def generate(pipe, frames, cfg):
    """The frames [F, H, W, 3] and the last latent [F, C, H, W] of one clip."""
    torch.manual_seed(SEED)
    lat = SIZE // 8
    noise = torch.randn(frames * 4 * lat * lat).reshape(frames, 4, lat, lat).permute(1, 0, 2, 3).unsqueeze(0)
    final = {}

    def keep(p, i, t, kwargs):
        final["latent"] = kwargs["latents"].clone()
        return kwargs

    with torch.no_grad():
        out = pipe(prompt=CASE["prompt"], negative_prompt="", num_frames=frames, height=SIZE, width=SIZE,
                   num_inference_steps=STEPS, guidance_scale=cfg, latents=noise.contiguous(), output_type="np",
                   callback_on_step_end=keep).frames[0]
    return np.asarray(out, dtype=np.float32), final["latent"][0].permute(1, 0, 2, 3).contiguous()


def main():
    pipe = pipeline()
    pipe.scheduler.set_timesteps(STEPS)
    print("timesteps", pipe.scheduler.timesteps.tolist(), "sigmas", pipe.scheduler.sigmas.tolist())
    frames, latent = generate(pipe, FRAMES, CFG)
    os.makedirs(A.OUT, exist_ok=True)
    latent.numpy().astype("<f4").tofile(os.path.join(A.OUT, "generate_latent.bin"))
    frames.astype("<f4").tofile(os.path.join(A.OUT, "generate_frames.bin"))
    print("latent", tuple(latent.shape), float(latent.abs().max()), "frames", frames.shape,
          float(np.abs(frames[1:] - frames[:1]).max()))

    stock = pipeline(per_frame=False)
    for count, cfg in CLIPS:
        frames, _ = generate(pipe, count, cfg)
        np.round(frames * 255).astype(np.uint8).tofile(os.path.join(A.OUT, f"clip_{count}f_cfg{cfg:g}.u8"))
        whole_clip, _ = generate(stock, count, cfg)
        print(f"{count} frames, cfg {cfg:g}: frames differ by {float(np.abs(frames[1:] - frames[:1]).max()):.3f}; "
              f"the stock pipeline's by max {float(np.abs(whole_clip - frames).max()):.3f} from these")


if __name__ == "__main__":
    main()
