#!/usr/bin/env python3
"""Reference text-to-video run of the tiny LingBot Video set of
tests/lingbot_video/test_lingbot_video_generate.cpp, with the script's own
Euler loop (no published pipeline runs this network).

Networks, filled with the shared fixture values (tools/fixture_weights.py):
  * text encoder: the tiny Qwen3-VL text model of tools/ref_llm.py (width 64,
    2 layers) with the full token table; the prompt in the video-enhancement
    template, the states of the last layer from the first token after the
    system text (its token count, leaving out end-of-text ids);
  * transformer: the transcription of tools/ref_lingbot_video.py, set
    "experts8" (a dense block, then a block of 8 experts);
  * autoencoder: diffusers AutoencoderKLWan at the published Wan 2.1 widths,
    kernels rounded through float16 as the test file stores them; the latent
    is un-normalised with the config's mean and std before decoding, and the
    frames mapped to [0, 1] as WanPipeline does.

The engine's noise and sigmas are used: the noise is drawn as the engine's
"cpu" generator draws it (PyTorch's CPU generator seeded with the seed, one
draw of the latent's size; run with ATEN_CPU_CAPABILITY=default), the flow
prediction v gives x += (sigma_next - sigma) v at time 1000 sigma.

Writes tests/fixtures/lingbot_video/generate_t2v.bin (frames [F, H, W, 3],
little-endian float32 in [0, 1]), generate_t2v_latent.bin (final latent
[C, T, H, W]) and generate_t2v_cond.bin (text states [L, 64]).
"""
import argparse
import os
import sys

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ref_lingbot_video as rlv  # noqa: E402
import ref_llm  # noqa: E402
from ref_wan_generate import autoencoder  # noqa: E402  (Wan 2.1 widths, F16 kernels)
from ref_llm_prompts import qwen_tokenizer  # noqa: E402

OUT = rlv.OUT
PROMPT = "a fox running through snow"
SEED = 42
SIGMAS = [1.0, 0.9375, 0.8333333, 0.625, 0.0]
W, H, FRAMES = 32, 32, 5
SYSTEM = ("<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image "
          "reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced "
          "prompt\" that provides detailed visual descriptions suitable for video generation. Evaluate the level of "
          "detail in the user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, "
          "textures, lighting, motion dynamics, camera movement, temporal progression, and spatial relationships to "
          "create vivid, concrete, and temporally coherent scenes to create vivid and concrete scenes. Please "
          "generate only the enhanced description for the prompt below and avoid including any additional "
          "commentary or evaluations:<|im_end|>\n<|im_start|>user\n")
ASSISTANT = "<|im_end|>\n<|im_start|>assistant\n"
END_OF_TEXT = 151643


def text_states(vocab):
    tok = qwen_tokenizer(vocab)
    ref_llm.VOCAB = 151936
    llm, _ = ref_llm.qwen3vl(0)
    start = sum(1 for i in tok(SYSTEM, add_special_tokens=False)["input_ids"] if i != END_OF_TEXT)
    ids = tok(SYSTEM + PROMPT + ASSISTANT, add_special_tokens=False)["input_ids"]
    with torch.no_grad():
        h = llm(input_ids=torch.tensor([ids])).last_hidden_state
    return h[0, start:], start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vocab", default=os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                                                    "quendar-ruvidu-zodizodud", "vocab", "src"))
    a = ap.parse_args()
    torch.set_grad_enabled(False)
    T, h, w = (FRAMES - 1) // 4 + 1, H // 8, W // 8
    torch.manual_seed(SEED)
    x = torch.randn(16 * T * h * w).reshape(16, T, h, w)
    states, start = text_states(a.vocab)
    spec = rlv.CASES["experts8"]
    weights = rlv.weights(spec)
    for s, s_next in zip(SIGMAS[:-1], SIGMAS[1:]):
        v = rlv.forward(weights, spec, x, torch.tensor(1000.0 * s, dtype=torch.float32), states)
        x = x + (s_next - s) * v
    latent = x
    vae = autoencoder()
    mean = torch.tensor(vae.config.latents_mean).view(16, 1, 1, 1)
    std = torch.tensor(vae.config.latents_std).view(16, 1, 1, 1)
    video = vae.decode((latent * std + mean)[None]).sample  # [1, 3, F, H, W]
    frames = (video[0] / 2 + 0.5).clamp(0, 1).permute(1, 2, 3, 0).contiguous().numpy()
    os.makedirs(OUT, exist_ok=True)
    print("frames", frames.shape, float(frames.min()), float(frames.max()), "latent", tuple(latent.shape),
          float(latent.abs().max()), "text tokens", states.shape[0], "start", start)
    frames.astype("<f4").tofile(os.path.join(OUT, "generate_t2v.bin"))
    latent.numpy().astype("<f4").tofile(os.path.join(OUT, "generate_t2v_latent.bin"))
    states.numpy().astype("<f4").tofile(os.path.join(OUT, "generate_t2v_cond.bin"))


if __name__ == "__main__":
    main()
