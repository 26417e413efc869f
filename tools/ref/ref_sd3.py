#!/usr/bin/env python3
"""Reference of whole SD3.x text-to-image runs for the engine's tests.

Builds diffusers' StableDiffusion3Pipeline from tiny components filled with
the shared fixture values (tools/ref/fixture_weights.py) under the names the
engine's test set (tools/test_model/sd3.*) stores them under:

  transformer  SD3Transformer2DModel: 24 joint blocks of 24 heads of width 4
               (hidden 96), a 192 x 192 positional grid, "rms" query/key
               norms, second attention in blocks 0-3; F32 values.
  text_encoder CLIPTextModelWithProjection at the CLIP-L size (768 wide, 12
               layers, quick GELU); its text projection is the identity,
               since the engine returns the pooled row unprojected.
  text_encoder_2  CLIP-bigG shape at 48 wide (2 layers, GELU, projection 40).
  text_encoder_3  T5 encoder 4096 wide, 2 heads of 64, ff 128, 2 blocks.
  vae          AutoencoderKL decoder with 16 latent channels (ch 32, levels
               1, 2, 4, 4), no quant convolutions, scale 1.5305, shift 0.0609.

Matrices and kernels of the encoders and the autoencoder are stored as F16 by
the engine's set, so their values are rounded to half precision here too.

Two more transformer variants are built the same way (see VARIANTS): "ln"
(layer-norm queries and keys with biases, no second attention) and "plain"
(no query/key norms, no second attention, as SD3 Medium).

Each case is run with the engine's initial noise (PyTorch CPU normals of the
seed, which the engine's "cpu" generator reproduces, or the Philox normals of
its default generator for the case run through qd_sd_generate) as latents and the
engine's sigmas (the "discrete" flow schedule with shift 3; the scheduler's
own shift is set to 1 so the sigmas pass unchanged). Writes to
tests/fixtures/sd3/: meta.json (requests, sigmas), per case the final latent
and the decoded image in [0, 1], and the tensor lists the engine's writer
reads (mmdit_tensors.txt, mmdit_diffusers.txt).

    .refenv/bin/python tools/ref/ref_sd3.py
"""
import json
import os
import sys
import tempfile

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402
from ref_mmdit import original  # noqa: E402
from ref_t5_conditioners import VOCAB, clip_tokenizer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "sd3")
E2E_NAMES = os.path.join(ROOT, "tests", "fixtures", "e2e", "diffusers_names.txt")
P = "model.diffusion_model."
LAYERS, HEAD_DIM, GRID, PATCH, CH = 24, 4, 192, 2, 16
HIDDEN = LAYERS * HEAD_DIM
DUAL = (0, 1, 2, 3)
CLIP_G_WIDTH, CLIP_G_PROJ = 48, 40
ADM = 768 + CLIP_G_PROJ
CTX = 4096
SHIFT = 3.0

# Transformer variants of the set: "rms" is the full set (SD3.5 Medium-like:
# rms query/key norms, second attention in blocks 0-3); "ln" has layer norms
# with biases on queries and keys and no second attention; "plain" has
# neither (SD3 Medium). Each writes its own tensor lists (suffix "" for rms).
VARIANTS = {
    "rms": dict(qk_norm="rms_norm", dual=DUAL, suffix=""),
    "ln": dict(qk_norm="layer_norm", dual=(), suffix="_ln"),
    "plain": dict(qk_norm=None, dual=(), suffix="_plain"),
}

CASES = [
    dict(name="lake", prompt="a lake at dawn, mist over the water", negative_prompt="", width=64, height=64,
         steps=4, cfg_scale=4.5, seed=42),
    dict(name="tower_slg", prompt="a stone tower on a hill", negative_prompt="blurry", width=96, height=64,
         steps=4, cfg_scale=5.0, seed=7,
         # The engine's window counts the sigmas (steps + 1) and numbers steps
         # from 1; the pipeline counts steps and numbers them from 0. Both
         # pairs select steps 2 and 3 of 4 (1 and 2 counted from 0).
         slg=dict(layers=[7, 8, 9], scale=2.5, engine_start=0.2, engine_end=0.8, pipeline_start=0.2,
                  pipeline_stop=0.7)),
    dict(name="ln_field", variant="ln", prompt="a field of poppies", negative_prompt="", width=64, height=64,
         steps=3, cfg_scale=4.0, seed=11),
    dict(name="plain_city", variant="plain", prompt="a city at night", negative_prompt="fog", width=64, height=96,
         steps=3, cfg_scale=5.0, seed=5),
    # What the exported qd_sd_generate asks for: the engine's defaults (Euler,
    # "discrete" schedule, cfg 7, no skip-layer pass) and its default
    # generator, whose normals are the Philox 4x32-10 transcription of
    # tools/ref/ref_samplers.py.
    dict(name="api_harbour", prompt="a harbour with boats", negative_prompt="", width=64, height=64, steps=3,
         cfg_scale=7.0, seed=23, rng="philox"),
]


def half(v, f16):
    return v.astype(np.float16).astype(np.float32) if f16 and v.ndim >= 2 else v


