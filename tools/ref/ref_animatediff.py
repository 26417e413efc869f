#!/usr/bin/env python3
"""Reference output of the small SD 1.x UNet with AnimateDiff motion modules.

The UNet is the one of tools/ref/ref_unet.py (model_channels 32, multipliers
1, 2, 4, 4; 8 heads; context 768). A diffusers MotionAdapter with the same
channel list (two modules per down level, three per up level, 8 heads,
32 groups, 32 encoding positions), with and without the middle module, is
joined to it by UNetMotionModel.from_unet2d. Every weight holds the shared
fixture values of its name in the motion-module file layout
("down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight" ...);
the positional table, a buffer in the reference, gets fixture values too,
and the file stores it once per attention block.

One deliberate change to the reference: its temporal transformer
normalises the group statistics over all frames of the clip at once, while
the engine normalises each frame on its own, as the modules' own layout
does; the reference's group norm is wrapped to run frame by frame.

Writes tests/fixtures/animatediff/: the weight list of the file with the
middle module (stored name, value name, shape; the file without it leaves
out the "mid_block." rows) and the predictions for a 16-frame clip at 8x8.
The same modules in diffusers' layout, as MotionAdapter.save_pretrained
writes them: the list of the names in the file it writes (with the value
name of each, so the file holds the same weights) and its config.json.
"""
import json
import tempfile

import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402
from ref_unet import tiny_unet  # noqa: E402
import diffusers  # noqa: E402
from diffusers import MotionAdapter, UNetMotionModel  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "animatediff")
FRAMES, W, H = 16, 8, 8
CHANNELS = (32, 64, 128, 128)


class PerFrameGroupNorm(torch.nn.Module):
    """Group norm of [B, C, T, H, W] with statistics per frame."""

    def __init__(self, norm):
        super().__init__()
        self.norm = norm

    def forward(self, x):
        b, c, t, h, w = x.shape
        y = self.norm(x.permute(0, 2, 1, 3, 4).reshape(b * t, c, h, w))
        return y.reshape(b, t, c, h, w).permute(0, 2, 1, 3, 4)


def motion_names(name):
    """File names of a motion parameter of UNetMotionModel (several for the
    positional table, which the file keeps per attention block)."""
    p = name.split(".")
    if p[0] == "mid_block":
        head, rest = "mid_block.motion_modules." + p[2], p[3:]
    else:
        head, rest = ".".join(p[:4]), p[4:]
    head += ".temporal_transformer."
    if rest[0] != "transformer_blocks":
        return [head + ".".join(rest)]
    blk, part = head + "transformer_blocks." + rest[1] + ".", rest[2:]
    if part[0] == "pos_embed":
        return [blk + f"attention_blocks.{i}.pos_encoder.pe" for i in (0, 1)]
    mapped = {"norm1": "norms.0", "norm2": "norms.1", "norm3": "ff_norm", "attn1": "attention_blocks.0",
              "attn2": "attention_blocks.1"}.get(part[0], part[0])
    return [blk + ".".join([mapped] + part[1:])]


def motion_model(unet, mid, per_frame=True):
    """UNetMotionModel joining unet to a MotionAdapter that holds the fixture
    values of the motion-module file, its temporal group norms run frame by
    frame (as the stock class has them with per_frame False: over the whole
    clip); with the adapter and the (stored name, value name, shape) rows of
    the file."""
    adapter = MotionAdapter(block_out_channels=CHANNELS, motion_layers_per_block=2, motion_num_attention_heads=8,
                            motion_norm_num_groups=32, motion_max_seq_length=32, use_motion_mid_block=mid)
    model = UNetMotionModel.from_unet2d(unet, adapter).eval()
    rows = []
    with torch.no_grad():
        for name, p in list(model.named_parameters()) + list(model.named_buffers()):
            if ".motion_modules." not in name:
                continue
            stored = motion_names(name)
            value = stored[0]
            p.copy_(torch.from_numpy(conv_kernel_as_held(fixture_tensor(value, tuple(p.shape)))))
            rows += [(s, value, tuple(p.shape)) for s in stored]
        for m in model.modules():
            if per_frame and type(m).__name__ == "AnimateDiffTransformer3D":
                m.norm = PerFrameGroupNorm(m.norm)
    return model, adapter, rows


