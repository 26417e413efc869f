#!/usr/bin/env python3
"""Reference predictions of the Boogu Image transformer on the tiny test set
of tools/test_model/boogu.cpp (width 48 = 2 query heads of 24 sharing 1
key/value head, rotary axes 8/8/8, 1 double-stream and 2 single-stream
layers, 1 block in each refiner, 16 latent channels, caption width 32),
filled with the shared fixture values (tools/ref/fixture_weights.py) under the
checkpoint names.

Which parts are diffusers' own classes (same child names as the checkpoint):
  * Lumina2TransformerBlock: every single-stream layer and the noise,
    reference and context refiners (modulation off for the context refiner);
  * Lumina2CombinedTimestepCaptionEmbedding: the timestep MLP (fed with
    diffusers' Timesteps sinusoid, cosines first, of the flipped time
    (1 - sigma) * 1000) and the caption RMSNorm + Linear;
  * LuminaLayerNormContinuous: the final layer (norm_out);
  * LuminaRMSNormZero and LuminaFeedForward inside the double-stream layers.
No reference class exists for the double-stream layer (with its two-stream
joint attention), the reference embedder with its index table, or the token
and position layout: those are transcribed here from the description of the
network (text first; references at offsets advancing by max(h, w); the
joint attention's one shared pair of q/k norms; the five modulations read
from the block inputs). That transcription is weaker evidence than a class
of the original authors.

Inputs (fixture streams of the C++ test, values 2u - 1, ggml order):
"boogu.x" the latent [W, H, 16, 1], "boogu.context" the caption [32, S, 1],
"boogu.ref<i>" reference latent i [Wr, Hr, 16, 1]; sigma per case.
Outputs go to tests/fixtures/boogu/<case>.txt: the ggml shape line, a line
"S stride", every stride-th value of the prediction (negated, as the engine
returns it) in ggml order.

    .refenv/bin/python tools/ref/ref_boogu.py
"""
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402
from ref_common import write_prediction  # noqa: E402

from diffusers.models.normalization import LuminaLayerNormContinuous, LuminaRMSNormZero, RMSNorm  # noqa: E402
from diffusers.models.attention import LuminaFeedForward  # noqa: E402
from diffusers.models.transformers.transformer_lumina2 import (  # noqa: E402
    Lumina2CombinedTimestepCaptionEmbedding, Lumina2TransformerBlock)

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "boogu")
D, HEADS, KV, HD, CH, CAP, P = 48, 2, 1, 24, 16, 32, 2
SINGLE, DOUBLE, REFINERS, MULT, EPS, THETA = 2, 1, 1, 256, 1e-5, 10000.0
AXES = (8, 8, 8)


def rotate(x, freqs):
    """Interleaved pairs rotated by complex freqs [L, hd/2]; x [B, L, H, hd]."""
    xc = torch.view_as_complex(x.float().reshape(*x.shape[:-1], -1, 2))
    return torch.view_as_real(xc * freqs[None, :, None, :]).flatten(3)


def attend(q, k, v):
    """q [B, L, H, hd], k/v [B, L, G, hd] -> [B, L, H * hd] (grouped heads)."""
    rep = q.shape[2] // k.shape[2]
    k = k.repeat_interleave(rep, dim=2)
    v = v.repeat_interleave(rep, dim=2)
    o = F.scaled_dot_product_attention(q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2))
    return o.transpose(1, 2).flatten(2)


class Processor(nn.Module):
    def __init__(self):
        super().__init__()
        for s in ("img", "instruct"):
            setattr(self, s + "_to_q", nn.Linear(D, HEADS * HD, bias=False))
            setattr(self, s + "_to_k", nn.Linear(D, KV * HD, bias=False))
            setattr(self, s + "_to_v", nn.Linear(D, KV * HD, bias=False))
        self.instruct_out = nn.Linear(HEADS * HD, D, bias=False)
        self.img_out = nn.Linear(HEADS * HD, D, bias=False)


class JointAttention(nn.Module):
    """Instruction and image tokens projected apart, joined instruction first,
    one pair of q/k norms for both, one attention, split and projected back
    per stream, then one shared output projection."""

    def __init__(self):
        super().__init__()
        self.norm_q = RMSNorm(HD, eps=1e-5)
        self.norm_k = RMSNorm(HD, eps=1e-5)
        self.to_out = nn.ModuleList([nn.Linear(HEADS * HD, D, bias=False)])
        self.processor = Processor()

    def forward(self, img, instruct, freqs):
        pr, B, Lt = self.processor, img.shape[0], instruct.shape[1]

        def heads(x, s):
            q = getattr(pr, s + "_to_q")(x).view(B, x.shape[1], HEADS, HD)
            k = getattr(pr, s + "_to_k")(x).view(B, x.shape[1], KV, HD)
            v = getattr(pr, s + "_to_v")(x).view(B, x.shape[1], KV, HD)
            return q, k, v

        qt, kt, vt = heads(instruct, "instruct")
        qi, ki, vi = heads(img, "img")
        q = self.norm_q(torch.cat([qt, qi], 1))
        k = self.norm_k(torch.cat([kt, ki], 1))
        v = torch.cat([vt, vi], 1)
        o = attend(rotate(q, freqs), rotate(k, freqs), v)
        t = pr.instruct_out(o[:, :Lt])
        i = pr.img_out(o[:, Lt:])
        return self.to_out[0](torch.cat([t, i], 1))