def fill(model, value_of):
    """value_of(parameter name, shape) -> array of that shape."""
    state = {}
    for name, t in model.state_dict().items():
        if name.endswith("position_ids"):
            state[name] = t
            continue
        v = value_of(name, tuple(t.shape))
        assert tuple(v.shape) == tuple(t.shape), name
        state[name] = torch.from_numpy(np.ascontiguousarray(v))
    model.load_state_dict(state, strict=True)
    return model.eval()


def original_shapes(model):
    """The PyTorch shape of every original-name weight of the transformer."""
    shapes = {}
    for name, t in model.state_dict().items():
        orig, third, _ = original(name, LAYERS - 1)
        shape = list(t.shape)
        if third is not None:
            shape[0] *= 3
        shapes[orig] = shape
    return shapes


def transformer(variant, lists=True, adjust=None):
    """The variant's transformer; with lists, its tensor lists are written
    for the engine's writer. adjust(original name, values), when given,
    gives the values an original-name weight holds instead of its fixture
    values."""
    from diffusers import SD3Transformer2DModel
    v = VARIANTS[variant]
    model = SD3Transformer2DModel(sample_size=GRID, patch_size=PATCH, in_channels=CH, num_layers=LAYERS,
                                  attention_head_dim=HEAD_DIM, num_attention_heads=LAYERS, joint_attention_dim=CTX,
                                  caption_projection_dim=HIDDEN, pooled_projection_dim=ADM, out_channels=CH,
                                  pos_embed_max_size=GRID, dual_attention_layers=v["dual"], qk_norm=v["qk_norm"])
    shapes = original_shapes(model)
    lines = []

    def value(name, shape):
        orig, third, swap = original(name, LAYERS - 1)
        w = fixture_tensor(orig, shapes[orig])
        if adjust is not None:
            w = adjust(orig, w)
        if third is not None:
            w = np.split(w, 3, axis=0)[third]
        if swap:
            a, b = np.split(w, 2, axis=0)
            w = np.concatenate([b, a], axis=0)
        lines.append(f"{name} {','.join(str(s) for s in shape)} {orig} {-1 if third is None else third} "
                     f"{int(swap)}")
        return w

    fill(model, value)
    if not lists:
        return model
    with open(os.path.join(OUT, f"mmdit_tensors{v['suffix']}.txt"), "w") as f:
        f.write(f"# original name and PyTorch shape of every transformer weight; torch {torch.__version__}\n")
        for name in sorted(shapes):
            f.write(name + " " + ",".join(str(s) for s in shapes[name]) + "\n")
    with open(os.path.join(OUT, f"mmdit_diffusers{v['suffix']}.txt"), "w") as f:
        f.write("# diffusers name, its shape, the original name whose values it holds, the third of a fused\n"
                "# projection it is (-1: whole) and whether the two halves are swapped (scale / shift order)\n")
        f.write("\n".join(sorted(lines)) + "\n")
    return model


def clip(hidden, inter, heads, layers, act, proj):
    from transformers import CLIPTextConfig, CLIPTextModelWithProjection
    m = CLIPTextModelWithProjection(CLIPTextConfig(
        vocab_size=49408, hidden_size=hidden, intermediate_size=inter, num_attention_heads=heads,
        num_hidden_layers=layers, max_position_embeddings=77, hidden_act=act, projection_dim=proj,
        bos_token_id=49406, eos_token_id=49407, pad_token_id=49407))

    def value(name, shape):
        if name == "text_projection.weight" and proj == hidden and hidden == 768:
            return np.eye(hidden, dtype=np.float32)
        key = name if name.startswith(("text_model.", "text_projection")) else "text_model." + name
        return half(fixture_tensor(key, shape), True)

    return fill(m, value)


def t5():
    from transformers import T5Config, T5EncoderModel
    m = T5EncoderModel(T5Config(vocab_size=32128, d_model=CTX, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
                                feed_forward_proj="gated-gelu", dropout_rate=0.0))

    def value(name, shape):
        key = "shared.weight" if name == "encoder.embed_tokens.weight" else name
        return half(fixture_tensor(key, shape), True)

    return fill(m, value)


def vae():
    """Decoder values under the checkpoint names of the engine's set; the
    encoder (not used by text-to-image) keeps its initial values."""
    from diffusers import AutoencoderKL
    m = AutoencoderKL(in_channels=3, out_channels=3, down_block_types=("DownEncoderBlock2D",) * 4,
                      up_block_types=("UpDecoderBlock2D",) * 4, block_out_channels=(32, 64, 128, 128),
                      layers_per_block=2, latent_channels=CH, norm_num_groups=32, scaling_factor=1.5305,
                      shift_factor=0.0609, use_quant_conv=False, use_post_quant_conv=False)
    names = {}
    for line in open(E2E_NAMES):
        f = line.split()
        if len(f) == 4 and f[0] == "vae" and f[1].startswith("decoder."):
            names[f[1]] = (f[2], [int(s) for s in f[3].split(",")])
    state = m.state_dict()
    with torch.no_grad():
        for name, t in state.items():
            if not name.startswith("decoder."):
                continue
            ckpt, shape = names[name]
            if name == "decoder.conv_in.weight":
                shape = [shape[0], CH] + shape[2:]
            v = half(fixture_tensor(ckpt, shape), len(shape) >= 2)
            state[name] = torch.from_numpy(np.ascontiguousarray(v.reshape(tuple(t.shape))))
    m.load_state_dict(state, strict=True)
    return m.eval()


