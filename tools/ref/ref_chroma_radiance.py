#!/usr/bin/env python3
"""Reference predictions of the Chroma Radiance pixel model (the Chroma
transformer run on pixel patches, with the per-pixel head that turns its
token features back into pixels).

No published PyTorch package has this model, so the pixel parts are written
out here directly from the model's description: the strided patch
convolution, the pixel-position feature table, the pixel embedder, the
gated pixel blocks whose weights each patch generates from its token, the
final norm and 3x3 convolution, the clean-image (x0) conversion to a
velocity and the half-size patch convolution variant. The token part in
the middle is diffusers' ChromaTransformer2DModel with its input and output
projections taken out (already checked against the engine on its own, see
ref_flux.py), so only the pixel head is this script's own transcription.
It is weaker evidence than a published implementation: it checks that the
engine computes what the description says, not what a released checkpoint
was trained with.

Tiny set (the same as tools/test_model/flux.cpp writes): width 256 = 2
heads of 128, 2 double and 2 single blocks, text width 64, approximator
inner width 64, patch 16; pixel head width 16, 2 blocks of factor 2, 4
frequencies per axis. Inputs are the fixture streams of the C++ test:
"radiance.x" the image [1, 3, H, W], "flux.context" the text [1, 6, 64];
time 0.7. Sides that are not multiples of 16 are padded with zeros and the
prediction cropped back.

Convolutions: kernels rounded through F16 as the engine holds them; the
inputs of the 16-wide patch convolution (stride 16) too, as the engine's
CPU backend feeds that one half-precision patches, while it keeps the
inputs of the other convolutions (3x3, and 8x8 stride 8) in F32
(conv_as_run).

Each case goes to tests/fixtures/flux/<case>.txt: the ggml shape line, then
the prediction in ggml order (innermost first), one value a line.
"""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import conv_kernel_as_held, fixture_tensor  # noqa: E402
from ref_flux import CTX, HIDDEN, build_chroma, stream, write  # noqa: E402

PATCH, NERF_D, NERF_RATIO, NERF_DEPTH, NERF_F, IMG_C = 16, 16, 2, 2, 4, 3


def T(name, shape):
    return torch.from_numpy(conv_kernel_as_held(fixture_tensor(name, tuple(shape))).copy())


def pixel_head_tensors(conv_kernel=PATCH):
    """Name -> shape of the pixel parts in the original layout."""
    t = {
        "img_in_patch.weight": (HIDDEN, IMG_C, conv_kernel, conv_kernel),
        "img_in_patch.bias": (HIDDEN,),
        "nerf_image_embedder.embedder.0.weight": (NERF_D, IMG_C + NERF_F * NERF_F),
        "nerf_image_embedder.embedder.0.bias": (NERF_D,),
        "nerf_final_layer_conv.norm.scale": (NERF_D,),
        "nerf_final_layer_conv.conv.weight": (IMG_C, NERF_D, 3, 3),
        "nerf_final_layer_conv.conv.bias": (IMG_C,),
    }
    for i in range(NERF_DEPTH):
        t[f"nerf_blocks.{i}.param_generator.weight"] = (3 * NERF_D * NERF_D * NERF_RATIO, HIDDEN)
        t[f"nerf_blocks.{i}.param_generator.bias"] = (3 * NERF_D * NERF_D * NERF_RATIO,)
        t[f"nerf_blocks.{i}.norm.scale"] = (NERF_D,)
    return t


def conv_as_run(x, w, b, **kw):
    """The engine runs convolutions on F16 kernels (the reference's already
    are, see T), accumulating in F32; on the CPU it keeps F32 inputs except
    for strides above 15, which take half-precision patches: the reference
    rounds those inputs the same way."""
    if kw.get("stride", 1) > 15:
        x = x.half().float()
    return F.conv2d(x, w, b, **kw)


def rms_norm(x, scale, eps=1e-6):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * scale


def feature_table(P=PATCH, Fq=NERF_F):
    """[P*P, F*F]: row q = r*P + c (pixel row r, column c in the patch),
    column a*F + b = cos(pi a x) cos(pi b y) / (1 + a b), x = c/(P-1), y = r/(P-1)."""
    pi = torch.tensor(3.1415927, dtype=torch.float32)
    pos = torch.arange(P, dtype=torch.float32) / (P - 1)
    f = torch.arange(Fq, dtype=torch.float32)
    xs = pos.repeat(P)                # column of pixel q
    ys = pos.repeat_interleave(P)     # row of pixel q
    cx = torch.cos(pi * f[None, :] * xs[:, None])   # [P*P, F] over a
    cy = torch.cos(pi * f[None, :] * ys[:, None])   # [P*P, F] over b
    w = 1.0 / (1.0 + f[:, None] * f[None, :])       # [F, F]
    return (cx[:, :, None] * cy[:, None, :] * w[None]).reshape(P * P, Fq * Fq)


