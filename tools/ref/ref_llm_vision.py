#!/usr/bin/env python3
"""Reference outputs of the LLM vision towers (Qwen 2.5-VL, Qwen 3-VL).

Each tower is the transformers vision model at width 64 (16 heads of 4),
filled with the shared fixture values (tools/ref/fixture_weights.py) under the
engine's names "text_encoders.llm.visual.*" (fused qkv, 3-D patch kernel,
the kernel rounded through float16 as the engine holds it).

The input picture [W, H, C] is the fixture stream "llm_vision.image" (values
2u - 1, ggml order, width fastest); it fills both time slots of every patch.
A frame block [W, H, 2, C] is the stream "llm_vision.frames".

Writes tests/fixtures/llm_vision/<case>.txt: line 1 "width height tokens
outputs", then one line per output: its name and tokens x 64 values (token
major, raster order of the merge groups).

The Qwen 2.5-VL merger uses GELU with the tanh approximation in the engine
while transformers' module uses the exact GELU; the reference swaps in the
tanh form so that it computes what the engine is meant to compute.
"""
import os
import sys

import numpy as np
import torch
from transformers.models.qwen2_5_vl.configuration_qwen2_5_vl import Qwen2_5_VLVisionConfig
from transformers.models.qwen2_5_vl.modeling_qwen2_5_vl import Qwen2_5_VisionTransformerPretrainedModel
from transformers.models.qwen3_vl.configuration_qwen3_vl import Qwen3VLVisionConfig
from transformers.models.qwen3_vl.modeling_qwen3_vl import Qwen3VLVisionModel

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor, uniform_pm1  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "llm_vision")
P = "text_encoders.llm.visual."
HIDDEN = 64


def fill(model):
    with torch.no_grad():
        for name, p in model.named_parameters():
            v = conv_kernel_as_held(fixture_tensor(P + name, tuple(p.shape)))
            p.copy_(torch.from_numpy(np.ascontiguousarray(v)))


def picture(width, height):
    return uniform_pm1("llm_vision.image", 3 * height * width).reshape(3, height, width)


CLIP_MEAN = np.array([0.48145466, 0.4578275, 0.40821073], dtype=np.float32)
CLIP_STD = np.array([0.26862954, 0.26130258, 0.27577711], dtype=np.float32)


def reference_image(index, width, height):
    """Reference image k of the conditioner test: the stream
    "llm_vision.ref<k>" mapped to [0, 1], CLIP-normalised as the conditioner
    does at an unchanged size."""
    u = uniform_pm1(f"llm_vision.ref{index}", 3 * height * width).reshape(3, height, width)
    x = (u + np.float32(1.0)) * np.float32(0.5)
    return (x - CLIP_MEAN[:, None, None]) / CLIP_STD[:, None, None]


def frame_block(width, height):
    # ggml [W, H, T, C] -> numpy [C, T, H, W]
    return uniform_pm1("llm_vision.frames", 3 * 2 * height * width).reshape(3, 2, height, width)


def patch_rows(frames, patch, merge=2):
    """frames [C, T, H, W] -> [N, C*T*P*P] rows in merge-group order."""
    c, t, h, w = frames.shape
    gh, gw = h // patch // merge, w // patch // merge
    x = frames.reshape(c, t, gh, merge, patch, gw, merge, patch)
    x = x.transpose(2, 5, 3, 6, 0, 1, 4, 7)
    return np.ascontiguousarray(x.reshape(gh * gw * merge * merge, c * t * patch * patch))


def qwen25(layers):
    cfg = Qwen2_5_VLVisionConfig(depth=layers, hidden_size=HIDDEN, intermediate_size=96, num_heads=16,
                                 out_hidden_size=64, patch_size=14, window_size=112,
                                 fullatt_block_indexes=[7, 15, 23, 31])
    cfg._attn_implementation = "eager"
    m = Qwen2_5_VisionTransformerPretrainedModel(cfg).eval()
    m.merger.mlp[1] = torch.nn.GELU(approximate="tanh")
    fill(m)
    return m


def qwen3(layers, deepstack):
    cfg = Qwen3VLVisionConfig(depth=layers, hidden_size=HIDDEN, intermediate_size=96, num_heads=16,
                              out_hidden_size=64, patch_size=16, num_position_embeddings=48 * 48,
                              deepstack_visual_indexes=deepstack)
    cfg._attn_implementation = "eager"
    m = Qwen3VLVisionModel(cfg).eval()
    fill(m)
    return m


def run(model, frames, patch):
    rows = torch.from_numpy(patch_rows(frames, patch))
    _, _, h, w = frames.shape
    grid = torch.tensor([[1, h // patch, w // patch]])
    with torch.no_grad():
        out = model(rows, grid_thw=grid)
    outs = [out.pooler_output]
    for d in getattr(out, "deepstack_features", None) or []:
        outs.append(d)
    return [o.float().numpy() for o in outs]


def write(case, width, height, outs):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, case + ".txt"), "w") as f:
        f.write(f"{width} {height} {outs[0].shape[0]} {len(outs)}\n")
        for i, o in enumerate(outs):
            f.write(("main" if i == 0 else f"deepstack{i - 1}") + " " +
                    " ".join(f"{v:.8g}" for v in o.reshape(-1)) + "\n")
    print(case, [o.shape for o in outs], float(max(np.abs(o).max() for o in outs)))


def main():
    torch.manual_seed(0)
    # 196 x 140: merged grid 5 x 7, windows of 4 x 4, 4 x 3, 1 x 4 and 1 x 3.
    m = qwen25(8)
    img = picture(196, 140)
    write("qwen25vl_196x140", 196, 140, run(m, np.stack([img, img], axis=1), 14))

    # The two reference images of the conditioner's end-to-end test.
    for k, (w, h) in enumerate([(84, 56), (56, 56)]):
        img = reference_image(k, w, h)
        write(f"qwen25vl_ref{k}_{w}x{h}", w, h, run(m, np.stack([img, img], axis=1), 14))

    m = qwen3(24, [5, 11, 17])
    img = picture(96, 64)
    write("qwen3vl_96x64", 96, 64, run(m, np.stack([img, img], axis=1), 16))
    write("qwen3vl_block_96x64", 96, 64, run(m, frame_block(96, 64), 16))

    m = qwen3(4, [])
    write("qwen3vl_plain_96x64", 96, 64, run(m, np.stack([img, img], axis=1), 16))


if __name__ == "__main__":
    main()
