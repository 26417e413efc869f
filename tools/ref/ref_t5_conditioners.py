#!/usr/bin/env python3
"""Reference prompt encodings of the Flux conditioner (CLIP-L + T5) from
diffusers' FluxPipeline.encode_prompt (max_sequence_length 256), with small
encoders filled with the shared fixture values (tools/ref/fixture_weights.py):

  CLIP-L: transformers CLIPTextModel, hidden 32, intermediate 64, 2 heads,
          2 layers, quick GELU; values under "text_model.*";
  T5:     transformers T5EncoderModel, width 64, 2 heads of 64, ff 128,
          2 blocks, 32128 rows, gated GELU.

The tokenizers are the published documents the engine embeds (.deps/vocab):
the T5 document read by T5TokenizerFast, and a CLIPTokenizerFast built from
the CLIP merges the way the published vocabulary is built.

    .refenv/bin/python tools/ref/ref_t5_conditioners.py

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
from ref_tokenizers import bytes_to_unicode  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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


def clip_tokenizer(tmp, pad_token):
    from transformers import CLIPTokenizerFast
    lines = open(os.path.join(VOCAB, "clip_merges.txt"), encoding="utf-8").read().split("\n")[1:48895]
    merges = [tuple(l.split(" ", 1)) for l in lines]
    vocab = list(bytes_to_unicode().values())
    vocab += [v + "</w>" for v in vocab]
    vocab += ["".join(m) for m in merges] + ["<|startoftext|>", "<|endoftext|>"]
    json.dump({v: i for i, v in enumerate(vocab)}, open(os.path.join(tmp, "vocab.json"), "w"))
    open(os.path.join(tmp, "merges.txt"), "w", encoding="utf-8").write(
        "#version: 0.2\n" + "\n".join(" ".join(m) for m in merges) + "\n")
    return CLIPTokenizerFast(os.path.join(tmp, "vocab.json"), os.path.join(tmp, "merges.txt"), pad_token=pad_token,
                             model_max_length=77)


SD3_ROWS = [0, 1, 2, 3, 6, 7, 76, 77, 78, 79, 80, 83, 153]
SD3_FEATURES = list(range(0, 128)) + list(range(4032, 4096))


def sd3():
    """StableDiffusion3Pipeline.encode_prompt (max_sequence_length 77) with
    CLIP-L 32 wide (quick GELU, text projection set to identity), CLIP-bigG
    48 wide (GELU, projection 40) and T5 4096 wide (2 heads of 64, ff 128,
    2 blocks, 32128 rows). Writes tests/fixtures/conditioning/sd3.txt: per
    prompt "prompt <text>", "pooled" (72 values), and "row <i>" with the
    features SD3_FEATURES of context row i."""
    from diffusers import FlowMatchEulerDiscreteScheduler, StableDiffusion3Pipeline
    from transformers import CLIPTextConfig, CLIPTextModelWithProjection, T5Config, T5EncoderModel, T5TokenizerFast

    def clip(hidden, inter, act, proj):
        m = CLIPTextModelWithProjection(CLIPTextConfig(
            vocab_size=49408, hidden_size=hidden, intermediate_size=inter, num_attention_heads=2,
            num_hidden_layers=2, max_position_embeddings=77, hidden_act=act, projection_dim=proj,
            bos_token_id=49406, eos_token_id=49407, pad_token_id=49407)).eval()
        fill(m, clip_name)
        return m

    clip_l = clip(32, 64, "quick_gelu", 32)
    with torch.no_grad():
        clip_l.text_projection.weight.copy_(torch.eye(32))
    clip_g = clip(48, 96, "gelu", 40)
    t5 = T5EncoderModel(T5Config(vocab_size=32128, d_model=4096, d_kv=64, d_ff=128, num_layers=2, num_heads=2,
                                 feed_forward_proj="gated-gelu", dropout_rate=0.0)).eval()
    fill(t5)
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryDirectory() as tmp2:
        tok = clip_tokenizer(tmp, "<|endoftext|>")
        tok_g = clip_tokenizer(tmp2, "!")
        tok3 = T5TokenizerFast(tokenizer_file=os.path.join(VOCAB, "t5_tokenizer.json"), model_max_length=512)
        pipe = StableDiffusion3Pipeline(transformer=None, scheduler=FlowMatchEulerDiscreteScheduler(), vae=None,
                                        text_encoder=clip_l, tokenizer=tok, text_encoder_2=clip_g, tokenizer_2=tok_g,
                                        text_encoder_3=t5, tokenizer_3=tok3)
        with open(os.path.join(OUT, "sd3.txt"), "w", encoding="utf-8") as f:
            for p in PROMPTS[:2]:
                with torch.no_grad():
                    embeds, _, pooled, _ = pipe.encode_prompt(prompt=p, prompt_2=None, prompt_3=None,
                                                              do_classifier_free_guidance=False,
                                                              max_sequence_length=77)
                print("sd3", repr(p), tuple(embeds.shape), tuple(pooled.shape), "pad id", tok_g.pad_token_id)
                f.write(f"prompt {p}\n")
                f.write("pooled " + " ".join(f"{v:.9g}" for v in pooled[0].tolist()) + "\n")
                for r in SD3_ROWS:
                    f.write(f"row {r} " + " ".join(f"{embeds[0, r, c].item():.9g}" for c in SD3_FEATURES) + "\n")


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
    sd3()
    print("fixtures written to", OUT)


if __name__ == "__main__":
    main()
