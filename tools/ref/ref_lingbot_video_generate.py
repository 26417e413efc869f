#!/usr/bin/env python3
"""Reference text-to-video run of the tiny LingBot Video set of
tests/lingbot_video/test_lingbot_video_generate.cpp, with the script's own
Euler loop (no published pipeline runs this network).

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * text encoder: the tiny Qwen3-VL text model of tools/ref/ref_llm.py (width 64,
    2 layers) with the full token table; the prompt in the video-enhancement
    template, the states of the last layer from the first token after the
    system text (its token count, leaving out end-of-text ids);
  * transformer: the transcription of tools/ref/ref_lingbot_video.py, set
    "experts8" (a dense block, then a block of 8 experts);
  * autoencoder: diffusers AutoencoderKLWan at the published Wan 2.1 widths,
    kernels rounded through float16 as the test file stores them; the latent
    is un-normalised with the config's mean and std before decoding, and the
    frames mapped to [0, 1] as WanPipeline does.

The engine's noise and sigmas are used: the noise is drawn as the engine's
"cpu" generator draws it (PyTorch's CPU generator seeded with the seed, one
draw of the latent's size; run with ATEN_CPU_CAPABILITY=default), the flow
prediction v gives x += (sigma_next - sigma) v at time 1000 sigma.

Image to video ("i2v"): the start image of start_image() (the test draws the
same pixels) is encoded (the distribution's mean, normalised with the
config's mean and std) into latent frame 0 of the initial latent, and a mask
keeps that frame clean: before each call the network input takes the start
latent on frame 0, and so does the denoised estimate (x0 = x - sigma v); the
Euler step is x += (sigma' - sigma) (x - x0) / sigma. No vision tower is in
the set, so the text states are those of the text-only call.

Writes tests/fixtures/lingbot_video/generate_<case>.bin (frames
[F, H, W, 3], little-endian float32 in [0, 1]), generate_<case>_latent.bin
(final latent [C, T, H, W]) for t2v, i2v and i2v_vision, and
generate_t2v_cond.bin / generate_i2v_vision_cond.bin (text states [L, 64]).
"""
import os
import sys

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ref_lingbot_video as rlv  # noqa: E402
import ref_llm  # noqa: E402
import ref_llm_vision  # noqa: E402
from ref_wan_generate import autoencoder  # noqa: E402  (Wan 2.1 widths, F16 kernels)
from ref_common import vocab_args  # noqa: E402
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


IMAGE_PAD = 151655
CLIP_MEAN = torch.tensor([0.48145466, 0.4578275, 0.40821073]).view(3, 1, 1)
CLIP_STD = torch.tensor([0.26862954, 0.26130258, 0.27577711]).view(3, 1, 1)


def vision_tokens():
    """The start image's tokens from the Qwen3-VL vision tower [n, 64]: the
    tower of tools/ref/ref_llm_vision.py at 2 blocks without deepstack."""
    img = (start_image() + 1) / 2  # [3, H, W] in [0, 1]
    img = img.repeat_interleave(2, 1).repeat_interleave(2, 2)  # nearest, 32 -> 64
    img = ((img - CLIP_MEAN) / CLIP_STD).numpy()
    return torch.from_numpy(ref_llm_vision.run(ref_llm_vision.qwen3(2, []), np.stack([img, img], axis=1), 16)[0])


def text_states(vocab, image_tokens=None):
    tok = qwen_tokenizer(vocab)
    ref_llm.VOCAB = 151936
    llm, _ = ref_llm.qwen3vl(0)
    start = sum(1 for i in tok(SYSTEM, add_special_tokens=False)["input_ids"] if i != END_OF_TEXT)
    blocks = "" if image_tokens is None else "<|vision_start|>" + "<|image_pad|>" * image_tokens.shape[0] + "<|vision_end|>"
    ids = tok(SYSTEM + blocks + PROMPT + ASSISTANT, add_special_tokens=False)["input_ids"]
    with torch.no_grad():
        emb = llm.embed_tokens(torch.tensor([ids]))
        if image_tokens is not None:
            pads = [i for i, t in enumerate(ids) if t == IMAGE_PAD]
            assert len(pads) == image_tokens.shape[0] and pads == list(range(pads[0], pads[0] + len(pads)))
            emb[0, pads[0]:pads[0] + len(pads)] = image_tokens
        h = llm(inputs_embeds=emb).last_hidden_state
    return h[0, start:], start


