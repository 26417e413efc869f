#!/usr/bin/env python3
"""Reference hidden states of the eight decoder-only text encoders.

Each architecture is a transformers model at hidden width 64 with the
architecture's fixed head count and head width, filled with the shared
fixture values (tools/ref/fixture_weights.py) under the engine's tensor names.
The token table has 1024 rows: the fixture values of a row do not depend on
the row count, so the engine's test may build the same table at any size.

For every case the script writes tests/fixtures/llm/<case>.txt:
  line 1: architecture name, token count, layer count
  line 2: the rows (token indices) stored
  then one line per state: "embed" (scaled input embeddings), "layer<k>" (raw
  output of decoder layer k, 1-based) and "final" (after the final norm),
  each followed by the stored rows' values.
Token i of a case is (i * 7919 + 13) % 1000 + 1. A "_long" case is the
architecture on a 120-token prompt (rows kept: LONG_ROWS); "gemma2_2b_sharp"
holds its q and k projections times QK_SHARP, so that attention scores reach
the soft cap.

Where the engine's file layout differs from the transformers module the
values are moved, not changed:
  - Gemma 3 norms are stored with the +1 applied (the module adds it);
  - Mistral Small 3.2 rotates adjacent pairs, so its q/k rows are stored
    interleaved per head (the module rotates halves);
  - GPT-OSS expert matrices are stored [expert, out, in] (the module keeps
    them [expert, in, out]), gate and up interleaved in the fused rows; the
    "_split" case stores gate and up as two tensors.
GPT-OSS rotates with YaRN as its published configuration asks: the
correction range left fractional ("truncate": false).
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "llm")
P = "text_encoders.llm.model."
HIDDEN = 64
VOCAB = 1024


def token_ids(n):
    return [(i * 7919 + 13) % 1000 + 1 for i in range(n)]


def fx(name, shape):
    return torch.from_numpy(fixture_tensor(P + name, tuple(shape)).copy())


def interleaved_to_halves(w, heads, head_dim):
    """Rows stored as adjacent pairs per head -> rows in two halves per head."""
    w = w.reshape(heads, head_dim // 2, 2, -1)
    return torch.cat([w[:, :, 0], w[:, :, 1]], dim=1).reshape(heads * head_dim, -1)


def fill(model, rename=lambda n: n, transform=None):
    """Every parameter from the fixture value of its engine name."""
    with torch.no_grad():
        for name, p in model.named_parameters():
            ours = rename(name)
            if transform is not None:
                v = transform(name, ours, tuple(p.shape))
            else:
                v = fx(ours, p.shape)
            assert tuple(v.shape) == tuple(p.shape), (name, v.shape, p.shape)
            p.copy_(v)


def run(model, layers, n_tokens):
    captured = {}

    def hook(i):
        def f(_m, _inp, out):
            captured[i] = out[0] if isinstance(out, tuple) else out
        return f

    handles = [layer.register_forward_hook(hook(i)) for i, layer in enumerate(layers)]
    ids = torch.tensor([token_ids(n_tokens)])
    with torch.no_grad():
        out = model(input_ids=ids, output_hidden_states=True)
    for h in handles:
        h.remove()
    states = {"embed": out.hidden_states[0][0]}
    for i in range(len(layers)):
        states["layer%d" % (i + 1)] = captured[i].reshape(n_tokens, -1)
    states["final"] = out.last_hidden_state[0]
    return states


def write(case, arch, n_tokens, n_layers, states, rows, keys=None):
    """keys: the states stored (default: every one)."""
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, case + ".txt"), "w") as f:
        f.write("%s %d %d\n" % (arch, n_tokens, n_layers))
        f.write(" ".join(str(r) for r in rows) + "\n")
        for key in keys or ["embed"] + ["layer%d" % (i + 1) for i in range(n_layers)] + ["final"]:
            v = states[key][rows].float().numpy().reshape(-1)
            f.write(key + " " + " ".join("%.8g" % x for x in v) + "\n")
    peak = max(float(states[k].abs().max()) for k in states)
    print(case, "largest magnitude %.4g" % peak)


def read(case):
    """A case written by write(): (tokens, stored rows, states), each state a
    float64 tensor [rows, hidden]; None when the case has no file."""
    path = os.path.join(OUT, case + ".txt")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        lines = f.read().splitlines()
    n_tokens = int(lines[0].split()[1])
    rows = [int(r) for r in lines[1].split()]
    states = {}
    for line in lines[2:]:
        key, *vals = line.split()
        states[key] = torch.tensor([float(v) for v in vals], dtype=torch.float64).reshape(len(rows), -1)
    return n_tokens, rows, states


def common(**kw):
    base = dict(vocab_size=VOCAB, hidden_size=HIDDEN, num_hidden_layers=2, max_position_embeddings=4096,
                tie_word_embeddings=False, attn_implementation="eager")
    base.update(kw)
    return base


def qwen25vl(n):
    from transformers import Qwen2Config, Qwen2Model
    cfg = Qwen2Config(**common(intermediate_size=96, num_attention_heads=28, num_key_value_heads=4, head_dim=128,
                               rms_norm_eps=1e-6, rope_parameters={"rope_type": "default", "rope_theta": 1000000.0}))
    m = Qwen2Model(cfg).eval()
    fill(m)
    return m, m.layers


def qwen3(n):
    from transformers import Qwen3Config, Qwen3Model
    cfg = Qwen3Config(**common(intermediate_size=96, num_attention_heads=32, num_key_value_heads=8, head_dim=128,
                               rms_norm_eps=1e-6, attention_bias=False,
                               rope_parameters={"rope_type": "default", "rope_theta": 1000000.0}))
    m = Qwen3Model(cfg).eval()
    fill(m)
    return m, m.layers


def qwen3vl(n):
    from transformers import Qwen3VLTextConfig, Qwen3VLTextModel
    cfg = Qwen3VLTextConfig(**common(intermediate_size=96, num_attention_heads=32, num_key_value_heads=8,
                                     head_dim=128, rms_norm_eps=1e-6, attention_bias=False,
                                     rope_parameters={"rope_type": "default", "rope_theta": 5000000.0,
                                                      "mrope_section": [24, 20, 20],
                                                      "mrope_interleaved": True}))
    m = Qwen3VLTextModel(cfg).eval()
    fill(m)
    return m, m.layers


def mistral(theta, interleaved, layers=2):
    def build(n):
        from transformers import MistralConfig, MistralModel
        cfg = MistralConfig(**common(num_hidden_layers=layers, intermediate_size=96, num_attention_heads=32,
                                     num_key_value_heads=8,
                                     head_dim=128, rms_norm_eps=1e-5, sliding_window=None,
                                     rope_parameters={"rope_type": "default", "rope_theta": theta}))
        m = MistralModel(cfg).eval()

        def transform(name, ours, shape):
            v = fx(ours, shape)
            if interleaved and (name.endswith("q_proj.weight") or name.endswith("k_proj.weight")):
                v = interleaved_to_halves(v, shape[0] // 128, 128)
            return v
        fill(m, transform=transform)
        return m, m.layers
    return build


# Gemma 3's block norms: transformers' names -> the engine's (those of its
# GGUF files).
GEMMA3_NAMES = {"post_attention_layernorm": "post_attention_norm",
                "pre_feedforward_layernorm": "post_attention_layernorm",
                "post_feedforward_layernorm": "post_ffw_norm"}


def gemma3_engine_name(name):
    for a, b in GEMMA3_NAMES.items():
        if "." + a + "." in name:
            return name.replace("." + a + ".", "." + b + ".")
    return name


def gemma3(n):
    from transformers import Gemma3TextConfig, Gemma3TextModel
    cfg = Gemma3TextConfig(**common(num_hidden_layers=6, intermediate_size=96, num_attention_heads=16,
                                    num_key_value_heads=8, head_dim=256, rms_norm_eps=1e-6, sliding_window=1024,
                                    query_pre_attn_scalar=256, hidden_activation="gelu_pytorch_tanh",
                                    rope_parameters={
                                        "full_attention": {"rope_type": "linear", "factor": 8.0,
                                                           "rope_theta": 1000000.0},
                                        "sliding_attention": {"rope_type": "default", "rope_theta": 10000.0}}))
    m = Gemma3TextModel(cfg).eval()

    def transform(name, ours, shape):
        v = fx(ours, shape)
        if "norm" in name:
            v = v - 1.0  # the module multiplies by (1 + weight)
        return v
    fill(m, gemma3_engine_name, transform)
    return m, m.layers


# Gemma 2 2B as published: attention logits soft-capped at 50 (the final
# logit cap of 30 only touches the output head, which no encoder runs).
GEMMA2 = dict(intermediate_size=96, num_attention_heads=8, num_key_value_heads=4, head_dim=256, rms_norm_eps=1e-6,
              query_pre_attn_scalar=256, attn_logit_softcapping=50.0, final_logit_softcapping=30.0,
              sliding_window=4096, hidden_activation="gelu_pytorch_tanh",
              rope_parameters={"rope_type": "default", "rope_theta": 10000.0})


def gemma2_config(**kw):
    from transformers import Gemma2Config
    return Gemma2Config(**common(**dict(GEMMA2, **kw)))


def scaled_qk(scale):
    """Fixture values with the q and k projections times scale: scores
    large enough that the soft cap bends them strongly."""
    def transform(name, ours, shape):
        v = fx(ours, shape)
        if name.endswith("q_proj.weight") or name.endswith("k_proj.weight"):
            v = v * scale
        return v
    return transform


def gemma2_model(cls=None, qk_scale=1.0, **kw):
    import transformers
    m = (cls or transformers.Gemma2Model)(gemma2_config(**kw)).eval()
    fill(m, transform=scaled_qk(qk_scale))
    return m


def gemma2(qk_scale=1.0):
    def build(n):
        m = gemma2_model(qk_scale=qk_scale)
        return m, m.layers
    return build


# Ministral 3 as published: YaRN rotary (factor 16 over 16384 positions,
# equal mscale pair: no attention scale) and the query scale past 16384
# positions, which these prompts do not reach.
MINISTRAL3_ROPE = {"rope_type": "yarn", "rope_theta": 1000000.0, "factor": 16.0,
                   "original_max_position_embeddings": 16384, "max_position_embeddings": 262144,
                   "beta_fast": 32.0, "beta_slow": 1.0, "mscale": 1.0, "mscale_all_dim": 1.0,
                   "llama_4_scaling_beta": 0.1}


def ministral3_config(**kw):
    from transformers import Ministral3Config
    return Ministral3Config(**common(intermediate_size=96, num_attention_heads=32, num_key_value_heads=8,
                                     head_dim=128, rms_norm_eps=1e-5, sliding_window=None,
                                     max_position_embeddings=262144, rope_parameters=dict(MINISTRAL3_ROPE), **kw))


def ministral3(n):
    from transformers import Ministral3Model
    m = Ministral3Model(ministral3_config()).eval()
    fill(m)
    return m, m.layers


def gpt_oss(split):
    return lambda n: gpt_oss_model(split)


def gpt_oss_model(split):
    from transformers import GptOssConfig, GptOssModel
    cfg = GptOssConfig(**common(intermediate_size=32, num_attention_heads=64, num_key_value_heads=8, head_dim=64,
                                num_local_experts=32, num_experts_per_tok=4, rms_norm_eps=1e-5,
                                sliding_window=128, attention_bias=True,
                                rope_parameters={"rope_type": "yarn", "factor": 32.0, "beta_fast": 32.0,
                                                 "beta_slow": 1.0, "truncate": False,
                                                 "original_max_position_embeddings": 4096,
                                                 "rope_theta": 150000.0}))
    m = GptOssModel(cfg).eval()
    E, I, H = 32, 32, HIDDEN

    def transform(name, ours, shape):
        lp = name.rsplit(".mlp.", 1)[0] + ".mlp."
        if split and name.endswith("experts.gate_up_proj"):
            gate = fx(lp + "experts.gate_proj.weight", (E, I, H)).transpose(1, 2)
            up = fx(lp + "experts.up_proj.weight", (E, I, H)).transpose(1, 2)
            return torch.stack([gate, up], dim=-1).reshape(E, H, 2 * I)
        if split and name.endswith("experts.gate_up_proj_bias"):
            gate = fx(lp + "experts.gate_proj.bias", (E, I))
            up = fx(lp + "experts.up_proj.bias", (E, I))
            return torch.stack([gate, up], dim=-1).reshape(E, 2 * I)
        if name.endswith("experts.gate_up_proj"):
            return fx(lp + "experts.gate_up_proj.weight", (E, 2 * I, H)).transpose(1, 2)
        if name.endswith("experts.gate_up_proj_bias"):
            return fx(lp + "experts.gate_up_proj.bias", (E, 2 * I))
        if name.endswith("experts.down_proj"):
            return fx(lp + "experts.down_proj.weight", (E, H, I)).transpose(1, 2)
        if name.endswith("experts.down_proj_bias"):
            return fx(lp + "experts.down_proj.bias", (E, H))
        if name.endswith("self_attn.sinks"):
            return fx(name, shape)
        return fx(ours, shape)
    fill(m, lambda nm: nm.replace("post_attention_layernorm", "post_attention_norm"), transform)
    return m, m.layers


# The q and k scale of the "_sharp" cases (attention scores up to ~100).
QK_SHARP = 4.0
# Rows kept of a prompt past 100 tokens.
LONG_ROWS = [0, 1, 17, 64, 101, 118, 119]

CASES = [
    # case, arch, builder, tokens, stored rows (None: all)
    ("qwen2.5vl", "qwen2.5vl", qwen25vl, 16, None),
    ("qwen3", "qwen3", qwen3, 16, None),
    ("qwen3vl", "qwen3vl", qwen3vl, 16, None),
    ("mistral_small3.2", "mistral_small3.2", mistral(1e9, True), 16, None),
    ("ministral3.3b", "ministral3.3b", ministral3, 16, None),
    ("ministral3.3b_long", "ministral3.3b", ministral3, 120, LONG_ROWS),
    ("gemma2_2b", "gemma2_2b", gemma2(), 16, None),
    ("gemma2_2b_long", "gemma2_2b", gemma2(), 120, LONG_ROWS),
    ("gemma2_2b_sharp", "gemma2_2b", gemma2(QK_SHARP), 16, None),
    ("gemma3_12b", "gemma3_12b", gemma3, 1100, [0, 1, 500, 1023, 1024, 1025, 1098, 1099]),
    ("gpt_oss_20b", "gpt_oss_20b", gpt_oss(False), 200, [0, 1, 100, 127, 128, 129, 198, 199]),
    ("gpt_oss_20b_split", "gpt_oss_20b", gpt_oss(True), 200, [0, 1, 100, 127, 128, 129, 198, 199]),
]


def main():
    torch.manual_seed(0)
    only = set(sys.argv[1:])
    for case, arch, build, n, rows in CASES:
        if only and case not in only:
            continue
        model, layers = build(n)
        states = run(model, layers, n)
        write(case, arch, n, len(layers), states, rows if rows is not None else list(range(n)))


if __name__ == "__main__":
    main()