def glu_block(sd, i, z, s):
    """z [L, P*P, D] pixel features, s [L, hidden] one token per patch."""
    D, r = NERF_D, NERF_RATIO
    p = s @ sd[f"nerf_blocks.{i}.param_generator.weight"].T + sd[f"nerf_blocks.{i}.param_generator.bias"]
    n = D * D * r
    w1 = F.normalize(p[:, :n].reshape(-1, D, D * r), dim=1, eps=1e-12)       # [L, k, i] over k
    w2 = F.normalize(p[:, n:2 * n].reshape(-1, D, D * r), dim=1, eps=1e-12)
    w3 = F.normalize(p[:, 2 * n:].reshape(-1, D * r, D), dim=1, eps=1e-12)   # [L, j, o] over j
    xn = rms_norm(z, sd[f"nerf_blocks.{i}.norm.scale"])
    h = F.silu(torch.bmm(xn, w1)) * torch.bmm(xn, w2)
    return torch.bmm(h, w3) + z


def radiance(core, sd, x, ctx, t, fake_x2=False, use_x0=False):
    """x [1, C, H, W] -> prediction [1, C, H, W]."""
    P = PATCH
    _, C, H, W = x.shape
    Hp, Wp = H + (P - H % P) % P, W + (P - W % P) % P
    xp = torch.zeros(1, C, Hp, Wp)
    xp[:, :, :H, :W] = x
    h, w = Hp // P, Wp // P
    conv_in = F.interpolate(xp, size=(Hp // 2, Wp // 2), mode="bilinear", align_corners=False) if fake_x2 else xp
    k = sd["img_in_patch.weight"].shape[-1]
    tok = conv_as_run(conv_in, sd["img_in_patch.weight"], sd["img_in_patch.bias"], stride=k)
    assert tok.shape[-2:] == (h, w)
    tok = tok.flatten(2).transpose(1, 2)   # [1, L, hidden], row-major over the patch grid
    img_ids = torch.zeros(h, w, 3)
    img_ids[..., 1] = torch.arange(h)[:, None]
    img_ids[..., 2] = torch.arange(w)[None, :]
    with torch.no_grad():
        hidden = core(hidden_states=tok, encoder_hidden_states=ctx, timestep=torch.tensor([t]),
                      img_ids=img_ids.reshape(h * w, 3), txt_ids=torch.zeros(ctx.shape[1], 3),
                      return_dict=False)[0][0]   # [L, hidden]
        L = h * w
        pix = xp.reshape(C, h, P, w, P).permute(1, 3, 2, 4, 0).reshape(L, P * P, C)
        feats = feature_table().unsqueeze(0).expand(L, -1, -1)
        z = torch.cat([pix, feats], dim=-1) @ sd["nerf_image_embedder.embedder.0.weight"].T
        z = z + sd["nerf_image_embedder.embedder.0.bias"]
        for i in range(NERF_DEPTH):
            z = glu_block(sd, i, z, hidden)
        img = z.reshape(h, w, P, P, NERF_D).permute(4, 0, 2, 1, 3).reshape(1, NERF_D, Hp, Wp)
        img = rms_norm(img.permute(0, 2, 3, 1), sd["nerf_final_layer_conv.norm.scale"]).permute(0, 3, 1, 2)
        out = conv_as_run(img, sd["nerf_final_layer_conv.conv.weight"], sd["nerf_final_layer_conv.conv.bias"],
                       padding=1)
        if use_x0:
            out = (xp - out) / t
    return out[:, :, :H, :W]


class _TokensOnly(torch.nn.Module):
    """Stands in for the final norm: the pixel model has no final layer."""

    def forward(self, x, temb):
        return x


def core_model():
    model = build_chroma()
    model.x_embedder = torch.nn.Identity()
    model.norm_out = _TokensOnly()
    model.proj_out = torch.nn.Identity()
    return model.eval()


def main():
    core = core_model()
    ctx = stream("flux.context", (1, 6, CTX))
    cases = (  # name, H, W, fake x2, x0
        ("radiance_32x48", 32, 48, False, False),
        ("radiance_odd_x0_40x24", 40, 24, False, True),
        ("radiance_odd_x2_24x40", 24, 40, True, False),
    )
    for name, H, W, fake_x2, use_x0 in cases:
        sd = {n: T(n, s) for n, s in pixel_head_tensors(PATCH // 2 if fake_x2 else PATCH).items()}
        x = stream("radiance.x", (1, IMG_C, H, W))
        write(name, radiance(core, sd, x, ctx, 0.7, fake_x2, use_x0))


if __name__ == "__main__":
    main()
