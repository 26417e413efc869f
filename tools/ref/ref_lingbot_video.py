#!/usr/bin/env python3
"""Reference predictions of the LingBot Video transformer on the tiny test
sets of tools/test_model/lingbot_video.cpp.

No published class implements this network, so the transformer below is an
independent PyTorch transcription of the model's description (single stream:
video patch tokens then projected text tokens, per-block shift/scale/gate
modulation with tanh gates and a learned table, RMS-normed q/k per head,
interleaved rotary pairs over (frame, row, column) with the text on frame
positions 1..L and the video after it). It is weaker evidence than a
published class: it checks the engine against a second reading of the same
description.

The mixture-of-experts feed-forward is transformers' DeepseekV3MoE (sigmoid
router, correction bias for the choice only, group-limited top-k, weights
renormalised and scaled, one shared expert). Its renormalisation adds 1e-20
to the weight sum where the engine clamps the sum at 2^-14; the sums here are
sums of k sigmoid scores, far above the clamp, so the two agree.

Weights are the fixture values of tools/ref/fixture_weights.py under the engine's
names (without prefix). Inputs in ggml order: "lb.x" latent [W, H, T, C],
"lb.context" text states [64, L]. Time 700.

Each case goes to tests/fixtures/lingbot_video/<case>.txt: the ggml shape
line, then the prediction in ggml order, one value a line.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_tensor  # noqa: E402

from transformers import DeepseekV3Config  # noqa: E402
from transformers.models.deepseek_v3.modeling_deepseek_v3 import DeepseekV3MoE  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "lingbot_video")
D, TEXT, FREQ, FFN = 128, 64, 256, 256
HEAD = 128  # the rotary width: hidden D is D / 128 heads
PATCH = (1, 2, 2)
AXES = (32, 48, 48)
THETA = 256.0
EPS = 1e-6
# Routing constants of the sparse blocks (the expert count and width come
# from the tensors).
TOP_K, N_GROUP, TOPK_GROUP, ROUTE_SCALE, N_SHARED = 8, 4, 2, 2.5, 1


def tensor_shapes(spec):
    """Name -> PyTorch shape, as the C++ writer lists them. spec: dict with
    in_ch, out_ch, depth, sparse (block indices), experts, expert_width,
    qkv_bias, correction_bias."""
    e = {}

    def linear(n, i, o, bias=True):
        e[n + ".weight"] = (o, i)
        if bias:
            e[n + ".bias"] = (o,)

    P = PATCH[0] * PATCH[1] * PATCH[2]
    linear("patch_embedder", spec["in_ch"] * P, D)
    linear("time_embedder.linear_1", FREQ, D)
    linear("time_embedder.linear_2", D, D)
    linear("time_modulation.1", D, 6 * D)
    e["text_embedder.norm.weight"] = (TEXT,)
    linear("text_embedder.linear_1", TEXT, D)
    linear("text_embedder.linear_2", D, D)
    for i in range(spec["depth"]):
        b = "blocks.%d." % i
        e[b + "scale_shift_table"] = (1, 6 * D)
        e[b + "norm1.weight"] = (D,)
        for n in ("to_q", "to_k", "to_v"):
            linear(b + "attn." + n, D, D, spec.get("qkv_bias", False))
        e[b + "attn.norm_q.weight"] = (HEAD,)
        e[b + "attn.norm_k.weight"] = (HEAD,)
        linear(b + "attn.to_out", D, D)
        e[b + "norm_post_attn.weight"] = (D,)
        e[b + "norm2.weight"] = (D,)
        if i in spec["sparse"]:
            E, mi = spec["experts"], spec["expert_width"]
            e[b + "ffn.router.weight"] = (E, D)
            if spec.get("correction_bias", False):
                e[b + "ffn.router.e_score_correction_bias"] = (E,)
            e[b + "ffn.experts.w1"] = (E, mi, D)
            e[b + "ffn.experts.w2"] = (E, D, mi)
            e[b + "ffn.experts.w3"] = (E, mi, D)
            linear(b + "ffn.shared_experts.gate_proj", D, mi * N_SHARED, False)
            linear(b + "ffn.shared_experts.up_proj", D, mi * N_SHARED, False)
            linear(b + "ffn.shared_experts.down_proj", mi * N_SHARED, D, False)
        else:
            linear(b + "ffn.gate_proj", D, FFN, False)
            linear(b + "ffn.up_proj", D, FFN, False)
            linear(b + "ffn.down_proj", FFN, D, False)
        e[b + "norm_post_ffn.weight"] = (D,)
    linear("norm_out_modulation.1", D, 2 * D)
    linear("proj_out", D, P * spec["out_ch"])
    return e


def stream(name, torch_shape):
    n = int(np.prod(torch_shape))
    return torch.from_numpy(uniform_pm1(name, n).astype(np.float32).reshape(torch_shape).copy())


# ----------------------------------------------------------------- transcription

def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w


def linear(W, name, x):
    y = x @ W[name + ".weight"].t()
    if name + ".bias" in W:
        y = y + W[name + ".bias"]
    return y


def rotary(pos):
    """pos [L, 3] -> (cos, sin) [L, 64]: one angle per pair of features,
    axis by axis (frame, row, column)."""
    angles = []
    for a, dim in enumerate(AXES):
        omega = 1.0 / (THETA ** (torch.arange(0, dim, 2, dtype=torch.float64) / dim))
        angles.append(pos[:, a:a + 1].double() * omega[None])
    ang = torch.cat(angles, dim=1)
    return ang.cos().float(), ang.sin().float()


def rotate(x, cos, sin):
    """x [heads, L, d] with pairs (2i, 2i + 1) rotated by the angle of pair i."""
    x0, x1 = x[..., 0::2], x[..., 1::2]
    r0 = x0 * cos - x1 * sin
    r1 = x0 * sin + x1 * cos
    return torch.stack([r0, r1], dim=-1).flatten(-2)


def attention(W, p, x, cos, sin):
    L = x.shape[0]
    d = W[p + "norm_q.weight"].shape[0]
    heads = D // d
    q = linear(W, p + "to_q", x).view(L, heads, d).transpose(0, 1)
    k = linear(W, p + "to_k", x).view(L, heads, d).transpose(0, 1)
    v = linear(W, p + "to_v", x).view(L, heads, d).transpose(0, 1)
    q = rotate(rms(q, W[p + "norm_q.weight"]), cos, sin)
    k = rotate(rms(k, W[p + "norm_k.weight"]), cos, sin)
    a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1) @ v
    return linear(W, p + "to_out", a.transpose(0, 1).reshape(L, heads * d))


def dense_mlp(W, p, x):
    return linear(W, p + "down_proj", F.silu(linear(W, p + "gate_proj", x)) * linear(W, p + "up_proj", x))


_EXPERTS = {}


def moe_module(W, p, experts, width):
    """DeepseekV3MoE with the block's weights, built once per weight set and
    block. Group limiting needs whole groups of at least two experts;
    otherwise plain top-k over all experts, and k is at most the expert
    count."""
    key = (id(W), p)
    if key in _EXPERTS:
        return _EXPERTS[key][1]
    grouped = experts % N_GROUP == 0 and experts // N_GROUP >= 2
    cfg = DeepseekV3Config(hidden_size=D, moe_intermediate_size=width, n_routed_experts=experts,
                           num_experts_per_tok=min(TOP_K, experts), n_group=N_GROUP if grouped else 1,
                           topk_group=TOPK_GROUP if grouped else 1, norm_topk_prob=True,
                           routed_scaling_factor=ROUTE_SCALE, n_shared_experts=N_SHARED, hidden_act="silu")
    m = DeepseekV3MoE(cfg).eval()
    with torch.no_grad():
        m.gate.weight.copy_(W[p + "router.weight"])
        bias = W.get(p + "router.e_score_correction_bias")
        m.gate.e_score_correction_bias.copy_(bias if bias is not None else torch.zeros(experts))
        m.experts.gate_up_proj.copy_(torch.cat([W[p + "experts.w1"], W[p + "experts.w3"]], dim=1))
        m.experts.down_proj.copy_(W[p + "experts.w2"])
        for n in ("gate_proj", "up_proj", "down_proj"):
            getattr(m.shared_experts, n).weight.copy_(W[p + "shared_experts." + n + ".weight"])
    # The weight set is kept with its module, so that its id is not reused.
    _EXPERTS[key] = (W, m)
    return m


def build_experts(W, spec):
    """Builds the expert modules of every sparse block ahead of a timed call."""
    for i in spec["sparse"]:
        moe_module(W, "blocks.%d.ffn." % i, spec["experts"], spec["expert_width"])


def moe(W, p, x, experts, width):
    with torch.no_grad():
        return moe_module(W, p, experts, width)(x[None])[0]


def block(W, i, spec, x, m, cos, sin):
    p = "blocks.%d." % i
    e = m + W[p + "scale_shift_table"]
    c = e.chunk(6, dim=-1)
    a = rms(x, W[p + "norm1.weight"])
    a = a + a * c[1] + c[0]
    a = rms(attention(W, p + "attn.", a, cos, sin), W[p + "norm_post_attn.weight"])
    x = x + torch.tanh(c[2]) * a
    f = rms(x, W[p + "norm2.weight"])
    f = f + f * c[4] + c[3]
    if i in spec["sparse"]:
        f = moe(W, p + "ffn.", f, spec["experts"], spec["expert_width"])
    else:
        f = dense_mlp(W, p + "ffn.", f)
    f = rms(f, W[p + "norm_post_ffn.weight"])
    return x + torch.tanh(c[5]) * f


def timestep_code(t):
    half = FREQ // 2
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float32) / half)
    args = t * freqs
    return torch.cat([torch.cos(args), torch.sin(args)])


def forward(W, spec, x, t, context):
    """x [C, T, H, W], context [L, TEXT] -> [out, T, H, W]."""
    C, T, H, Wd = x.shape
    pt, ph, pw = PATCH
    Tp, Hp, Wp = T // pt, H // ph, Wd // pw
    Lt = context.shape[0]
    # Patch features ordered (pt, ph, pw, C), channel fastest; tokens frame-major.
    tok = x.view(C, Tp, pt, Hp, ph, Wp, pw).permute(1, 3, 5, 2, 4, 6, 0).reshape(Tp * Hp * Wp, -1)
    vid = linear(W, "patch_embedder", tok)
    txt = rms(context, W["text_embedder.norm.weight"])
    txt = linear(W, "text_embedder.linear_2", F.silu(linear(W, "text_embedder.linear_1", txt)))
    h = torch.cat([vid, txt], dim=0)
    L = h.shape[0]

    f, r, cc = torch.meshgrid(torch.arange(Tp), torch.arange(Hp), torch.arange(Wp), indexing="ij")
    pos_v = torch.stack([f.flatten() + Lt + 1, r.flatten(), cc.flatten()], dim=1)
    pos_t = torch.stack([torch.arange(Lt) + 1, torch.zeros(Lt, dtype=torch.long), torch.zeros(Lt, dtype=torch.long)],
                        dim=1)
    cos, sin = rotary(torch.cat([pos_v, pos_t], dim=0))

    temb = linear(W, "time_embedder.linear_2", F.silu(linear(W, "time_embedder.linear_1", timestep_code(t))))
    E = temb[None].expand(L, D)
    m = linear(W, "time_modulation.1", F.silu(E))
    for i in range(spec["depth"]):
        h = block(W, i, spec, h, m, cos, sin)
    fm = linear(W, "norm_out_modulation.1", F.silu(E))
    shift, scale = fm[:, :D], fm[:, D:]
    y = F.layer_norm(h, (D,), eps=EPS)
    y = y + y * scale + shift
    y = linear(W, "proj_out", y)[:Tp * Hp * Wp]
    out = spec["out_ch"]
    y = y.view(Tp, Hp, Wp, pt, ph, pw, out).permute(6, 0, 3, 1, 4, 2, 5)
    return y.reshape(out, T, H, Wd)


def value_scale(name, shape):
    """The factor the test sets scale a tensor's fixture values by: experts
    at the scale of a linear of their own input width, the shared expert
    damped so that the routed experts weigh in the sum."""
    if ".ffn.experts.w" in name and len(shape) == 3:
        return np.float32(np.sqrt(np.float64(shape[1])))
    if ".ffn.shared_experts.down_proj" in name:
        return np.float32(0.25)
    return np.float32(1.0)


def weights(spec):
    return {n: torch.from_numpy((fixture_tensor(n, s) * value_scale(n, s)).astype(np.float32))
            for n, s in tensor_shapes(spec).items()}


# ----------------------------------------------------------------- cases

# Network cases: dense block then a sparse block of 8 experts (every expert
# chosen: k = 8); 32 experts in 4 groups with a correction bias (group
# limiting picks 8 of the 16 experts of the 2 best groups); 6 experts (no
# whole groups: plain top-6); q/k/v biases on a dense-only network.
CASES = {
    "experts8": dict(in_ch=16, out_ch=16, depth=2, sparse={1}, experts=8, expert_width=64),
    "experts32_bias": dict(in_ch=16, out_ch=16, depth=2, sparse={0}, experts=32, expert_width=32,
                           correction_bias=True),
    "experts6": dict(in_ch=16, out_ch=16, depth=1, sparse={0}, experts=6, expert_width=48),
    "dense_qkv_bias": dict(in_ch=20, out_ch=16, depth=1, sparse=set(), experts=0, expert_width=0, qkv_bias=True),
}
# (case, W, H, T, text tokens)
RUNS = [
    ("experts8", 6, 4, 3, 5),
    ("experts32_bias", 4, 6, 2, 7),
    ("experts6", 4, 4, 2, 3),
    ("dense_qkv_bias", 6, 4, 2, 4),
]


def write(name, t):
    write_tensor(OUT, name, t)


def main():
    torch.set_grad_enabled(False)
    for case, Wd, H, T, Lt in RUNS:
        spec = CASES[case]
        x = stream("lb.x", (spec["in_ch"], T, H, Wd))
        context = stream("lb.context", (Lt, TEXT))
        y = forward(weights(spec), spec, x, torch.tensor(700.0), context)
        name = "%s_%dx%dx%d" % (case, Wd, H, T)
        print(name, tuple(y.shape), float(y.abs().max()))
        write(name, y)


if __name__ == "__main__":
    main()
