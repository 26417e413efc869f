#!/usr/bin/env python3
"""Reference outputs of the MiniMax H3 video autoencoder on the tiny test set
of tools/test_model/minimax_h3_video_vae.cpp (fixture values of
tools/ref/fixture_weights.py under the checkpoint names).

- The networks: diffusers AutoencoderKLMiniMaxH3 (encoder, quant_conv,
  post_quant_conv, ViT decoder) with the checkpoint names mapped here: the
  fused per-head [q k v] projection split into to_q / to_k / to_v, the gated
  feed-forward halves swapped ([u; v'] with SiLU(u) * v' in the file), the
  register tokens given a batch axis. Widths: encoder base 16 in 4 groups,
  decoder 32 wide, 2 blocks of 2 heads of 16.
- Pixel statistics (ImageNet mean and deviation) around the networks and the
  clamp to [0, 1]: as the engine's graph applies them.
- The temporal chunking (encode chunks of 17 frames, decode windows of 7
  latent frames kept [3, 20) and blended over 5 frames, the frame budget):
  transcribed here, each chunk through the diffusers networks (weaker
  evidence for the stitching; diffusers' own _decode pads differently at the
  end and is not used).

Inputs are fixture streams in ggml order: "mv.z" latents, "mv.x" frames
mapped from [-1, 1] to [0, 1]. Each case goes to
tests/fixtures/minimax_h3/<case>.txt as a strided reference: the ggml shape
line, a line "0 <stride>", then every stride-th value in ggml order.
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from fixture_weights import fixture_tensor, uniform_pm1  # noqa: E402

from diffusers import AutoencoderKLMiniMaxH3  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "fixtures", "minimax_h3")
BASE, GROUPS, HID, BLOCKS, HEADS = 16, 4, 32, 2, 2
MEAN = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1, 1)
STD = torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1, 1)


def checkpoint():
    e = {}

    def conv(n, i, o, k):
        e[n + ".weight"] = (o, i, k, k, k)
        e[n + ".bias"] = (o,)

    def norm(n, c):
        e[n + ".weight"] = (c,)
        e[n + ".bias"] = (c,)

    def linear(n, i, o):
        e[n + ".weight"] = (o, i)
        e[n + ".bias"] = (o,)

    mult = [1, 2, 2, 4, 4, 8]
    conv("encoder.conv_in", 3, BASE, 3)
    cin = BASE
    for L in range(6):
        out = BASE * mult[L]
        for i in range(2):
            b = f"encoder.down.{L}.block.{i}."
            bin_ = cin if i == 0 else out
            norm(b + "norm1", bin_)
            conv(b + "conv1", bin_, out, 3)
            norm(b + "norm2", out)
            conv(b + "conv2", out, out, 3)
            if bin_ != out:
                conv(b + "nin_shortcut", bin_, out, 1)
        if L < 4:
            conv(f"encoder.down.{L}.downsample.conv", out, out, 3)
        cin = out
    norm("encoder.norm_out", cin)
    conv("encoder.conv_out", cin, 48, 3)
    conv("quant_conv", 48, 48, 1)
    conv("post_quant_conv", 24, 24, 1)
    e["decoder.register_tokens"] = (4, HID)
    e["decoder.mask_token"] = (HID,)
    linear("decoder.x_embedder", 24, HID)
    for i in range(BLOCKS):
        b = f"decoder.transformer_blocks.{i}."
        e[b + "norm1.weight"] = (HID,)
        linear(b + "attn.to_qkv", HID, 3 * HID)
        linear(b + "attn.to_out", HID, HID)
        e[b + "norm2.weight"] = (HID,)
        linear(b + "ff.w1", HID, 8 * HID)
        linear(b + "ff.w2", 4 * HID, HID)
        e[b + "scale1"] = (HID,)
        e[b + "scale2"] = (HID,)
    norm("decoder.norm_out", HID)
    linear("decoder.proj_out", HID, 3 * 4 * 16 * 16)
    return {n: torch.from_numpy(fixture_tensor(n, s).copy()) for n, s in e.items()}


def to_diffusers(sd):
    out = {}
    d = HID // HEADS
    for n, v in sd.items():
        if n == "decoder.mask_token":
            continue
        m = n.replace(".down.", ".down_blocks.").replace(".block.", ".resnets.")
        m = m.replace("nin_shortcut", "conv_shortcut").replace(".downsample.conv", ".downsamplers.0.conv")
        m = m.replace("decoder.x_embedder", "decoder.proj_in").replace("attn.to_out.", "attn.to_out.0.")
        m = m.replace("ff.w2.", "ff.net.2.")
        if n == "decoder.register_tokens":
            out[m] = v[None]
        elif ".attn.to_qkv." in n:
            parts = v.reshape(HEADS, 3, d, *v.shape[1:])
            for j, name in enumerate(("to_q", "to_k", "to_v")):
                out[m.replace("to_qkv", name)] = parts[:, j].reshape(HID, *v.shape[1:])
        elif ".ff.w1." in n:
            u, g = v.chunk(2, dim=0)
            out[m.replace("ff.w1.", "ff.net.0.proj.")] = torch.cat([g, u])
        else:
            out[m] = v
    return out


def build():
    vae = AutoencoderKLMiniMaxH3(block_out_channels=tuple(BASE * k for k in (1, 2, 2, 4, 4, 8)),
                                 norm_num_groups=GROUPS, decoder_num_layers=BLOCKS,
                                 decoder_num_attention_heads=HEADS, decoder_attention_head_dim=HID // HEADS)
    vae = vae.float().eval()
    missing, unexpected = vae.load_state_dict(to_diffusers(checkpoint()), strict=False)
    assert not missing and not unexpected, (missing, unexpected)
    return vae


def ggml_input(name, shape):
    n = int(np.prod(shape))
    return torch.from_numpy(uniform_pm1(name, n).reshape(tuple(reversed(shape))).copy())


def decode_window(vae, z):  # z (1, 24, T, H, W) -> pixels in [0, 1]
    return (vae.decoder(vae.post_quant_conv(z)) * STD + MEAN).clamp(0, 1)


def encode_chunk(vae, x):  # x (1, 3, F, H, W) in [0, 1]
    return vae.quant_conv(vae.encoder((x - MEAN) / STD))[:, :24]


def decode(vae, z):
    T = z.shape[2]
    if T == 1:
        return decode_window(vae, z)[:, :, -1:]
    pad = (5 - (T + 3) % 5) % 5
    n = (T + 3 + pad) // 5
    chunks = n - 1
    if n < 2:
        chunks, pad = n, pad + 5
    z = torch.cat([z] + [z[:, :, -1:]] * pad, dim=2)
    out, tail = None, None
    for i in range(chunks):
        r = decode_window(vae, z[:, :, 5 * i:min(5 * i + 7, z.shape[2])])
        F = r.shape[2]
        mid = r[:, :, min(3, F):min(20, F)].clone()
        if tail is not None:
            k = min(5, mid.shape[2], tail.shape[2])
            for l in range(k):
                w = np.float32(l) / np.float32(k)
                mid[:, :, l] = tail[:, :, tail.shape[2] - k + l] * (1 - float(w)) + mid[:, :, l] * float(w)
            tail = None
        out = mid if out is None else torch.cat([out, mid], dim=2)
        if F > 23:
            tail = r[:, :, 23:F]
            if i == chunks - 1:
                out = torch.cat([out, tail], dim=2)
                tail = None
    Y = max(1, ((T - 2) // 5) * 17 + 5)
    return out[:, :, :Y]


def encode(vae, x):
    F = x.shape[2]
    if F == 1:
        return encode_chunk(vae, x)[:, :, -1:]
    x = torch.cat([x] + [x[:, :, -1:]] * ((17 - F % 17) % 17), dim=2)
    out = torch.cat([encode_chunk(vae, x[:, :, 17 * j:17 * j + 17]) for j in range(x.shape[2] // 17)], dim=2)
    return out[:, :, :-3] if out.shape[2] > 3 else out


def write(name, t, stride):
    # t (1, C, F, H, W) -> ggml [W, H, F, C, 1]
    shape = [t.shape[4], t.shape[3], t.shape[2], t.shape[1], 1]
    v = t.detach().reshape(-1).numpy()[::stride]
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name + ".txt"), "w") as fh:
        fh.write(" ".join(str(s) for s in shape) + "\n")
        fh.write(f"0 {stride}\n")
        for x in v:
            fh.write(f"{float(x):.7g}\n")
    print(name, shape, float(np.abs(v).max()))


def frames(name, F, side):
    return (ggml_input(name, [side, side, F, 3])[None] + 1) * 0.5


def main():
    torch.manual_seed(0)
    vae = build()
    with torch.no_grad():
        if len(sys.argv) > 1 and sys.argv[1] == "encode":
            for F in (1, 5, 17, 22, 39):
                write(f"vae_encode_{F}", encode(vae, frames(f"mv.x{F}", F, 32)), 1)
            return
        # the networks on one graph each
        write("vae_net_decode", decode_window(vae, ggml_input("mv.z", [2, 2, 2, 24])[None]), 7)
        write("vae_net_encode", encode_chunk(vae, frames("mv.x", 5, 32)), 1)
        for T in (1, 2, 7, 8, 12):
            write(f"vae_decode_{T}", decode(vae, ggml_input(f"mv.z{T}", [4, 4, T, 24])[None]), 97)
        for F in (1, 5, 17, 22, 39):
            write(f"vae_encode_{F}", encode(vae, frames(f"mv.x{F}", F, 32)), 1)


if __name__ == "__main__":
    main()