def write_diffusers_layout(model, adapter, rows):
    """The modules of model saved by MotionAdapter.save_pretrained: every
    name of the file it writes is a motion parameter of model (so the file
    holds the weights of the original-layout rows), listed with its value
    name; and the config.json it writes."""
    from safetensors import safe_open

    # (The temporal group norms are wrapped to run frame by frame.)
    held = {k.replace(".norm.norm.", ".norm."): v for k, v in model.state_dict().items()}
    with torch.no_grad():
        adapter.load_state_dict({k: held[k] for k in adapter.state_dict()}, strict=True)
    folder = tempfile.mkdtemp()
    adapter.save_pretrained(folder)
    with safe_open(os.path.join(folder, "diffusion_pytorch_model.safetensors"), "pt") as f:
        names = sorted(f.keys())
        shapes = {k: tuple(f.get_slice(k).get_shape()) for k in names}
    values = {r[1] for r in rows}
    with open(os.path.join(OUT, "motion_tensors_diffusers.txt"), "w") as out:
        out.write(f"# name in MotionAdapter.save_pretrained's file, value name, PyTorch shape; "
                  f"diffusers {diffusers.__version__}\n")
        for k in names:
            value = motion_names(k)[0]
            assert value in values, k
            out.write(f"{k} {value} " + ",".join(str(d) for d in shapes[k]) + "\n")
    # Every weight of the original layout is in the diffusers file (the
    # positional table once per transformer block).
    assert {motion_names(k)[0] for k in names} == values
    with open(os.path.join(folder, "config.json")) as f:
        config = json.load(f)
    with open(os.path.join(OUT, "motion_adapter_config.json"), "w") as f:
        json.dump(config, f, indent=2, sort_keys=True)
        f.write("\n")


def main():
    os.makedirs(OUT, exist_ok=True)
    unet = tiny_unet()
    ctx = torch.from_numpy(uniform_pm1("input.animatediff.context", 77 * 768).reshape(1, 77, 768))
    x = torch.from_numpy(uniform_pm1("input.animatediff.x", FRAMES * 4 * H * W).reshape(FRAMES, 4, H, W))
    for mid in (True, False):
        model, adapter, rows = motion_model(unet, mid)
        with torch.no_grad():
            sample = x.permute(1, 0, 2, 3).unsqueeze(0)  # [1, C, F, H, W]
            out = model(sample, torch.tensor([500.0]), encoder_hidden_states=ctx.repeat(FRAMES, 1, 1)).sample
        out = out[0].permute(1, 0, 2, 3).contiguous()  # [F, C, H, W]
        tag = "mid" if mid else "nomid"
        out.numpy().astype("<f4").tofile(os.path.join(OUT, f"eps_{tag}.bin"))
        assert len(set(r[0] for r in rows)) == len(rows)
        if not mid:
            # The file without the middle module is the other one less it.
            assert sorted(rows) == sorted(r for r in listed if not r[0].startswith("mid_block."))
            continue
        listed = rows
        write_diffusers_layout(model, adapter, rows)
        with open(os.path.join(OUT, "motion_tensors.txt"), "w") as f:
            f.write(f"# stored name, value name and PyTorch shape; torch {torch.__version__}\n")
            for s, v, shape in sorted(rows):
                f.write(f"{s} {v} " + ",".join(str(d) for d in shape) + "\n")
        print(tag, tuple(out.shape), float(out.abs().max()), len(rows), "tensors")


if __name__ == "__main__":
    main()