class SelfAttention(nn.Module):
    def __init__(self):
        super().__init__()
        self.to_q = nn.Linear(D, HEADS * HD, bias=False)
        self.to_k = nn.Linear(D, KV * HD, bias=False)
        self.to_v = nn.Linear(D, KV * HD, bias=False)
        self.norm_q = RMSNorm(HD, eps=1e-5)
        self.norm_k = RMSNorm(HD, eps=1e-5)
        self.to_out = nn.ModuleList([nn.Linear(HEADS * HD, D, bias=False)])

    def forward(self, x, freqs):
        B, L = x.shape[:2]
        q = rotate(self.norm_q(self.to_q(x).view(B, L, HEADS, HD)), freqs)
        k = rotate(self.norm_k(self.to_k(x).view(B, L, KV, HD)), freqs)
        return self.to_out[0](attend(q, k, self.to_v(x).view(B, L, KV, HD)))


class DoubleStreamBlock(nn.Module):
    def __init__(self):
        super().__init__()
        self.img_instruct_attn = JointAttention()
        self.img_self_attn = SelfAttention()
        self.img_feed_forward = LuminaFeedForward(D, 4 * D, MULT)
        self.instruct_feed_forward = LuminaFeedForward(D, 4 * D, MULT)
        for n in ("img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"):
            setattr(self, n, LuminaRMSNormZero(D, EPS, True))
        for n in ("img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2", "instruct_attn_norm",
                  "instruct_ffn_norm1", "instruct_ffn_norm2"):
            setattr(self, n, RMSNorm(D, eps=EPS))

    def forward(self, img, instruct, joint_freqs, img_freqs, temb):
        def mod(name, x):
            m = getattr(self, name)
            z = m.linear(F.silu(temb))
            c = z.chunk(4, dim=1)
            return m.norm(x), c  # the normalised input, the four chunks

        n1, c1 = mod("img_norm1", img)
        n2, c2 = mod("img_norm2", img)
        n3, c3 = mod("img_norm3", img)
        t1n, t1 = mod("instruct_norm1", instruct)
        t2n, t2 = mod("instruct_norm2", instruct)
        m1 = n1 * (1 + c1[0][:, None])
        m3 = n3 * (1 + c3[0][:, None])
        m4 = t1n * (1 + t1[0][:, None])
        m2 = n2 * (1 + c2[0][:, None])
        m5 = t2n * (1 + t2[0][:, None])
        Lt = instruct.shape[1]
        J = self.img_instruct_attn(m1, m4, joint_freqs)
        Jt, Ji = J[:, :Lt], J[:, Lt:]
        S = self.img_self_attn(m3, img_freqs)
        img = img + torch.tanh(c1[1])[:, None] * self.img_attn_norm(Ji)
        img = img + torch.tanh(c3[1])[:, None] * self.img_self_attn_norm(S)
        u = m2 * (1 + c1[2][:, None]) + c2[1][:, None]
        img = img + torch.tanh(c1[3])[:, None] * self.img_ffn_norm2(self.img_feed_forward(self.img_ffn_norm1(u)))
        instruct = instruct + torch.tanh(t1[1])[:, None] * self.instruct_attn_norm(Jt)
        w = m5 * (1 + t1[2][:, None]) + t2[1][:, None]
        instruct = instruct + torch.tanh(t1[3])[:, None] * self.instruct_ffn_norm2(
            self.instruct_feed_forward(self.instruct_ffn_norm1(w)))
        return img, instruct


def lumina_block(mod):
    return Lumina2TransformerBlock(D, HEADS, KV, MULT, None, EPS, modulation=mod)


class Boogu(nn.Module):
    def __init__(self):
        super().__init__()
        self.x_embedder = nn.Linear(P * P * CH, D)
        self.ref_image_patch_embedder = nn.Linear(P * P * CH, D)
        self.image_index_embedding = nn.Parameter(torch.zeros(5, D))
        self.time_caption_embed = Lumina2CombinedTimestepCaptionEmbedding(D, CAP, 256, EPS)
        self.noise_refiner = nn.ModuleList([lumina_block(True) for _ in range(REFINERS)])
        self.ref_image_refiner = nn.ModuleList([lumina_block(True) for _ in range(REFINERS)])
        self.context_refiner = nn.ModuleList([lumina_block(False) for _ in range(REFINERS)])
        self.double_stream_layers = nn.ModuleList([DoubleStreamBlock() for _ in range(DOUBLE)])
        self.single_stream_layers = nn.ModuleList([lumina_block(True) for _ in range(SINGLE)])
        self.norm_out = LuminaLayerNormContinuous(D, min(D, 1024), elementwise_affine=False, eps=1e-6, bias=True,
                                                  out_dim=P * P * CH)


