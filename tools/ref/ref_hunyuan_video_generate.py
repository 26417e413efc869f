#!/usr/bin/env python3
"""Reference text-to-video run of diffusers' HunyuanVideo15Pipeline on the
tiny HunyuanVideo set of tests/hunyuan/test_hunyuan_video_generate.cpp, on
the engine's noise and sigmas.

Networks, filled with the shared fixture values (tools/ref/fixture_weights.py):
  * transformer: HunyuanVideo15Transformer3DModel of tools/ref/ref_hunyuan_video.py
    at patch 1 with 65 input / 32 output channels, glyph input and condition
    rows (the image projector is built by the class but gets no image: the
    text-to-video call masks its tokens out, as the engine leaves them out);
  * autoencoder: AutoencoderKLHunyuanVideo15 at the cut widths of
    tools/ref/ref_hunyuan_video_vae.py.

The pipeline is given its text states: the pipeline's own prompt template
and crop differ from the engine's, so the states are computed here the way
the engine's conditioner computes them (the engine's template around the
prompt, the tiny Qwen 2.5-VL of tools/ref/ref_llm.py with the full token table,
its last normed state, the first 98 template tokens dropped); no glyph text
(the glyph states are a masked-out placeholder). Everything after that is
the pipeline's: the concatenated zero condition and mask channels, the
FlowMatchEulerDiscreteScheduler without shift over the sigmas the test
requests, CFG off (guidance 1), the latent scale and the decode.

Noise: the engine's "cpu" generator (PyTorch's CPU generator seeded with the
seed, one draw of the latent's size; run with ATEN_CPU_CAPABILITY=default).

Image to video: HunyuanVideo15ImageToVideoPipeline on the same networks and
noise with the start image of start_image() (the test draws the same
pixels): the pipeline encodes it into latent frame 0 of the condition
channels with a mask of that frame, as the engine does. The engine has no
SigLIP image encoder, so the pipeline's image encoder here gives zero
features, which its transformer takes as "no image" and masks out (the
engine leaves the image tokens out); the bucket size is set to the request's
32 x 48 so the pipeline keeps the image as it is.

Image to video with image features ("i2v_siglip"): the same pipeline with
transformers' SiglipVisionModel of tools/ref/ref_siglip_vision.py (width 64, the
transformer's image width; 48 x 48 images in patches of 8) and a
SiglipImageProcessor at 48 x 48 (bicubic, mean and std 0.5), on a 48 x 48
request whose start image is the square the tower reads, so the processor's
resize keeps it as it is (the engine's resize to the tower's square is its
own bicubic filter, not PIL's: equal only at the tower's size).

Writes tests/fixtures/hunyuan/generate_<t2v|i2v>.bin: the frames
[F, H, W, 3] in [0, 1]; and generate_<t2v|i2v>_latent.bin: the final latent
[C, T, H, W] (the engine's [W, H, T, C] order flattened); little-endian
float32.

    .refenv/bin/python tools/ref/ref_hunyuan_video_generate.py [--vocab DIR]
"""
import os
import sys
import types

os.environ.setdefault("ATEN_CPU_CAPABILITY", "default")

import numpy as np  # noqa: E402
import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ref_hunyuan_video as rhv  # noqa: E402
import ref_hunyuan_video_vae as rvae  # noqa: E402
import ref_llm  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402
from ref_common import vocab_args  # noqa: E402
from ref_llm_prompts import qwen_tokenizer  # noqa: E402

from diffusers import (AutoencoderKLHunyuanVideo15, ClassifierFreeGuidance, FlowMatchEulerDiscreteScheduler,  # noqa: E402
                       HunyuanVideo15ImageToVideoPipeline, HunyuanVideo15Pipeline, HunyuanVideo15Transformer3DModel)

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "hunyuan")
PROMPT = "a fox running through snow"
SEED = 42
SIGMAS = [1.0, 0.9375, 0.8333333, 0.625, 0.0]
W, H, FRAMES = 32, 48, 5
SYSTEM = ("<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n"
          "1. The main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial "
          "relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement "
          "changes of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, "
          "movements, and transitions used in the video.<|im_end|>\n<|im_start|>user\n")
ASSISTANT = "<|im_end|>\n<|im_start|>assistant\n"
CROP = 98
VISION = 64


def transformer():
    names = rhv.original_tensors(65, 32, 1, 0, vision=VISION, byt5=True, cond_type=True, patch=1)
    model = HunyuanVideo15Transformer3DModel(in_channels=65, out_channels=32, num_attention_heads=1,
                                             attention_head_dim=rhv.D, num_layers=1, num_refiner_layers=2,
                                             mlp_ratio=4.0, patch_size=1, patch_size_t=1, text_embed_dim=rhv.TEXT,
                                             text_embed_2_dim=1472, image_embed_dim=VISION, rope_theta=256.0,
                                             rope_axes_dim=(16, 56, 56))
    missing = rhv.load(model, names)
    assert not missing, missing
    return model.eval()


def autoencoder():
    vae = AutoencoderKLHunyuanVideo15(block_out_channels=rvae.CH, latent_channels=rvae.LATENT).eval()
    sd = {rvae.to_diffusers(n): torch.from_numpy(fixture_tensor(n, s).copy())
          for n, s in rvae.checkpoint_names().items()}
    vae.load_state_dict(sd, strict=True)
    return vae


def text_states(vocab):
    tok = qwen_tokenizer(vocab)
    ref_llm.VOCAB = 152064
    llm, _ = ref_llm.qwen25vl(0)
    ids = tok(SYSTEM + PROMPT + ASSISTANT, add_special_tokens=False)["input_ids"]
    with torch.no_grad():
        h = llm(input_ids=torch.tensor([ids])).last_hidden_state
    return h[:, CROP:]


