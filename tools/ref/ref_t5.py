#!/usr/bin/env python3
"""Reference hidden states of the T5 v1.1 and umT5 encoders and of the CLIP
vision tower, from transformers modules filled with the shared fixture
values (tools/ref/fixture_weights.py) under their published tensor names.

T5 / umT5: model width 64, 2 heads of 64, feed-forward 128, 2 blocks, the
published row counts (32128 / 256384), gated GELU. Each case is written to
tests/fixtures/t5/<case>.txt:
  line 1: the token ids
  line 2: the attention mask (1 token, 0 padding) or "-" for none
  then one line per token with its last hidden state.

CLIP vision (tests/fixtures/clip_vision/<case>.txt): hidden 64, 2 heads,
intermediate 128, 3 layers, projection 48, image 224, patch 14. The input
image of batch entry b is x[c, y, x] = sin(0.05 x + 0.07 y + 1.3 c + b).
Each case holds the shape line then the values in ggml order (innermost
first): "hidden" cases the encoder output of the chosen layer for tokens
0..3 and 255..256 of every image, "pooled" the projected class vector.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402

ROOT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures")


def fill(model, rename=lambda n: n):
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name == "encoder.embed_tokens.weight":
                continue  # tied to shared.weight
            p.copy_(torch.from_numpy(fixture_tensor(rename(name), tuple(p.shape)).copy()))


def t5_ids(n, vocab):
    # spread over the whole table, the last one near its end
    return [(i * 7919 + 13) % (vocab - 1) + 1 for i in range(n - 1)] + [vocab - 5]


def write_t5(name, ids, mask, states):
    os.makedirs(os.path.join(ROOT, "t5"), exist_ok=True)
    with open(os.path.join(ROOT, "t5", name + ".txt"), "w") as f:
        f.write(" ".join(str(i) for i in ids) + "\n")
        f.write((" ".join(str(m) for m in mask) if mask is not None else "-") + "\n")
        for row in states:
            f.write(" ".join(f"{v:.9g}" for v in row) + "\n")


def t5_cases():
    from transformers import T5Config, T5EncoderModel, UMT5Config, UMT5EncoderModel
    for variant, vocab in [("t5", 32128), ("umt5", 256384)]:
        kw = dict(vocab_size=vocab, d_model=64, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
                  relative_attention_num_buckets=32, relative_attention_max_distance=128,
                  feed_forward_proj="gated-gelu", dropout_rate=0.0, layer_norm_epsilon=1e-6,
                  tie_word_embeddings=False)
        if variant == "t5":
            model = T5EncoderModel(T5Config(**kw))
        else:
            model = UMT5EncoderModel(UMT5Config(**kw))
        model.eval()
        fill(model)
        ids = t5_ids(12, vocab)
        with torch.no_grad():
            out = model(input_ids=torch.tensor([ids])).last_hidden_state[0].numpy()
        write_t5(variant, ids, None, out)
        # the same tokens followed by 4 padding positions, masked
        padded = ids + [0, 0, 0, 0]
        mask = [1] * len(ids) + [0] * 4
        with torch.no_grad():
            out = model(input_ids=torch.tensor([padded]),
                        attention_mask=torch.tensor([mask])).last_hidden_state[0].numpy()
        write_t5(variant + "_mask", padded, mask, out)
        print(variant, "peak", float(np.abs(out).max()))


def clip_vision_image(batch):
    c = np.arange(3).reshape(3, 1, 1)
    y = np.arange(224).reshape(1, 224, 1)
    x = np.arange(224).reshape(1, 1, 224)
    return np.stack([np.sin(0.05 * x + 0.07 * y + 1.3 * c + b) for b in range(batch)]).astype(np.float32)


def write_cv(name, shape, values):
    os.makedirs(os.path.join(ROOT, "clip_vision"), exist_ok=True)
    with open(os.path.join(ROOT, "clip_vision", name + ".txt"), "w") as f:
        f.write(" ".join(str(s) for s in shape) + "\n")
        f.write(" ".join(f"{v:.9g}" for v in values.reshape(-1)) + "\n")


def clip_vision_cases():
    from transformers import CLIPVisionConfig, CLIPVisionModelWithProjection
    for act, tag in [("gelu", ""), ("quick_gelu", "_quick")]:
        cfg = CLIPVisionConfig(hidden_size=64, intermediate_size=128, num_attention_heads=2, num_hidden_layers=3,
                               projection_dim=48, image_size=224, patch_size=14, hidden_act=act,
                               layer_norm_eps=1e-5)
        model = CLIPVisionModelWithProjection(cfg)
        model.eval()
        fill(model)
        pixels = torch.from_numpy(clip_vision_image(2))
        with torch.no_grad():
            out = model(pixel_values=pixels, output_hidden_states=True)
        hs = out.hidden_states  # embeddings after pre-norm, then each layer
        rows = [0, 1, 2, 3, 255, 256]
        for skip, index in [("last", -1), ("skip2", -2)]:
            h = hs[index][:, rows, :].numpy()  # [batch, rows, hidden]
            write_cv(f"hidden_{skip}{tag}", [64, len(rows), 2], h)
        write_cv(f"pooled{tag}", [48, 2], out.image_embeds.numpy())
        print("clip vision", act, "peak", float(hs[-1].abs().max()))


def main():
    torch.manual_seed(0)
    t5_cases()
    clip_vision_cases()
    print("fixtures written to", ROOT)


if __name__ == "__main__":
    main()