def build():
    m = Boogu()
    sd = {k: torch.from_numpy(fixture_tensor(k, tuple(v.shape)).copy()) for k, v in m.state_dict().items()}
    m.load_state_dict(sd, strict=True)
    return m.eval()


def stream(name, ggml_shape):
    return torch.from_numpy(uniform_pm1(name, int(np.prod(ggml_shape))).reshape(tuple(reversed(ggml_shape))).copy())


def patchify(x):
    """[1, C, H, W] zero-padded to whole patches -> tokens [1, h*w, p*p*C]
    (channel fastest, then the column in the patch, then the row)."""
    _, C, H, W = x.shape
    x = F.pad(x, (0, (-W) % P, 0, (-H) % P))
    h, w = x.shape[2] // P, x.shape[3] // P
    return x.view(1, C, h, P, w, P).permute(0, 2, 4, 3, 5, 1).reshape(1, h * w, P * P * C), h, w


def freqs_of(ids):
    parts, at = [], 0
    for a, d in enumerate(AXES):
        omega = 1.0 / THETA ** (torch.arange(0, d, 2, dtype=torch.float64) / d)
        ang = ids[:, a].double()[:, None] * omega[None]
        parts.append(torch.polar(torch.ones_like(ang), ang))
        at += d
    return torch.cat(parts, -1).to(torch.complex64)


def forward(m, x, ctx, sigma, refs):
    """x [1, CH, H, W], ctx [1, S, CAP], refs a list of [1, CH, Hr, Wr];
    returns the negated prediction [CH, H, W] as the engine gives it."""
    H, W, S = x.shape[2], x.shape[3], ctx.shape[1]
    with torch.no_grad():
        tce = m.time_caption_embed
        temb = tce.timestep_embedder(tce.time_proj(torch.tensor([(1.0 - sigma) * 1000.0])))
        cap = tce.caption_embedder(ctx)
        img, h, w = patchify(x)
        img = m.x_embedder(img)
        ids = [[i, i, i] for i in range(S)]
        offset, ref_tokens = S, []
        for i, r in enumerate(refs):
            r, rh_, rw_ = patchify(r)
            r = m.ref_image_patch_embedder(r) + m.image_index_embedding[min(i, 4)]
            ref_tokens.append(r)
            ids += [[offset, a, b] for a in range(rh_) for b in range(rw_)]
            offset += max(rh_, rw_)
        ids += [[offset, a, b] for a in range(h) for b in range(w)]
        freqs = freqs_of(torch.tensor(ids))
        ref_len = sum(r.shape[1] for r in ref_tokens)
        cap_f, ref_f, img_f = freqs[:S], freqs[S:S + ref_len], freqs[S + ref_len:]
        for b in m.context_refiner:
            cap = b(cap, None, cap_f[None])
        for b in m.noise_refiner:
            img = b(img, None, img_f[None], temb)
        if ref_tokens:
            refs_t = torch.cat(ref_tokens, 1)
            for b in m.ref_image_refiner:
                refs_t = b(refs_t, None, ref_f[None], temb)
            img = torch.cat([refs_t, img], 1)
        for b in m.double_stream_layers:
            img, cap = b(img, cap, freqs, freqs[S:], temb)
        hs = torch.cat([cap, img], 1)
        for b in m.single_stream_layers:
            hs = b(hs, None, freqs[None], temb)
        out = m.norm_out(hs, temb)[:, -h * w:]
        out = out.view(1, h, w, P, P, CH).permute(0, 5, 1, 3, 2, 4).reshape(1, CH, h * P, w * P)
    return -out[0, :, :H, :W]


def predict(m, W, H, S, sigma, refs):
    x = stream("boogu.x", (W, H, CH, 1))
    ctx = stream("boogu.context", (CAP, S, 1))
    rs = [stream("boogu.ref%d" % i, (rw, rh, CH, 1)) for i, (rw, rh) in enumerate(refs)]
    return forward(m, x, ctx, sigma, rs).numpy()


def main():
    os.makedirs(OUT, exist_ok=True)
    m = build()
    cases = [("boogu_8x6_t5", 8, 6, 5, 0.7, [], 1), ("boogu_odd_9x7_t4", 9, 7, 4, 0.25, [], 1),
             ("boogu_ref1_8x8", 8, 8, 5, 0.5, [(6, 4)], 1),
             ("boogu_ref6_6x4", 6, 4, 3, 0.3, [(4, 4), (2, 6), (4, 2), (5, 3), (4, 4), (2, 2)], 1)]
    for name, W, H, S, sigma, refs, stride in cases:
        out = predict(m, W, H, S, sigma, refs).reshape(-1)
        write_prediction(OUT, name, (W, H, CH, 1), S, stride, out)


if __name__ == "__main__":
    main()