def engine_sigmas(steps):
    """The engine's "discrete" flow schedule: t = 999 ... 0 in steps - 1
    equal parts, sigma = shift x / (1 + (shift - 1) x) with x = (t + 1) / 1000,
    then a final 0 (float32 arithmetic as in the engine)."""
    f = np.float32
    out = []
    step = f(999.0) / f(steps - 1)
    for i in range(steps):
        x = (f(999.0) - f(i) * step + f(1.0)) / f(1000.0)
        out.append(float(f(SHIFT) * x / ((f(SHIFT) - f(1.0)) * x + f(1.0))))
    return out + [0.0]


def initial_noise(case, shape):
    """The engine's normals for the seed: PyTorch's CPU generator for "cpu",
    the Philox transcription (offset 0, one value per element) otherwise."""
    if case.get("rng", "cpu") == "cpu":
        return torch.randn(shape, generator=torch.Generator().manual_seed(case["seed"]))
    from ref_samplers import philox_randn
    bits = philox_randn(case["seed"], 0, int(np.prod(shape)))
    return torch.from_numpy(np.array(bits, dtype=np.uint32).view(np.float32).reshape(shape).copy())


def text_encoders():
    """CLIP-L, CLIP-G and T5 of the set."""
    return clip(768, 3072, 12, 12, "quick_gelu", 768), clip(CLIP_G_WIDTH, 96, 2, 2, "gelu", CLIP_G_PROJ), t5()


def make_pipeline(net, encoders, ae, tmp, tmp2):
    """StableDiffusion3Pipeline over a transformer, the three encoders and
    the autoencoder; the CLIP tokenizers keep their files in tmp and tmp2."""
    from diffusers import FlowMatchEulerDiscreteScheduler, StableDiffusion3Pipeline
    from transformers import T5TokenizerFast
    return StableDiffusion3Pipeline(
        transformer=net, scheduler=FlowMatchEulerDiscreteScheduler(shift=1.0), vae=ae, text_encoder=encoders[0],
        tokenizer=clip_tokenizer(tmp, "<|endoftext|>"), text_encoder_2=encoders[1],
        tokenizer_2=clip_tokenizer(tmp2, "!"), text_encoder_3=encoders[2],
        tokenizer_3=T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=512))


def generate(pipe, case):
    """One case on the pipeline: the final latent, the image in [0, 1] and
    the engine's sigmas it ran on."""
    ae = pipe.vae
    sigmas = engine_sigmas(case["steps"])
    shape = (1, CH, case["height"] // 8, case["width"] // 8)
    noise = initial_noise(case, shape)
    kwargs = {}
    slg = case.get("slg")
    if slg:
        kwargs = dict(skip_guidance_layers=slg["layers"], skip_layer_guidance_scale=slg["scale"],
                      skip_layer_guidance_start=slg["pipeline_start"], skip_layer_guidance_stop=slg["pipeline_stop"])
    with torch.no_grad():
        latent = pipe(prompt=case["prompt"], negative_prompt=case["negative_prompt"], height=case["height"],
                      width=case["width"], num_inference_steps=case["steps"], sigmas=sigmas[:-1],
                      guidance_scale=case["cfg_scale"], latents=noise * sigmas[0], max_sequence_length=77,
                      output_type="latent", **kwargs).images
        image = ae.decode(latent / ae.config.scaling_factor + ae.config.shift_factor).sample
        image = (image / 2 + 0.5).clamp(0, 1)
    return latent, image, sigmas


def main():
    torch.set_num_threads(4)
    os.makedirs(OUT, exist_ok=True)
    nets = {name: transformer(name) for name in VARIANTS}
    encoders = text_encoders()
    ae = vae()
    meta = {"cases": []}
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as tmp2:
        pipes = {name: make_pipeline(net, encoders, ae, tmp, tmp2) for name, net in nets.items()}
        for case in CASES:
            pipe = pipes[case.get("variant", "rms")]
            latent, image, sigmas = generate(pipe, case)
            shape = tuple(latent.shape)
            name = case["name"]
            lat_file = f"{name}_latent_1x{CH}x{shape[2]}x{shape[3]}.bin"
            img_file = f"{name}_image_1x3x{case['height']}x{case['width']}.bin"
            latent.numpy().astype(np.float32).tofile(os.path.join(OUT, lat_file))
            image.numpy().astype(np.float32).tofile(os.path.join(OUT, img_file))
            entry = dict(case)
            entry.update(sigmas=sigmas, latent_file=lat_file, image_file=img_file)
            meta["cases"].append(entry)
            print(name, "sigmas", [round(s, 5) for s in sigmas], "latent max|.|", float(latent.abs().max()),
                  "image mean", float(image.mean()))
    with open(os.path.join(OUT, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    print("fixtures written to", OUT)


if __name__ == "__main__":
    main()