def start_image(w=W, h=H):
    """The start frame, w x h RGB: byte (7 x + 13 y + 101 c + 17) mod 256."""
    from PIL import Image

    y, x, c = np.meshgrid(np.arange(h), np.arange(w), np.arange(3), indexing="ij")
    return Image.fromarray(((7 * x + 13 * y + 101 * c + 17) % 256).astype(np.uint8), "RGB")


class NoImageFeatures(torch.nn.Module):
    """Stands for the SigLIP encoder the engine does not have: zero features,
    which the transformer reads as no image."""

    def __init__(self):
        super().__init__()
        self.anchor = torch.nn.Parameter(torch.zeros(1))

    @property
    def device(self):
        return self.anchor.device

    @property
    def dtype(self):
        return self.anchor.dtype

    def forward(self, pixel_values=None, **_):
        return types.SimpleNamespace(last_hidden_state=torch.zeros(1, 4, VISION))


class KeepPixels:
    """Stands for the SigLIP image processor: the features above ignore the
    pixels."""

    class Batch(dict):
        def to(self, **_):
            return self

    def preprocess(self, images=None, **_):
        return KeepPixels.Batch(pixel_values=torch.zeros(1, 3, 1, 1))


def save(name, frames, latent, tokens):
    frames = np.asarray(frames, dtype=np.float32)
    os.makedirs(OUT, exist_ok=True)
    print(name, "frames", frames.shape, float(frames.min()), float(frames.max()), "latent", tuple(latent.shape),
          float(latent.abs().max()), "text tokens", tokens)
    frames.astype("<f4").tofile(os.path.join(OUT, "generate_%s.bin" % name))
    latent[0].numpy().astype("<f4").tofile(os.path.join(OUT, "generate_%s_latent.bin" % name))


def main():
    a = vocab_args()
    T, h, w = (FRAMES - 1) // 4 + 1, H // 16, W // 16
    torch.manual_seed(SEED)
    noise = torch.randn(32 * T * h * w).reshape(1, 32, T, h, w)
    states = text_states(a.vocab)
    pipe = HunyuanVideo15Pipeline(text_encoder=None, tokenizer=None, transformer=transformer(), vae=autoencoder(),
                                  scheduler=FlowMatchEulerDiscreteScheduler(shift=1.0), text_encoder_2=None,
                                  tokenizer_2=None, guider=ClassifierFreeGuidance(guidance_scale=1.0))
    kw = dict(prompt_embeds=states, prompt_embeds_mask=torch.ones(1, states.shape[1]),
              prompt_embeds_2=torch.zeros(1, 1, 1472), prompt_embeds_mask_2=torch.zeros(1, 1),
              num_frames=FRAMES, num_inference_steps=len(SIGMAS) - 1, sigmas=SIGMAS[:-1], return_dict=False)
    with torch.no_grad():
        latent = pipe(latents=noise.clone(), output_type="latent", height=H, width=W, **kw)[0]
        frames = pipe(latents=noise.clone(), output_type="np", height=H, width=W, **kw)[0][0]
    save("t2v", frames, latent, states.shape[1])

    i2v = HunyuanVideo15ImageToVideoPipeline(text_encoder=None, tokenizer=None, transformer=pipe.transformer,
                                             vae=pipe.vae, scheduler=FlowMatchEulerDiscreteScheduler(shift=1.0),
                                             text_encoder_2=None, tokenizer_2=None,
                                             guider=ClassifierFreeGuidance(guidance_scale=1.0),
                                             image_encoder=NoImageFeatures(), feature_extractor=KeepPixels())
    i2v.target_size = 40  # the bucket of a 32 x 48 image is 32 x 48 itself
    with torch.no_grad():
        latent = i2v(image=start_image(), latents=noise.clone(), output_type="latent", **kw)[0]
        frames = i2v(image=start_image(), latents=noise.clone(), output_type="np", **kw)[0][0]
    save("i2v", frames, latent, states.shape[1])

    import ref_siglip_vision
    from transformers import SiglipImageProcessor

    side = 48
    T, h, w = (FRAMES - 1) // 4 + 1, side // 16, side // 16
    torch.manual_seed(SEED)
    noise = torch.randn(32 * T * h * w).reshape(1, 32, T, h, w)
    tower = ref_siglip_vision.tower(*ref_siglip_vision.CASES["tower_64"])
    processor = SiglipImageProcessor(size={"height": side, "width": side}, image_mean=[0.5] * 3,
                                     image_std=[0.5] * 3)
    i2v = HunyuanVideo15ImageToVideoPipeline(text_encoder=None, tokenizer=None, transformer=pipe.transformer,
                                             vae=pipe.vae, scheduler=FlowMatchEulerDiscreteScheduler(shift=1.0),
                                             text_encoder_2=None, tokenizer_2=None,
                                             guider=ClassifierFreeGuidance(guidance_scale=1.0),
                                             image_encoder=tower, feature_extractor=processor)
    i2v.target_size = side
    image = start_image(side, side)
    with torch.no_grad():
        feats = i2v.encode_image(image, 1, torch.device("cpu"), torch.float32)
        assert feats.shape == (1, 36, VISION) and feats.abs().max() > 0, feats.shape
        latent = i2v(image=image, latents=noise.clone(), output_type="latent", **kw)[0]
        frames = i2v(image=image, latents=noise.clone(), output_type="np", **kw)[0][0]
    assert frames.shape[1:3] == (side, side), frames.shape
    save("i2v_siglip", frames, latent, states.shape[1])


if __name__ == "__main__":
    main()