def main():
    a = vocab_args()
    torch.set_grad_enabled(False)
    T, h, w = (FRAMES - 1) // 4 + 1, H // 8, W // 8
    torch.manual_seed(SEED)
    x = torch.randn(16 * T * h * w).reshape(16, T, h, w)
    states, start = text_states(a.vocab)
    spec = rlv.CASES["experts8"]
    weights = rlv.weights(spec)
    vae = autoencoder()
    mean = torch.tensor(vae.config.latents_mean).view(16, 1, 1, 1)
    std = torch.tensor(vae.config.latents_std).view(16, 1, 1, 1)
    noise = x

    def run(init, mask, states):
        x = noise.clone()
        for s, s_next in zip(SIGMAS[:-1], SIGMAS[1:]):
            x_in = x * mask + init * (1 - mask)
            v = rlv.forward(weights, spec, x_in, torch.tensor(1000.0 * s, dtype=torch.float32), states)
            x0 = (x - s * v) * mask + init * (1 - mask)
            x = x + (s_next - s) * (x - x0) / s
        video = vae.decode((x * std + mean)[None]).sample  # [1, 3, F, H, W]
        return x, (video[0] / 2 + 0.5).clamp(0, 1).permute(1, 2, 3, 0).contiguous().numpy()

    os.makedirs(OUT, exist_ok=True)
    states.numpy().astype("<f4").tofile(os.path.join(OUT, "generate_t2v_cond.bin"))
    zeros = torch.zeros_like(noise)
    mask = torch.ones(1, T, h, w)
    mask[:, 0] = 0
    z = vae.encode(start_image()[None, :, None]).latent_dist.mode()[0]  # [16, 1, h, w]
    init = zeros.clone()
    init[:, :1] = (z - mean) / std
    runs = [("t2v", zeros, torch.ones(1, T, h, w)), ("i2v", init, mask)]
    t2v_states = states
    tokens = vision_tokens()
    vision_states, _ = text_states(a.vocab, tokens)
    print("vision tokens", tuple(tokens.shape), "text states", tuple(vision_states.shape),
          "differ from text only by", float((vision_states[-t2v_states.shape[0]:] - t2v_states).abs().max()))
    vision_states.numpy().astype("<f4").tofile(os.path.join(OUT, "generate_i2v_vision_cond.bin"))
    runs.append(("i2v_vision", init, mask))
    for name, i, m in runs:
        states = vision_states if name == "i2v_vision" else t2v_states
        latent, frames = run(i, m, states)
        print(name, "frames", frames.shape, float(frames.min()), float(frames.max()), "latent", tuple(latent.shape),
              float(latent.abs().max()), "text tokens", states.shape[0], "start", start)
        frames.astype("<f4").tofile(os.path.join(OUT, "generate_%s.bin" % name))
        latent.numpy().astype("<f4").tofile(os.path.join(OUT, "generate_%s_latent.bin" % name))


def start_image():
    """The start frame as [3, H, W] in [-1, 1]: byte (7 x + 13 y + 101 c + 17) mod 256."""
    y, x, c = np.meshgrid(np.arange(H), np.arange(W), np.arange(3), indexing="ij")
    b = ((7 * x + 13 * y + 101 * c + 17) % 256).astype(np.float32)
    return torch.from_numpy(b / np.float32(255.0) * 2 - 1).permute(2, 0, 1).contiguous()


if __name__ == "__main__":
    main()
