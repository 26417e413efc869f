#!/usr/bin/env python3
"""Tensor names of the LTX audio-video components as diffusers' classes store
them, next to the engine's checkpoint names, at the widths of the tiny test
sets (tools/test_model/ltxav.cpp, ltx_video_vae.cpp, audio_vae.cpp):

  transformer   LTX2VideoTransformer3DModel (prompt modulation on)
  connectors    LTX2TextConnectors (both projection forms)
  vae           AutoencoderKLLTX2Video (with and without the timestep-
                conditioned decoder)
  audio_vae     AutoencoderKLLTX2Audio
  vocoder       LTX2Vocoder and LTX2VocoderWithBWE
  text_encoder  Gemma3ForConditionalGeneration (text and vision towers)

The diffusers names are read from the classes' state dicts; the checkpoint
name of each comes from the mappings the reference scripts load the same
weights with (tools/ref/ref_ltxav.py, ref_ltx_vae.py, ref_ltx_audio_vae.py), which
the numerical tests hold against the engine. A name the engine does not read
(the vocoder's resampling filters, Gemma's vision tower) has "-". Of the
vocoder's residual blocks, whose names differ only in their index, blocks 0
and 4 are listed, and only the first block of the transformer and the first
layer of Gemma.

Writes tests/fixtures/ltx/diffusers_names.txt: "component diffusers engine",
and tests/fixtures/layouts/ltx2_pipeline.txt: the names a tiny LTX2Pipeline
of these components writes with save_pretrained (see pipeline_saved).
"""
import os
import re
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
import ref_ltx_vae  # noqa: E402
from ref_ltx_audio_vae import BWE, VOCODER, vocoder_checkpoint_name  # noqa: E402
from ref_ltxav import A, AF, C, D, HEADS, LAYERS, diffusers_name, engine_tensors  # noqa: E402

from diffusers import AutoencoderKLLTX2Audio, LTX2VideoTransformer3DModel  # noqa: E402
from diffusers.models.condition_embedders.condition_embedder_ltx2 import LTX2TextConnectors  # noqa: E402
from diffusers.pipelines.ltx2.vocoder import LTX2Vocoder, LTX2VocoderWithBWE  # noqa: E402
from transformers import Gemma3Config, Gemma3ForConditionalGeneration  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "ltx", "diffusers_names.txt")
DIFFUSION = "model.diffusion_model."


def tiny_transformer():
    return LTX2VideoTransformer3DModel(
        in_channels=C, out_channels=C, num_attention_heads=HEADS, attention_head_dim=D // HEADS,
        cross_attention_dim=D, gated_attn=True, cross_attn_mod=True, audio_in_channels=AF, audio_out_channels=AF,
        audio_num_attention_heads=HEADS, audio_attention_head_dim=A // HEADS, audio_cross_attention_dim=A,
        audio_gated_attn=True, audio_cross_attn_mod=True, num_layers=LAYERS, rope_type="split",
        use_prompt_embeddings=False)


def tiny_connectors(per_modality):
    return LTX2TextConnectors(
        caption_channels=64, text_proj_in_factor=7, video_connector_num_attention_heads=HEADS,
        video_connector_attention_head_dim=D // HEADS, video_connector_num_layers=1,
        video_connector_num_learnable_registers=8, video_gated_attn=True,
        audio_connector_num_attention_heads=HEADS, audio_connector_attention_head_dim=A // HEADS,
        audio_connector_num_layers=1, audio_connector_num_learnable_registers=8, audio_gated_attn=True,
        rope_type="split", per_modality_projections=per_modality, video_hidden_dim=D, audio_hidden_dim=A,
        proj_bias=per_modality)


def tiny_audio_vae():
    return AutoencoderKLLTX2Audio(base_channels=8, output_channels=2, ch_mult=(1, 2, 4), num_res_blocks=2,
                                  latent_channels=8, norm_type="pixel", causality_axis="height", mel_bins=64)


def transformer_rows():
    model = tiny_transformer()
    back = {diffusers_name(n): n for n in engine_tensors(True)}
    return [("transformer", n, DIFFUSION + back[n]) for n in model.state_dict()]


def connector_rows():
    rows = []
    for per_modality in (True, False):
        conn = tiny_connectors(per_modality)
        back = {}
        for n in engine_tensors(False, connector_layers=1):
            for stream in ("video", "audio"):
                head = stream + "_embeddings_connector."
                if n.startswith(head):
                    d = n[len(head):].replace("transformer_1d_blocks.", "transformer_blocks.")
                    back[stream + "_connector." + diffusers_name(d)] = DIFFUSION + n
        for n in conn.state_dict():
            if n in back:
                if per_modality:  # the connectors are the same in both forms
                    rows.append(("connectors", n, back[n]))
                continue
            head, _, rest = n.partition(".")
            engine = {"video_text_proj_in": "video_aggregate_embed", "audio_text_proj_in": "audio_aggregate_embed",
                      "text_proj_in": "projection"}[head]
            rows.append(("connectors", n, "text_embedding_projection." + engine + "." + rest))
    return rows


