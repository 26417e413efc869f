#!/usr/bin/env python3
"""Tensor names and shapes of text encoders (language models, T5 and the CLIP
text towers) and of a Wan 2.1 pipeline folder
as the pinned transformers / diffusers write them with save_pretrained.

Each text-encoder class is built tiny (2 layers, the names do not depend on
the widths), saved, and its safetensors keys listed with their PyTorch shapes
to tests/fixtures/layouts/<class>.txt ("name d0,d1,..."). A future change of
the saved layout changes these lists, and the loader tests that read them
fail.

The Z-Image folder is the ZImagePipeline of tools/ref/ref_z_image_pipeline.py
saved the same way (tests/fixtures/layouts/z_image_pipeline.txt; its lines
are described at z_image_pipeline below).

The Wan 2.1 text-to-video folder is the WanPipeline of
tools/ref/ref_wan_generate.py (the weights of its "one_expert" run) saved with
save_pretrained; tests/fixtures/layouts/wan21_pipeline.txt lists every
tensor of its transformer/, text_encoder/ and vae/ as
"component saved-name value-name d0,d1,...", where the value name is the name
under which the C++ test sets hold the same values (the transformer's
original checkpoint name, the text encoder's own name, the autoencoder's
diffusers name, which the autoencoder list maps). wan21_i2v_pipeline.txt
and wan21_flf2v_pipeline.txt list the image-to-video folders of
tools/ref/ref_wan_i2v_generate.py (its "i2v" and "flf2v" runs) the same way,
with their image_encoder/ (values keyed by the published vision tower's
names).

Run with the reference environment's python (tools/setup/requirements-ref.txt):
    python tools/ref/ref_saved_layouts.py
"""
import os
import sys
import tempfile

import torch
from safetensors import safe_open

sys.path.insert(0, os.path.dirname(__file__))

import transformers as T  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "layouts")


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
CLIP = dict(vocab_size=64, hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
            max_position_embeddings=16, projection_dim=32)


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
        "CLIPTextModel": T.CLIPTextModel(T.CLIPTextConfig(**CLIP)),
        "CLIPTextModelWithProjection": T.CLIPTextModelWithProjection(T.CLIPTextConfig(**CLIP)),
    }
    for name, model in models.items():
        rows = saved(model)["."]
        write(name, [f"{k} {shape(s)}" for k, s in rows])


def wan_pipeline(kind):
    """kind: "t2v", "i2v" or "flf2v" (3 blocks and the position table)."""
    import ref_wan
    import ref_wan_generate as t2v
    if kind != "t2v":
        import ref_wan_i2v_generate as i2v_ref
        layers, positions = (3, True) if kind == "flf2v" else (2, False)
        pipe = i2v_ref.WanImageToVideoPipeline(
            tokenizer=t2v.T5TokenizerFast(tokenizer_file=t2v.VOCAB), text_encoder=t2v.text_encoder(),
            vae=t2v.autoencoder(), scheduler=t2v.scheduler(), image_processor=i2v_ref.image_processor(),
            image_encoder=i2v_ref.image_encoder(),
            transformer=ref_wan.build(layers=layers, in_dim=36, image=True, positions=positions))
        originals = ref_wan.original_tensors(layers, 36, 16, image=True, positions=positions)
    else:
        pipe = t2v.WanPipeline(tokenizer=t2v.T5TokenizerFast(tokenizer_file=t2v.VOCAB),
                               text_encoder=t2v.text_encoder(), vae=t2v.autoencoder(), scheduler=t2v.scheduler(),
                               transformer=ref_wan.build())
        originals = ref_wan.original_tensors(2, 16, 16)
    # The transformer's saved names back to the original names (the values'
    # keys): the reference's own conversion, applied to the names. The image
    # encoder's values are keyed by the published vision tower's names.
    to_original = ref_wan.to_diffusers({n: n for n in originals})
    lines = []
    for comp, rows in sorted(saved(pipe).items()):
        for k, s in rows:
            if comp == "transformer":
                value = to_original.get(k, "?")
            elif comp == "image_encoder" and not k.startswith("vision_model."):
                value = "vision_model." + k
            else:
                value = k
            lines.append(f"{comp} {k} {value} {shape(s)}")
    write("wan21_pipeline" if kind == "t2v" else f"wan21_{kind}_pipeline", lines)


def z_image_value(comp, name, A=128, H=2, K=1):
    """Where the C++ test set holds the values of a saved tensor of the
    Z-Image folder's transformer or text encoder: (value name, rows begin,
    rows count, repeat), rows 0/0 for the whole tensor."""
    if comp == "text_encoder":
        return "text_encoders.llm.model." + name, 0, 0, 1
    for a, b in (("all_x_embedder.2-1.", "x_embedder."), ("all_final_layer.2-1.", "final_layer.")):
        if name.startswith(a):
            return b + name[len(a):], 0, 0, 1
    for part, begin, count, repeat in (("to_q", 0, A * H, 1), ("to_k", A * H, A * K, H // K),
                                       ("to_v", A * H + A * K, A * K, H // K)):
        if name.endswith(".attention." + part + ".weight"):
            return name[:-len(part + ".weight")] + "qkv.weight", begin, count, repeat
    for a, b in ((".attention.to_out.0.", ".attention.out."), (".attention.norm_q.", ".attention.q_norm."),
                 (".attention.norm_k.", ".attention.k_norm.")):
        name = name.replace(a, b)
    return name, 0, 0, 1


def z_image_pipeline():
    """ZImagePipeline of tools/ref/ref_z_image_pipeline.py saved; lines
    "component saved-name value-name value-shape saved-shape [begin+count*repeat]"
    (the rows of the value tensor the saved one holds, that many times over)
    for its transformer and text encoder. Each listed value is checked
    against the saved weight."""
    import numpy as np
    import ref_llm
    import ref_z_image
    import ref_z_image_pipeline as zp
    from fixture_weights import fixture_tensor
    from diffusers import FlowMatchEulerDiscreteScheduler, ZImagePipeline
    ref_llm.VOCAB = 151936
    text_encoder, _ = ref_llm.qwen3(0)
    pipe = ZImagePipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=zp.autoencoder(),
                          text_encoder=text_encoder, tokenizer=None, transformer=ref_z_image.build())
    modules = {"transformer": pipe.transformer, "text_encoder": pipe.text_encoder, "vae": pipe.vae}
    lines = []
    for comp, rows in sorted(saved(pipe).items()):
        # The engine builds the KL encoder at its published width, which this
        # tiny pipeline's is not: the test takes the set's own autoencoder.
        if comp not in modules or comp == "vae":
            continue
        params = dict(modules[comp].state_dict())
        for k, s in rows:
            value, begin, count, repeat = z_image_value(comp, k)
            whole = tuple(s)
            if count:
                whole = (ref_z_image.A * (ref_z_image.H + 2 * ref_z_image.K), s[1])
            elif k.endswith("_pad_token"):
                whole = (s[-1],)  # a vector in the single file
            v = fixture_tensor(value, whole)
            if count:
                v = np.tile(v[begin:begin + count], (repeat, 1))
            assert np.array_equal(v.reshape(s), params[k].numpy()), (comp, k)
            extra = f" {begin}+{count}*{repeat}" if count else ""
            lines.append(f"{comp} {k} {value} {shape(whole)} {shape(s)}{extra}")
    write("z_image_pipeline", lines)


if __name__ == "__main__":
    text_encoders()
    for kind in ("t2v", "i2v", "flf2v"):
        wan_pipeline(kind)
    z_image_pipeline()
