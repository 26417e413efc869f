#!/usr/bin/env python3
"""Reference prompt encodings of the Flux conditioner (CLIP-L + T5) from
diffusers' FluxPipeline.encode_prompt (max_sequence_length 256), with small
encoders filled with the shared fixture values (tools/fixture_weights.py):

  CLIP-L: transformers CLIPTextModel, hidden 32, intermediate 64, 2 heads,
          2 layers, quick GELU; values under "text_model.*";
  T5:     transformers T5EncoderModel, width 64, 2 heads of 64, ff 128,
          2 blocks, 32128 rows, gated GELU.

The tokenizers are the published documents the engine embeds (.deps/vocab):
the T5 document read by T5TokenizerFast, and a CLIPTokenizerFast built from
the CLIP merges the way the published vocabulary is built.

    /work/refenv/bin/python tools/ref_t5_conditioners.py

Writes tests/fixtures/conditioning/flux.txt: per prompt a line "prompt <text>",
a line "pooled" with the 32 values, and lines "row <i>" with the context row
of token i for the rows listed in ROWS.
"""
import json
import os
import sys
import tempfile

import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fixtures", "conditioning")
VOCAB = os.path.join(ROOT, ".deps", "vocab")
PROMPTS = ["a photo of a cat", "", "A red car, parked by the sea at dusk"]
ROWS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255]


def fill(model, rename=lambda n: n):
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name == "encoder.embed_tokens.weight":
                continue
            p.copy_(torch.from_numpy(fixture_tensor(rename(name), tuple(p.shape)).copy()))


def clip_name(name):
    """Values of a CLIP text tower live under "text_model.*" (some versions of
    the module leave that level out of the parameter names)."""
    return name if name.startswith(("text_model.", "text_projection")) else "text_model." + name


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for c in cs]


def clip_tokenizer(tmp, pad_token):
    from transformers import CLIPTokenizerFast
    lines = open(os.path.join(VOCAB, "clip_merges.txt"), encoding="utf-8").read().split("\n")[1:48895]
    merges = [tuple(l.split(" ", 1)) for l in lines]
    vocab = bytes_to_unicode()
    vocab += [v + "</w>" for v in vocab]
    vocab += ["".join(m) for m in merges] + ["<|startoftext|>", "<|endoftext|>"]
    json.dump({v: i for i, v in enumerate(vocab)}, open(os.path.join(tmp, "vocab.json"), "w"))
    open(os.path.join(tmp, "merges.txt"), "w", encoding="utf-8").write(
        "#version: 0.2\n" + "\n".join(" ".join(m) for m in merges) + "\n")
    return CLIPTokenizerFast(os.path.join(tmp, "vocab.json"), os.path.join(tmp, "merges.txt"), pad_token=pad_token,
                             model_max_length=77)


def main():
    from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline
    from transformers import CLIPTextConfig, CLIPTextModel, T5Config, T5EncoderModel, T5TokenizerFast

    clip = CLIPTextModel(CLIPTextConfig(vocab_size=49408, hidden_size=32, intermediate_size=64, num_attention_heads=2,
                                        num_hidden_layers=2, max_position_embeddings=77, hidden_act="quick_gelu",
                                        projection_dim=32, bos_token_id=49406, eos_token_id=49407,
                                        pad_token_id=49407)).eval()
    fill(clip, clip_name)
    t5 = T5EncoderModel(T5Config(vocab_size=32128, d_model=64, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
                                 feed_forward_proj="gated-gelu", dropout_rate=0.0)).eval()
    fill(t5)
    with tempfile.TemporaryDirectory() as tmp:
        tok = clip_tokenizer(tmp, "<|endoftext|>")
        tok2 = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=512)
        pipe = FluxPipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=None, text_encoder=clip, tokenizer=tok,
                            text_encoder_2=t5, tokenizer_2=tok2, transformer=None)
        os.makedirs(OUT, exist_ok=True)
        with open(os.path.join(OUT, "flux.txt"), "w", encoding="utf-8") as f:
            for p in PROMPTS:
                with torch.no_grad():
                    embeds, pooled, _ = pipe.encode_prompt(prompt=p, prompt_2=None, max_sequence_length=256)
                f.write(f"prompt {p}\n")
                f.write("pooled " + " ".join(f"{v:.9g}" for v in pooled[0].tolist()) + "\n")
                for r in ROWS:
                    f.write(f"row {r} " + " ".join(f"{v:.9g}" for v in embeds[0, r].tolist()) + "\n")
                print(repr(p), "ids", tok2(p).input_ids[:12], "clip", tok(p).input_ids[:12])
    print("fixtures written to", OUT)


if __name__ == "__main__":
    main()