def vae_rows():
    rows = []
    for conditioned in (False, True):
        for n in ref_ltx_vae.build(conditioned).state_dict():
            rows.append(("vae", n, "first_stage_model." + ref_ltx_vae.to_checkpoint(n)))
    return rows


def audio_rows():
    ae = tiny_audio_vae()
    stats = {"latents_mean": "mean-of-means", "latents_std": "std-of-means"}
    rows = []
    for n in ae.state_dict():
        engine = "audio_vae." + (("per_channel_statistics." + stats[n]) if n in stats else n)
        rows.append(("audio_vae", n, engine))
    for bwe, voc in ((False, LTX2Vocoder(**VOCODER)), (True, LTX2VocoderWithBWE(**VOCODER, **BWE))):
        for n in voc.state_dict():
            # Two of the residual blocks stand for the rest (same names).
            m = re.search(r"resnets\.(\d+)\.", n)
            if m and m.group(1) not in ("0", "4"):
                continue
            engine = "-" if n.startswith("resampler.") else vocoder_checkpoint_name(n, bwe)
            rows.append(("vocoder", n, engine))
    return rows


def gemma_rows():
    config = Gemma3Config(
        text_config=dict(hidden_size=64, intermediate_size=128, num_hidden_layers=2, num_attention_heads=2,
                         num_key_value_heads=1, head_dim=32, vocab_size=64),
        vision_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2,
                           image_size=28, patch_size=14),
        mm_tokens_per_image=4)
    model = Gemma3ForConditionalGeneration(config)
    rows = []
    for n in model.state_dict():
        head = "model.language_model."
        engine = "text_encoders.llm.model." + n[len(head):] if n.startswith(head) else "-"
        rows.append(("text_encoder", n, engine))
    return rows


def pipeline_saved():
    """The tiny LTX2Pipeline (the components above, Gemma 3 at the widths of
    tools/ref/ref_llm.py) saved with save_pretrained: every file's tensors as
    "component name d0,d1,...", second and later blocks and layers left out
    (named like the first)."""
    import tempfile

    import ref_llm
    from diffusers import FlowMatchEulerDiscreteScheduler, LTX2Pipeline
    from safetensors import safe_open
    lm, _ = ref_llm.gemma3(0)
    text_encoder = Gemma3ForConditionalGeneration(Gemma3Config(
        text_config=lm.config.to_dict(), mm_tokens_per_image=4,
        vision_config=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2,
                           image_size=28, patch_size=14)))
    transformer = tiny_transformer()
    connectors = tiny_connectors(True)
    audio_vae = tiny_audio_vae()
    pipe = LTX2Pipeline(scheduler=FlowMatchEulerDiscreteScheduler(), vae=ref_ltx_vae.build(False),
                        audio_vae=audio_vae, text_encoder=text_encoder, tokenizer=None, connectors=connectors,
                        transformer=transformer, vocoder=LTX2Vocoder(**VOCODER))
    lines = []
    with tempfile.TemporaryDirectory() as d:
        pipe.save_pretrained(d)
        for root, _, files in sorted(os.walk(d)):
            for f in sorted(files):
                if not f.endswith(".safetensors"):
                    continue
                with safe_open(os.path.join(root, f), "pt") as st:
                    for k in st.keys():
                        if re.search(r"(transformer_blocks|layers|resnets)\.[1-9]\d*\.", k):
                            continue
                        shape = ",".join(str(x) for x in st.get_slice(k).get_shape())
                        lines.append("%s %s %s" % (os.path.relpath(root, d), k, shape))
    import diffusers
    import transformers
    out = os.path.join(os.path.dirname(OUT), "..", "layouts", "ltx2_pipeline.txt")
    with open(out, "w") as f:
        f.write("# save_pretrained of diffusers %s, transformers %s\n" % (diffusers.__version__,
                                                                       transformers.__version__))
        f.write("\n".join(lines) + "\n")


def main():
    torch.manual_seed(0)
    pipeline_saved()
    rows = transformer_rows() + connector_rows() + vae_rows() + audio_rows() + gemma_rows()
    seen = set()
    # Second blocks and layers are named like the first.
    rows = [r for r in rows if not re.search(r"(transformer_blocks|layers)\.1\.", r[1])]
    with open(OUT, "w") as f:
        f.write("# component, diffusers name, engine name ('-': not read)\n")
        for row in rows:
            if row not in seen:
                seen.add(row)
                f.write(" ".join(row) + "\n")
    print(len(seen), "names")


if __name__ == "__main__":
    main()
