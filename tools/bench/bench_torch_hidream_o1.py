#!/usr/bin/env python3
"""Times the HiDream O1 denoiser at its published width cut to 4 layers
(4096, 32 query heads over 8 key/value heads of 128, MLP 12288) on a
1024 x 1024 image (1024 patch tokens) after 64 text tokens in PyTorch
(transformers' Qwen3VLTextModel fed the embeddings, the mixed mask and the
three-axis positions, with the timestep, patch and output layers around
it as tools/ref/ref_hidream_o1.py has them), then the engine's bench_hidream_o1
binary on the same network, on the same thread count, one after the other
in the same run, and prints a table with the ratio and the peak resident
size of each side.

    .refenv/bin/python tools/bench/bench_torch_hidream_o1.py --bench build/bench_hidream_o1 --threads 4
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import one_network_main, torch_timing  # noqa: E402

TEXT, GRID, HIDDEN, PATCH_DIM = 64, 32, 4096, 3072


def torch_run(threads, repeat):
    import math

    import torch
    from transformers import Qwen3VLTextConfig, Qwen3VLTextModel

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    with torch.inference_mode():
        cfg = Qwen3VLTextConfig(vocab_size=1024, hidden_size=HIDDEN, num_hidden_layers=4, intermediate_size=12288,
                                num_attention_heads=32, num_key_value_heads=8, head_dim=128, rms_norm_eps=1e-6,
                                attention_bias=False, max_position_embeddings=8192, tie_word_embeddings=False,
                                attn_implementation="sdpa",
                                rope_parameters={"rope_type": "default", "rope_theta": 1000000.0,
                                                 "mrope_section": [24, 20, 20], "mrope_interleaved": True})
        lm = Qwen3VLTextModel(cfg).eval()
        t_mlp = torch.nn.Sequential(torch.nn.Linear(256, HIDDEN), torch.nn.SiLU(), torch.nn.Linear(HIDDEN, HIDDEN))
        proj1 = torch.nn.Linear(PATCH_DIM, HIDDEN // 4, bias=False)
        proj2 = torch.nn.Linear(HIDDEN // 4, HIDDEN)
        head = torch.nn.Linear(HIDDEN, PATCH_DIM)
        model = torch.nn.ModuleList([lm, t_mlp, proj1, proj2, head])
        ids = torch.arange(TEXT) * 37 % 1024
        x = torch.randn(3, GRID * 32, GRID * 32)
        L = TEXT + GRID * GRID
        T = list(range(TEXT)) + [4096] * (GRID * GRID)
        Hs = list(range(TEXT)) + [4096 + r for r in range(GRID) for _ in range(GRID)]
        Ws = list(range(TEXT)) + [4096 + c for _ in range(GRID) for c in range(GRID)]
        pos = torch.tensor([T, Hs, Ws])[:, None, :]
        mask = torch.zeros(L, L)
        mask[:TEXT - 1] = torch.triu(torch.full((L, L), float("-inf")), 1)[:TEXT - 1]
        mask = mask[None, None]
        freqs = torch.exp(-math.log(10000.0) * torch.arange(128, dtype=torch.float32) / 128)

        def call():
            args = 500.0 * freqs
            temb = t_mlp(torch.cat([torch.cos(args), torch.sin(args)])[None])
            text = lm.embed_tokens(ids)
            tok = x.reshape(3, GRID, 32, GRID, 32).permute(1, 3, 0, 2, 4).reshape(GRID * GRID, PATCH_DIM)
            seq = torch.cat([text[:TEXT - 1], temb, proj2(proj1(tok))])[None]
            out = lm(inputs_embeds=seq, position_ids=pos, attention_mask=mask).last_hidden_state[0]
            pred = head(out)[TEXT:TEXT + GRID * GRID]
            x0 = pred.reshape(GRID, GRID, 3, 32, 32).permute(2, 0, 3, 1, 4).reshape(3, GRID * 32, GRID * 32)
            return (x - x0) / 0.5
        return torch_timing(model, call, repeat)


def main():
    one_network_main(__file__, "bench_hidream_o1", "hidream_o1", "BM_HiDreamO14Layers/%s/iterations:1/real_time",
                     torch_run)


if __name__ == "__main__":
    main()
