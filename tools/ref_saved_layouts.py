#!/usr/bin/env python3
"""Tensor names and shapes of text encoders and of a Wan 2.1 pipeline folder
as the pinned transformers / diffusers write them with save_pretrained.

Each text-encoder class is built tiny (2 layers, the names do not depend on
the widths), saved, and its safetensors keys listed with their PyTorch shapes
to tests/fixtures/layouts/<class>.txt ("name d0,d1,..."). A future change of
the saved layout changes these lists, and the loader tests that read them
fail.

The Wan 2.1 text-to-video folder is the WanPipeline of
tools/ref_wan_generate.py (the weights of its "one_expert" run) saved with
save_pretrained; tests/fixtures/layouts/wan21_pipeline.txt lists every
tensor of its transformer/, text_encoder/ and vae/ as
"component saved-name value-name d0,d1,...", where the value name is the name
under which the C++ test sets hold the same values (the transformer's
original checkpoint name, the text encoder's own name, the autoencoder's
diffusers name, which the autoencoder list maps).
"""
import os
import sys
import tempfile

import torch
from safetensors import safe_open

sys.path.insert(0, os.path.dirname(__file__))

import transformers as T  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "layouts")


def saved(model_or_pipe, sub=None):
    with tempfile.TemporaryDirectory() as d:
        model_or_pipe.save_pretrained(d)
        rows = {}
        for root, _, files in os.walk(d):
            for f in sorted(files):
                if not f.endswith(".safetensors"):
                    continue
                comp = os.path.relpath(root, d)
                with safe_open(os.path.join(root, f), "pt") as s:
                    for k in s.keys():
                        rows.setdefault(comp, []).append((k, tuple(s.get_slice(k).get_shape())))
        return rows


def shape(s):
    return ",".join(str(x) for x in s)


def write(name, lines):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".txt"), "w") as f:
        f.write(f"# save_pretrained of transformers {T.__version__}")
        try:
            import diffusers
            f.write(f", diffusers {diffusers.__version__}")
        except ImportError:
            pass
        f.write("\n")
        for line in lines:
            f.write(line + "\n")
    print(name, len(lines))


TEXT = dict(vocab_size=64, hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
            num_key_value_heads=1, head_dim=16)
QWEN_VISION = dict(depth=1, hidden_size=32, intermediate_size=64, num_heads=2, out_hidden_size=32)
T5 = dict(vocab_size=64, d_model=32, d_kv=16, d_ff=64, num_layers=2, num_heads=2, feed_forward_proj="gated-gelu")


def text_encoders():
    torch.manual_seed(0)
    models = {
        "Qwen3Model": T.Qwen3Model(T.Qwen3Config(**TEXT)),
        "Qwen3ForCausalLM": T.Qwen3ForCausalLM(T.Qwen3Config(**TEXT)),
        "MistralModel": T.MistralModel(T.MistralConfig(**TEXT)),
        "Qwen2_5_VLForConditionalGeneration": T.Qwen2_5_VLForConditionalGeneration(
            T.Qwen2_5_VLConfig(text_config=TEXT, vision_config=dict(QWEN_VISION, fullatt_block_indexes=[0]))),
        "Qwen2_5_VLModel": T.Qwen2_5_VLModel(
            T.Qwen2_5_VLConfig(text_config=TEXT, vision_config=dict(QWEN_VISION, fullatt_block_indexes=[0]))),
        "Qwen3VLForConditionalGeneration": T.Qwen3VLForConditionalGeneration(
            T.Qwen3VLConfig(text_config=TEXT, vision_config=dict(QWEN_VISION, deepstack_visual_indexes=[0]))),
        "Qwen3VLModel": T.Qwen3VLModel(
            T.Qwen3VLConfig(text_config=TEXT, vision_config=dict(QWEN_VISION, deepstack_visual_indexes=[0]))),
        "Mistral3ForConditionalGeneration": T.Mistral3ForConditionalGeneration(T.Mistral3Config(
            text_config=dict(model_type="mistral", **TEXT),
            vision_config=dict(model_type="pixtral", hidden_size=32, intermediate_size=64, num_hidden_layers=1,
                               num_attention_heads=2, head_dim=16))),
        "T5EncoderModel": T.T5EncoderModel(T.T5Config(**T5)),
        "UMT5EncoderModel": T.UMT5EncoderModel(T.UMT5Config(**T5)),
        "T5ForConditionalGeneration": T.T5ForConditionalGeneration(T.T5Config(**T5)),
    }
    for name, model in models.items():
        rows = saved(model)["."]
        write(name, [f"{k} {shape(s)}" for k, s in rows])


def wan_pipeline():
    import ref_wan
    import ref_wan_generate
    pipe = ref_wan_generate.WanPipeline(
        tokenizer=ref_wan_generate.T5TokenizerFast(tokenizer_file=ref_wan_generate.VOCAB),
        text_encoder=ref_wan_generate.text_encoder(), vae=ref_wan_generate.autoencoder(),
        scheduler=ref_wan_generate.scheduler(), transformer=ref_wan.build())
    # The transformer's saved names back to the original names (the values'
    # keys): the reference's own conversion, applied to the names.
    originals = ref_wan.original_tensors(2, 16, 16)
    to_original = ref_wan.to_diffusers({n: n for n in originals})
    lines = []
    for comp, rows in sorted(saved(pipe).items()):
        for k, s in rows:
            value = to_original.get(k, "?") if comp == "transformer" else k
            lines.append(f"{comp} {k} {value} {shape(s)}")
    write("wan21_pipeline", lines)


if __name__ == "__main__":
    text_encoders()
    wan_pipeline()
