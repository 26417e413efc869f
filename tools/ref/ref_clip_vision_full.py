#!/usr/bin/env python3
"""A full-size ViT-H/14 vision tower with projection (hidden 1280, 16 heads,
32 layers, MLP 5120, projection 1024, GELU) for the opt-in check of
tests/clip_vision/test_clip_vision_files.cpp: transformers'
CLIPVisionModelWithProjection with its own seeded random initialisation,
saved in F32 under the published names, and its outputs on the test image
(x[c, y, x] = sin(0.05 x + 0.07 y + 1.3 c) for the single image).

Writes into --out (about 2.5 GB):
  clip_vision_h.safetensors   the weights;
  pooled.txt                  shape line "1024 1", then the projected vector;
  hidden_skip2.txt            shape line "1280 6 1", then the penultimate
                              layer's rows 0..3, 255, 256 (ggml order).

    .refenv/bin/python tools/ref/ref_clip_vision_full.py --out build/qd_vit_h
    QD_VIT_H_DIR=build/qd_vit_h build/test_clip_vision_files --gtest_filter='*FullSize*'
"""
import argparse
import os

import numpy as np
import torch


def image():
    c = np.arange(3).reshape(3, 1, 1)
    y = np.arange(224).reshape(1, 224, 1)
    x = np.arange(224).reshape(1, 1, 224)
    return np.sin(0.05 * x + 0.07 * y + 1.3 * c)[None].astype(np.float32)


def write(path, shape, values):
    with open(path, "w") as f:
        f.write(" ".join(str(s) for s in shape) + "\n")
        f.write(" ".join(f"{v:.9g}" for v in values.reshape(-1)) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default="build/qd_vit_h")
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    from safetensors.torch import save_file
    from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection

    torch.set_num_threads(a.threads)
    torch.manual_seed(0)
    cfg = CLIPVisionConfig(hidden_size=1280, intermediate_size=5120, num_attention_heads=16, num_hidden_layers=32,
                           projection_dim=1024, image_size=224, patch_size=14, hidden_act="gelu",
                           layer_norm_eps=1e-5)
    model = CLIPVisionModelWithProjection(cfg).eval()
    os.makedirs(a.out, exist_ok=True)
    save_file({k: v.contiguous() for k, v in model.state_dict().items()},
              os.path.join(a.out, "clip_vision_h.safetensors"))
    with torch.no_grad():
        out = model(pixel_values=torch.from_numpy(image()), output_hidden_states=True)
    rows = [0, 1, 2, 3, 255, 256]
    write(os.path.join(a.out, "hidden_skip2.txt"), [1280, len(rows), 1], out.hidden_states[-2][:, rows, :].numpy())
    write(os.path.join(a.out, "pooled.txt"), [1024, 1], out.image_embeds.numpy())
    print("written to", a.out, "pooled peak %.4g" % float(out.image_embeds.abs().max()))


if __name__ == "__main__":
    main()
