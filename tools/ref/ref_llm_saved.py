#!/usr/bin/env python3
"""Text encoders as transformers saves them, where the saved form is not the
one the engine's runner reads: Mistral Small 3.2 (Mistral3ForConditionalGeneration,
the Flux.2 dev text encoder), Gemma 3 (Gemma3ForConditionalGeneration, the
LTX audio-video text encoder) and GPT-OSS (GptOssForCausalLM, the Lens text
encoder).

Each is the class around the language model of tools/ref/ref_llm.py (same
sizes, same fixture values under the engine's names), with a tiny vision
tower where the class has one. It is saved with save_pretrained, loaded back
with from_pretrained, and its language model run on the cases' token ids.

Writes:
  tests/fixtures/layouts/saved_<class>.txt: every tensor of the saved file,
    "name d0,d1,... digest", digest = sum of v[i] * w(i) over the tensor's
    elements in PyTorch order, w(i) = ((i * 7919) % 1009) / 1009 - 0.5; the
    engine's test builds the saved tensors from the fixture values and checks
    them against it (names, shapes, and where each value went).
  tests/fixtures/llm/<case>.txt for the lengths ref_llm.py has no case of,
    in its format; for the lengths it has, the reloaded model's states are
    checked against its fixture instead.

GPT-OSS's YaRN rotary is run as the published configuration asks, the
correction range left fractional ("truncate": false); the script prints how
far the range rounded to whole dimensions would take the states.

Run with the reference environment's python:
    python tools/ref/ref_llm_saved.py
"""
import os
import sys
import tempfile

import numpy as np
import torch
from safetensors import safe_open

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402

import transformers as T  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures")


def digest(v):
    v = v.reshape(-1).double().numpy()
    w = ((np.arange(v.size, dtype=np.int64) * 7919) % 1009) / 1009.0 - 0.5
    return float((v * w).sum())


def mistral3():
    lm, _ = ref_llm.mistral(1e9, True)(0)
    vision = dict(model_type="pixtral", hidden_size=32, intermediate_size=64, num_hidden_layers=1,
                  num_attention_heads=2, head_dim=16)
    full = T.Mistral3ForConditionalGeneration(T.Mistral3Config(text_config=lm.config.to_dict(),
                                                                vision_config=vision))
    full.model.language_model.load_state_dict(lm.state_dict())
    return full, lambda m: m.model.language_model


def gemma3():
    lm, _ = ref_llm.gemma3(0)
    vision = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2, image_size=32,
                  patch_size=16)
    full = T.Gemma3ForConditionalGeneration(T.Gemma3Config(text_config=lm.config.to_dict(), vision_config=vision,
                                                           mm_tokens_per_image=4))
    full.model.language_model.load_state_dict(lm.state_dict())
    return full, lambda m: m.model.language_model


def gpt_oss():
    lm, _ = ref_llm.gpt_oss_model(False)
    full = T.GptOssForCausalLM(lm.config)
    full.model.load_state_dict(lm.state_dict())
    return full, lambda m: m.model


CLASSES = [
    # class, builder, arch, cases (case name, tokens, stored rows; an existing
    # ref_llm.py case is checked, a new one written)
    ("Mistral3ForConditionalGeneration", mistral3, "mistral_small3.2",
     [("mistral_small3.2", 16, None), ("mistral_small3.2_120", 120, [0, 1, 2, 50, 99, 100, 118, 119])]),
    ("Gemma3ForConditionalGeneration", gemma3, "gemma3_12b",
     [("gemma3_12b_16", 16, [0, 1, 2, 5, 8, 11, 14, 15]),
      ("gemma3_12b_120", 120, [0, 1, 2, 50, 99, 100, 118, 119]),
      ("gemma3_12b", 1100, [0, 1, 500, 1023, 1024, 1025, 1098, 1099])]),
    ("GptOssForCausalLM", gpt_oss, "gpt_oss_20b",
     [("gpt_oss_20b_16", 16, [0, 1, 2, 5, 8, 11, 14, 15]),
      ("gpt_oss_20b", 200, [0, 1, 100, 127, 128, 129, 198, 199])]),
]


def main():
    torch.manual_seed(0)
    os.makedirs(os.path.join(ROOT, "layouts"), exist_ok=True)
    for cls, build, arch, cases in CLASSES:
        full, language_model = build()
        with tempfile.TemporaryDirectory() as d:
            full.save_pretrained(d)
            lines = []
            with safe_open(os.path.join(d, "model.safetensors"), "pt") as s:
                for k in s.keys():
                    v = s.get_tensor(k)
                    lines.append("%s %s %.9g" % (k, ",".join(str(x) for x in v.shape), digest(v)))
            with open(os.path.join(ROOT, "layouts", "saved_%s.txt" % cls), "w") as f:
                f.write("# save_pretrained of transformers %s\n" % T.__version__)
                f.write("\n".join(lines) + "\n")
            reloaded = getattr(T, cls).from_pretrained(d, attn_implementation="eager").eval()
        lm = language_model(reloaded)
        for case, n, rows in cases:
            states = ref_llm.run(lm, lm.layers, n)
            old = ref_llm.read(case)
            if old is None:
                ref_llm.write(case, arch, n, len(lm.layers), states, rows if rows is not None else list(range(n)))
                continue
            _, old_rows, old_states = old
            worst = max(float((states[k][old_rows].double() - old_states[k]).abs().max()) for k in old_states)
            peak = max(float(old_states[k].abs().max()) for k in old_states)
            print("%s: the saved and reloaded %s gives ref_llm.py's states within %.3g (largest state %.3g)"
                  % (case, cls, worst, peak))
            assert worst < 1e-6 * max(1.0, peak) * 10, case
        if arch == "gpt_oss_20b":
            # The correction range rounded outward to whole dimensions.
            lm.config.rope_parameters["truncate"] = True
            lm.rotary_emb = type(lm.rotary_emb)(lm.config)
            for case, n, rows in cases:
                rounded = ref_llm.run(lm, lm.layers, n)
                _, rows_, published = ref_llm.read(case)
                worst = max(float((rounded[k][rows_].double() - published[k]).abs().max()) for k in published)
                peak = max(float(published[k].abs().max()) for k in published)
                print("%s: the rounded YaRN correction range differs by %.3g (largest state %.3g)" % (case, worst, peak))


if __name__ == "__main__":
    main()
