#!/usr/bin/env python3
"""Reference controls of a small ControlNet for the engine's tests.

Two diffusers ControlNetModel networks, filled with the shared fixture
values (convolution kernels rounded through float16, as the engine holds
them):

* "sd1": the SD 1.x layout at model_channels 32 (multipliers 1, 2, 4, 4;
  8 heads; context 768), the companion of the UNet of tools/ref/ref_unet.py.
  Its tensors are listed under the reference single-file names
  ("control_model." + the engine name), and each holds the values of that
  name. The controls are also fed, scaled by a strength, to the UNet of
  tools/ref/ref_unet.py (down_block_additional_residuals /
  mid_block_additional_residual), so the test checks the UNet's side too.
* "sdxl": the SDXL layout at model_channels 32 (multipliers 1, 2, 4; no
  attention at level 0; depths 1, 2, 2; 64-channel heads; context 2048;
  vector condition 2816). Its tensors are listed in the diffusers layout with
  the engine name whose values each holds (the engine converts the names on
  load). The vector condition is fed straight to add_embedding.

Inputs: a latent batch of 2 at 8x8 (the UNet takes sizes that halve
evenly three times), a control image of batch 1 at 64x64, a context of batch 1 (repeated by both sides), timesteps
500 and 20.

With --generate it also writes one whole guided Euler-ancestral run of the
seeded random test model set with the "sd1" ControlNet stored as the test
writes it (matrices and kernels rounded through float16): diffusers'
StableDiffusionControlNetPipeline on the engine's noise and sigmas
(tools/ref/ref_sd_pipeline.py; control image as a [0, 1] tensor, conditioning
scale = the request's control strength, control over every step). Run that
part with ATEN_CPU_CAPABILITY=default, as ref_txt2img.py says.

Writes tests/fixtures/control/.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_unet import RESNET, engine_name as unet_engine_name, tiny_unet  # noqa: E402
from ref_common import scalar_normal_run  # noqa: E402
from diffusers import ControlNetModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "control")
UNET_PREFIX = "model.diffusion_model."

W, H, N = 8, 8, 2
STRENGTH = 0.7


def resnet_name(rest):
    return ".".join([RESNET[rest[0]]] + rest[1:])


def control_name(name):
    """Engine name (no prefix) of a diffusers ControlNetModel parameter."""
    p = name.split(".")
    if p[0] == "controlnet_cond_embedding":
        if p[1] == "conv_in":
            return "input_hint_block.0." + p[2]
        if p[1] == "conv_out":
            return "input_hint_block.14." + p[2]
        return f"input_hint_block.{2 * (int(p[2]) + 1)}." + p[3]
    if p[0] == "controlnet_down_blocks":
        return f"zero_convs.{p[1]}.0." + p[2]
    if p[0] == "controlnet_mid_block":
        return "middle_block_out.0." + p[1]
    if p[0] == "add_embedding":
        return {"linear_1": "label_emb.0.0", "linear_2": "label_emb.0.2"}[p[1]] + "." + p[2]
    if p[0] == "down_blocks":
        i = int(p[1])
        if p[2] == "resnets":
            return f"input_blocks.{3 * i + int(p[3]) + 1}.0." + resnet_name(p[4:])
        if p[2] == "attentions":
            return f"input_blocks.{3 * i + int(p[3]) + 1}.1." + ".".join(p[4:])
        if p[2] == "downsamplers":
            return f"input_blocks.{3 * (i + 1)}.0.op." + p[-1]
    # time embedding, conv_in, middle block: the UNet's names
    return unet_engine_name(name, [])[len(UNET_PREFIX):]


def kernel_as_held(v):
    """The engine keeps convolution kernels in float16 whatever the file
    stores, so the reference rounds them (and only them) the same way."""
    return v.astype(np.float16).astype(np.float32) if v.ndim == 4 else v


def fill(model, value_name):
    names = []
    with torch.no_grad():
        for name, p in model.named_parameters():
            vn = value_name(name)
            p.copy_(torch.from_numpy(kernel_as_held(fixture_tensor(vn, tuple(p.shape)))))
            names.append((name, vn, tuple(p.shape)))
    assert len(set(n for _, n, _ in names)) == len(names)
    return names


def save(name, t):
    t.detach().numpy().astype("<f4").tofile(os.path.join(OUT, name))


def controls_of(down, mid):
    return list(down) + [mid]


def main():
    os.makedirs(OUT, exist_ok=True)
    torch.manual_seed(0)
    x = torch.from_numpy(uniform_pm1("input.control.x", N * 4 * H * W).reshape(N, 4, H, W))
    hint = torch.from_numpy(uniform_pm1("input.control.hint", 3 * 8 * H * 8 * W).reshape(1, 3, 8 * H, 8 * W))
    hint = (hint + 1) * 0.5
    t = torch.tensor([500.0, 20.0])

    # ---- SD 1.x layout, reference single-file names
    cn = ControlNetModel(
        in_channels=4, conditioning_channels=3, layers_per_block=2, block_out_channels=(32, 64, 128, 128),
        down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",), cross_attention_dim=768,
        attention_head_dim=8, norm_num_groups=32, conditioning_embedding_out_channels=(16, 32, 96, 256)).eval()
    names = fill(cn, lambda n: "control_model." + control_name(n))
    ctx = torch.from_numpy(uniform_pm1("input.control.context", 77 * 768).reshape(1, 77, 768))
    with torch.no_grad():
        down, mid = cn(x, t, encoder_hidden_states=ctx.repeat(N, 1, 1), controlnet_cond=hint.repeat(N, 1, 1, 1),
                       conditioning_scale=1.0, return_dict=False)
    controls = controls_of(down, mid)
    save("sd1_controls.bin", torch.cat([c.flatten() for c in controls]))
    with open(os.path.join(OUT, "sd1_tensors.txt"), "w") as f:
        f.write(f"# name and PyTorch shape of every weight; torch {torch.__version__}\n")
        for _, vn, shape in sorted(names, key=lambda e: e[1]):
            f.write(vn + " " + ",".join(str(s) for s in shape) + "\n")
    with open(os.path.join(OUT, "sd1_shapes.txt"), "w") as f:
        f.write("# PyTorch shape of every control, in emission order\n")
        for c in controls:
            f.write(",".join(str(s) for s in c.shape) + "\n")

    unet = tiny_unet()
    with torch.no_grad():
        eps = unet(x, t, encoder_hidden_states=ctx.repeat(N, 1, 1),
                   down_block_additional_residuals=[d * STRENGTH for d in down],
                   mid_block_additional_residual=mid * STRENGTH).sample
    save("sd1_unet_eps.bin", eps)

    # ---- SDXL layout, diffusers names
    xl = ControlNetModel(
        in_channels=4, conditioning_channels=3, layers_per_block=2, block_out_channels=(32, 64, 128),
        down_block_types=("DownBlock2D", "CrossAttnDownBlock2D", "CrossAttnDownBlock2D"),
        transformer_layers_per_block=(1, 2, 2), cross_attention_dim=2048, attention_head_dim=(1, 1, 2),
        use_linear_projection=True, addition_embed_type="text_time", addition_time_embed_dim=8,
        projection_class_embeddings_input_dim=2816, norm_num_groups=32,
        conditioning_embedding_out_channels=(16, 32, 96, 256)).eval()
    xl_names = fill(xl, control_name)
    ctx_xl = torch.from_numpy(uniform_pm1("input.control.context_xl", 77 * 2048).reshape(1, 77, 2048))
    y = torch.from_numpy(uniform_pm1("input.control.y", 2816).reshape(1, 2816))
    y = y.repeat(N, 1)
    # Feed y itself to the vector-condition embedding instead of the pooled
    # text and the time ids it is made of.
    xl.add_embedding.register_forward_pre_hook(lambda mod, args: (y,))
    with torch.no_grad():
        down, mid = xl(x, t, encoder_hidden_states=ctx_xl.repeat(N, 1, 1), controlnet_cond=hint.repeat(N, 1, 1, 1),
                       conditioning_scale=1.0, return_dict=False,
                       added_cond_kwargs={"text_embeds": torch.zeros(N, 2816 - 6 * 8),
                                          "time_ids": torch.zeros(N, 6)})
    controls = controls_of(down, mid)
    save("sdxl_controls.bin", torch.cat([c.flatten() for c in controls]))
    with open(os.path.join(OUT, "sdxl_tensors.txt"), "w") as f:
        f.write("# diffusers name, the engine name whose values it holds, PyTorch shape\n")
        for dn, vn, shape in sorted(xl_names):
            f.write(dn + " " + vn + " " + ",".join(str(s) for s in shape) + "\n")
    with open(os.path.join(OUT, "sdxl_shapes.txt"), "w") as f:
        f.write("# PyTorch shape of every control, in emission order\n")
        for c in controls:
            f.write(",".join(str(s) for s in c.shape) + "\n")
    print("sd1", len(names), "tensors; sdxl", len(xl_names), "tensors; controls", len(controls))


def control_image_bytes(width, height):
    """The control image of the generation case: interleaved RGB bytes."""
    u = uniform_pm1("input.control.image", width * height * 3)
    v = (u + np.float32(1.0)) * np.float32(0.5) * np.float32(255.0)
    return np.floor(v + np.float32(0.5)).astype(np.uint8).reshape(height, width, 3)


GENERATE = {"name": "fox_control", "prompt_ids": [320, 736, 3240, 530, 518, 2583, 267, 2870, 3086],
            "prompt": "a red fox in the snow, oil painting", "negative_prompt": "", "negative_ids": [],
            "seed": 42, "steps": 4, "cfg_scale": 7.0, "eta": 1.0, "width": 64, "height": 64,
            "control_strength": 0.9}


def generate():
    import json
    import ref_sd_pipeline as P
    import ref_txt2img as T
    from diffusers import StableDiffusionControlNetPipeline
    scalar_normal_run()
    cn = ControlNetModel(
        in_channels=4, conditioning_channels=3, layers_per_block=2, block_out_channels=(32, 64, 128, 128),
        down_block_types=("CrossAttnDownBlock2D",) * 3 + ("DownBlock2D",), cross_attention_dim=768,
        attention_head_dim=8, norm_num_groups=32, conditioning_embedding_out_channels=(16, 32, 96, 256)).eval()
    with torch.no_grad():
        for name, p in cn.named_parameters():
            p.copy_(T.stored("control_model." + control_name(name), tuple(p.shape)))
    case = dict(GENERATE)
    img = control_image_bytes(case["width"], case["height"])
    hint = torch.from_numpy(img.astype(np.float32) / np.float32(255.0)).permute(2, 0, 1).unsqueeze(0)
    # The engine's "discrete" sigmas of a 4-step request.
    meta = json.load(open(os.path.join(OUT, "..", "txt2img", "meta.json")))
    sigmas = next(c for c in meta["cases"] if c["steps"] == case["steps"])["sigmas"]

    base = P.make_pipeline(P.kl_autoencoder())
    pipe = StableDiffusionControlNetPipeline(vae=base.vae, text_encoder=base.text_encoder, tokenizer=base.tokenizer,
                                             unet=base.unet, controlnet=cn, scheduler=base.scheduler,
                                             safety_checker=None, feature_extractor=None,
                                             requires_safety_checker=False)
    pipe.set_progress_bar_config(disable=True)
    latent, image = P.run(pipe, case, sigmas, image=hint, controlnet_conditioning_scale=case["control_strength"])
    shape = tuple(latent.shape)
    out = {k: v for k, v in case.items() if not k.endswith("_ids")}
    out.update({"sigmas": [float(s) for s in sigmas], "ancestral_draws": case["steps"] - 1,
                "latent_file": "%s_latent_1x4x%dx%d.bin" % (case["name"], shape[2], shape[3]),
                "image_file": "%s_image_1x3x%dx%d.bin" % (case["name"], case["height"], case["width"]),
                "control_image": "input.control.image"})
    P.save(latent, OUT, out["latent_file"])
    P.save(image, OUT, out["image_file"])
    print(case["name"], "latent |max| %.3f" % float(latent.abs().max()), "image mean %.4f" % float(image.mean()))
    import diffusers
    with open(os.path.join(OUT, "generate.json"), "w") as f:
        json.dump({"torch": torch.__version__, "diffusers": diffusers.__version__, "case": out}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    if "--generate" in sys.argv:
        generate()
    else:
        main()
