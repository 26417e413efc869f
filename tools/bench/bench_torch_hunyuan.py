#!/usr/bin/env python3
"""Times HunyuanVideo in PyTorch (diffusers) and then the engine's
bench_hunyuan binary on the same work, same threads, one after the other in
the same run, and prints a table with the ratio and peak resident sizes:

- "eval": one HunyuanVideo15Transformer3DModel evaluation at width 2048
  (16 heads of 128), text width 3584, patch 1, 65 input / 32 output channels,
  4 blocks, on a 5 x 15 x 26 latent with 256 text tokens (no glyph text, no
  image: the text-to-video call);
- "decode": one AutoencoderKLHunyuanVideo15 decode of a 5-frame latent
  (17 frames) at the published widths, 30 x 52 (480 x 832 pixels) or, with
  --decode-size H W, e.g. 8 8 (128 x 128 pixels) or 4 4 for machines short
  of memory or time. With --decode-tile N both sides decode N x N latent
  tiles placed as the engine's spatial tiling places them (a quarter of
  overlap targeted, tiles spread evenly) and blend them; only the decoder
  is built on the PyTorch side, as the engine's decode-only runner holds
  only the decoder.

    .refenv/bin/python tools/bench/bench_torch_hunyuan.py --bench build/bench_hunyuan --threads 4 [--only eval]
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import print_table, side_by_side, torch_timing  # noqa: E402


def tile_positions(n, tile, overlap=0.25):
    """Tile starts and overlap along one axis as the engine's tiling places
    them (tiles spread evenly, the last one moved back inside)."""
    t = min(tile, n)
    o0 = int(tile * overlap)
    s0 = tile - o0
    q = (n - o0) // s0
    overshoot = (s0 * (q + 1) + o0) % n
    count = q + 1 if (overshoot != s0 and overshoot <= q * (tile // 2 - o0)) else q
    if count > 2:
        f = (tile * count - n) / (tile * (count - 1))
    elif n > tile:
        f = (2 * tile - n) / tile
    else:
        f = 0.0
    o = min(max(int(tile * f), 0), tile - 1)
    pos, x = [], 0
    while x < n:
        if x + t >= n:
            pos.append(n - t)
            break
        pos.append(x)
        x += tile - o
    return pos, t, o


def tiled_decode(decoder, z, tile, scale=16):
    """Decodes the tiles of z one by one and blends them with linear ramps
    over the overlaps."""
    import torch

    _, _, _, h, w = z.shape
    py, th, oy = tile_positions(h, tile)
    px, tw, ox = tile_positions(w, tile)
    out = weight = None
    for y in py:
        for x in px:
            d = decoder(z[:, :, :, y:y + th, x:x + tw])
            if out is None:
                out = torch.zeros(d.shape[:3] + (h * scale, w * scale))
                weight = torch.zeros(1, 1, 1, h * scale, w * scale)

            def ramp(n, o, first, last):
                r = torch.ones(n)
                if o > 0:
                    k = torch.arange(n, dtype=torch.float32)
                    if not first:
                        r = torch.minimum(r, (k + 1) / (o * scale))
                    if not last:
                        r = torch.minimum(r, (n - k) / (o * scale))
                return r

            m = ramp(th * scale, oy, y == py[0], y == py[-1])[:, None] * ramp(tw * scale, ox, x == px[0], x == px[-1])
            out[..., y * scale:(y + th) * scale, x * scale:(x + tw) * scale] += d * m
            weight[..., y * scale:(y + th) * scale, x * scale:(x + tw) * scale] += m
    return out / weight


def torch_run(work, threads, repeat, size=(30, 52), tile=0):
    import torch

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        if work == "eval":
            from diffusers import HunyuanVideo15Transformer3DModel

            model = HunyuanVideo15Transformer3DModel(num_layers=4).eval()
            x = torch.randn(1, 65, 5, 15, 26)
            ctx = torch.randn(1, 256, 3584)
            kw = dict(encoder_attention_mask=torch.ones(1, 256), encoder_hidden_states_2=torch.zeros(1, 1, 1472),
                      encoder_attention_mask_2=torch.zeros(1, 1), image_embeds=torch.zeros(1, 1, 1152))
            t = torch.full((1,), 999.0)
            call = lambda: model(hidden_states=x, timestep=t, encoder_hidden_states=ctx, return_dict=False, **kw)[0]
        else:
            from diffusers.models.autoencoders.autoencoder_kl_hunyuanvideo15 import HunyuanVideo15Decoder3D

            # AutoencoderKLHunyuanVideo15's decoder at the class's defaults
            # (what model.decode runs), without the encoder.
            model = HunyuanVideo15Decoder3D(in_channels=32, out_channels=3,
                                            block_out_channels=[1024, 1024, 512, 256, 128]).eval()
            z = torch.randn(1, 32, 5, size[0], size[1])
            call = (lambda: tiled_decode(model, z, tile)) if tile else (lambda: model(z))
        return torch_timing(model, call, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_hunyuan binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=1, help="PyTorch calls per work (best is kept)")
    ap.add_argument("--engine-f32", action="store_true", help="engine weights in F32 instead of F16")
    ap.add_argument("--only", choices=["eval", "decode"], help="one work")
    ap.add_argument("--decode-tile", type=int, default=0, metavar="N",
                    help="latent tile size of a tiled decode on both sides (0: whole latent; the engine bench has 16 at 30 x 52)")
    ap.add_argument("--torch-child", help=argparse.SUPPRESS)
    ap.add_argument("--decode-size", type=int, nargs=2, default=[30, 52], metavar=("H", "W"),
                    help="latent height and width of the decode (30 52; 8 8 or 4 4 for machines short of memory)")
    a = ap.parse_args()
    if a.torch_child:
        work, _, size = a.torch_child.partition(":")
        size, _, tile = size.partition("/")
        hw = tuple(int(v) for v in size.split("x")) if size else (30, 52)
        print(json.dumps(torch_run(work, a.threads, a.repeat, hw, int(tile or 0))))
        return
    if not a.bench:
        ap.error("--bench is required")
    arg = 0 if a.engine_f32 else 1
    size = "%d/%d/%d" % (a.decode_size[0], a.decode_size[1], a.decode_tile)
    decode = "decode:%dx%d/%d" % (a.decode_size[0], a.decode_size[1], a.decode_tile)
    pairs = [(work, name) for work, name in (("eval", "BM_HunyuanVideoEval/%d/0/iterations:1/real_time" % arg),
                                             (decode, "BM_HunyuanVideoDecode/%d/%s/iterations:1/real_time" % (arg, size)))
             if not a.only or work.partition(":")[0] == a.only]
    rows, load_before, load_after = side_by_side(__file__, a.bench, a.threads, a.repeat, pairs)
    print_table("threads %d, engine weights %s, PyTorch F32 (torch %s), load average before %s, after %s" %
                (a.threads, "F32" if a.engine_f32 else "F16", rows[0][1]["torch"] if rows else "?",
                 " ".join(load_before), " ".join(load_after)), "work", rows)


if __name__ == "__main__":
    main()
