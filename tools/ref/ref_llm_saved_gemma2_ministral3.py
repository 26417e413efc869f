#!/usr/bin/env python3
"""Gemma 2 and Ministral 3 text encoders as transformers saves them.

Each class below is built at the tiny sizes of tools/ref/ref_llm.py, its
language model filled with the same fixture values, saved with
save_pretrained and loaded back with from_pretrained. The reloaded model's
hidden states are checked against the states of ref_llm.py's cases
(tests/fixtures/llm/<case>.txt) on every stored row, so the engine's test of
the saved layout compares with transformers through those files; the script
stops when they differ by more than 1e-5 of their peak.

Writes tests/fixtures/llm/saved/<class>.txt: a comment line with the
versions, then one line per saved tensor, "saved-name value-name d0,d1,...":
the value name is the engine's name whose fixture values the tensor holds
("text_encoders.llm.model." + the language model's own name), or the saved
name itself for the parts no encoder reads (vision tower, projector, output
head), which the script fills with the fixture values of that name too. Every
saved language-model tensor is checked to hold exactly its value name's
fixture values (the q and k projections times the case's scale).

    .refenv/bin/python tools/ref/ref_llm_saved_gemma2_ministral3.py
"""
import os
import sys
import tempfile

import torch
from safetensors import safe_open

sys.path.insert(0, os.path.dirname(__file__))
import ref_llm  # noqa: E402
from fixture_weights import fixture_tensor  # noqa: E402

import transformers as T  # noqa: E402

OUT = os.path.join(ref_llm.OUT, "saved")
PIXTRAL = dict(model_type="pixtral", hidden_size=32, intermediate_size=64, num_hidden_layers=1, num_attention_heads=2,
               head_dim=16)


def mistral3_config():
    return T.Mistral3Config(text_config=ref_llm.ministral3_config().to_dict(), vision_config=PIXTRAL)


# class, builder of an unfilled model, the language model inside it, the
# reference cases (case, q/k scale)
GEMMA2_CASES = [("gemma2_2b_sharp", ref_llm.QK_SHARP), ("gemma2_2b_long", 1.0)]
MINISTRAL3_CASES = [("ministral3.3b", 1.0), ("ministral3.3b_long", 1.0)]
CLASSES = [
    ("Gemma2Model", lambda: T.Gemma2Model(ref_llm.gemma2_config()), lambda m: m, GEMMA2_CASES),
    # published with the output head tied to the token table: not saved
    ("Gemma2ForCausalLM", lambda: T.Gemma2ForCausalLM(ref_llm.gemma2_config(tie_word_embeddings=True)),
     lambda m: m.model, GEMMA2_CASES),
    ("Ministral3ForCausalLM", lambda: T.Ministral3ForCausalLM(ref_llm.ministral3_config()), lambda m: m.model,
     MINISTRAL3_CASES),
    # the Ernie Image pipeline's text encoder
    ("Mistral3Model", lambda: T.Mistral3Model(mistral3_config()), lambda m: m.language_model, MINISTRAL3_CASES),
    # the published Ministral 3 checkpoints
    ("Mistral3ForConditionalGeneration", lambda: T.Mistral3ForConditionalGeneration(mistral3_config()),
     lambda m: m.model.language_model, MINISTRAL3_CASES),
]
HEADS = ["model.language_model.", "language_model.model.", "language_model.", "model.", ""]


def language_name(saved, lm_names):
    for head in HEADS:
        if saved.startswith(head) and saved[len(head):] in lm_names:
            return saved[len(head):]
    return None


def fill(model, lm, scale):
    lm_params = {id(p) for p in lm.parameters()}
    transform = ref_llm.scaled_qk(scale)
    with torch.no_grad():
        for name, p in lm.named_parameters():
            p.copy_(transform(name, name, tuple(p.shape)))
        for name, p in model.named_parameters():
            if id(p) not in lm_params:
                p.copy_(torch.from_numpy(fixture_tensor(name, tuple(p.shape)).copy()))


def check_saved(cls_name, build, inner, scale):
    model = build().eval()
    lm = inner(model)
    fill(model, lm, scale)
    lm_names = {n for n, _ in lm.named_parameters()}
    with tempfile.TemporaryDirectory() as d:
        model.save_pretrained(d)
        rows = []
        for f in sorted(os.listdir(d)):
            if not f.endswith(".safetensors"):
                continue
            with safe_open(os.path.join(d, f), "pt") as s:
                for k in s.keys():
                    t = s.get_tensor(k)
                    rel = language_name(k, lm_names)
                    if rel is None:
                        rows.append((k, k, tuple(t.shape)))
                        continue
                    want = ref_llm.scaled_qk(scale)(rel, rel, tuple(t.shape))
                    assert torch.equal(t.float(), want), (cls_name, k)
                    rows.append((k, ref_llm.P + rel, tuple(t.shape)))
        reloaded = type(model).from_pretrained(d, attn_implementation="eager").eval()
    assert len({r[1] for r in rows if r[1].startswith(ref_llm.P)}) == len(lm_names), cls_name
    return rows, inner(reloaded)


def main():
    os.makedirs(OUT, exist_ok=True)
    for cls_name, build, inner, cases in CLASSES:
        torch.manual_seed(0)
        listed = None
        for case, scale in cases:
            rows, lm = check_saved(cls_name, build, inner, scale)
            listed = listed or rows
            n, keep, want = ref_llm.read(case)
            got = ref_llm.run(lm, lm.layers, n)
            peak = max(float(v.abs().max()) for v in want.values())
            diff = max(float((got[k][keep] - want[k]).abs().max()) for k in want)
            print("%-34s %-20s reloaded vs %s.txt: %.3g (peak %.4g)" % (cls_name, case, case, diff, peak))
            assert diff <= 1e-5 * peak, (cls_name, case, diff)
        with open(os.path.join(OUT, cls_name + ".txt"), "w") as f:
            f.write("# save_pretrained of transformers %s\n" % T.__version__)
            for saved, value, shape in listed:
                f.write("%s %s %s\n" % (saved, value, ",".join(str(x) for x in shape)))


if __name__ == "__main__":
    main()
