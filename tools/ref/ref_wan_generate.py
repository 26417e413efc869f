#!/usr/bin/env python3
"""Reference runs of diffusers' WanPipeline on the tiny WAN text-to-video
sets of tests/wan/test_wan_video.cpp: one expert, and two experts
(transformer = the high-noise expert, transformer_2 = the main model) split
at boundary_ratio 0.875.

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * text encoder: transformers UMT5EncoderModel, width 64, 2 heads of 64,
    ff 128, 2 blocks, 256384 rows; matrices rounded through float16 as the
    test file stores them;
  * tokenizer: T5TokenizerFast over the umT5 document the engine embeds
    (.deps/vocab/umt5_tokenizer.json);
  * transformers: WanTransformer3DModel of tools/ref/ref_wan.py (the high-noise
    expert with the value salt "high.");
  * autoencoder: AutoencoderKLWan at the published Wan 2.1 widths (the
    "wan21_full" list of tools/ref/ref_wan_vae.py), 3-D kernels rounded through
    float16 as the test file stores them.

The engine's noise and sigmas are used: the noise is drawn as the engine's
"cpu" generator draws it (PyTorch's CPU generator seeded with the seed, one
draw of the latent's size; run with ATEN_CPU_CAPABILITY=default), and the
scheduler is FlowMatchEulerDiscreteScheduler without shift over the custom
sigmas the test requests.

Writes tests/fixtures/wan/generate_<case>.bin: the frames [F, H, W, 3] as
little-endian float32 in [0, 1]; and generate_<case>_latent.bin: the final
latent [C, T, H, W] before the autoencoder (the engine's [W, H, T, C] order
flattened), little-endian float32.
"""
import os
import sys

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import ref_wan  # noqa: E402
import ref_wan_vae  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402

from diffusers import AutoencoderKLWan, FlowMatchEulerDiscreteScheduler, WanPipeline  # noqa: E402
from transformers import T5TokenizerFast, UMT5Config, UMT5EncoderModel  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "wan")
VOCAB = os.path.join(ROOT, ".deps", "vocab", "umt5_tokenizer.json")

PROMPT = "a fox running through snow"
SEED = 42
SIGMAS = [1.0, 0.9375, 0.8333333, 0.625, 0.0]
W = H = 16
FRAMES = 5


def text_encoder():
    kw = dict(vocab_size=256384, d_model=64, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
              relative_attention_num_buckets=32, relative_attention_max_distance=128,
              feed_forward_proj="gated-gelu", dropout_rate=0.0, layer_norm_epsilon=1e-6, tie_word_embeddings=False)
    model = UMT5EncoderModel(UMT5Config(**kw)).eval()
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name == "encoder.embed_tokens.weight":
                continue  # tied to shared.weight
            v = torch.from_numpy(fixture_tensor(name, tuple(p.shape)).copy())
            if v.dim() > 1:
                v = v.half().float()
            p.copy_(v)
    return model


def autoencoder():
    cls, kw, *_ = ref_wan_vae.CONFIGS["wan21_full"]
    vae = cls(**kw).eval()
    ref_wan_vae.fill(vae, kw)
    with torch.no_grad():
        for name, p in vae.named_parameters():
            if p.dim() >= 4 and "gamma" not in name:
                p.copy_(p.half().float())
    return vae


def scheduler():
    s = FlowMatchEulerDiscreteScheduler(shift=1.0)
    original = s.set_timesteps

    def fixed(num_inference_steps=None, device=None, **_):
        original(sigmas=SIGMAS[:-1], device=device)

    s.set_timesteps = fixed
    return s


class FinalLatent:
    """Keeps the latent after the last step (pipeline callback)."""

    def __init__(self):
        self.latent = None

    def __call__(self, pipe, i, t, kwargs):
        self.latent = kwargs["latents"].detach().clone()
        return kwargs

    def args(self):
        return dict(callback_on_step_end=self, callback_on_step_end_tensor_inputs=["latents"])


def save(name, frames, latent):
    os.makedirs(OUT, exist_ok=True)
    print(name, frames.shape, float(frames.min()), float(frames.max()), "latent", tuple(latent.shape))
    frames.astype("<f4").tofile(os.path.join(OUT, f"generate_{name}.bin"))
    latent[0].numpy().astype("<f4").tofile(os.path.join(OUT, f"generate_{name}_latent.bin"))


def pipeline(two_experts):
    """WanPipeline on the tiny set, with one expert or two."""
    main = ref_wan.build()
    kwargs = {}
    if two_experts:
        kwargs = dict(transformer=ref_wan.build(salt="high."), transformer_2=main, boundary_ratio=0.875)
    else:
        kwargs = dict(transformer=main)
    return WanPipeline(tokenizer=T5TokenizerFast(tokenizer_file=VOCAB), text_encoder=text_encoder(),
                       vae=autoencoder(), scheduler=scheduler(), **kwargs)


def generate(pipe):
    """The test's request on the engine's noise: the frames [F, H, W, 3] and
    the final latent."""
    torch.manual_seed(SEED)
    noise = torch.randn(16 * 2 * 2 * 2).reshape(1, 16, 2, 2, 2)
    final = FinalLatent()
    with torch.no_grad():
        frames = pipe(prompt=PROMPT, height=H, width=W, num_frames=FRAMES, num_inference_steps=len(SIGMAS) - 1,
                      guidance_scale=1.0, latents=noise, output_type="np", **final.args()).frames[0]
    return np.asarray(frames, dtype=np.float32), final.latent


def run(two_experts):
    return generate(pipeline(two_experts))


def main():
    for name, two in (("one_expert", False), ("two_experts", True)):
        save(name, *run(two))


if __name__ == "__main__":
    main()
