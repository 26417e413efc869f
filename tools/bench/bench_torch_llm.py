#!/usr/bin/env python3
"""Times one forward pass over 512 tokens of two decoder-only text encoders
in transformers, then the engine's bench_llm binary on the same
configurations, on the same thread count, one after the other in the same
run, and prints a table with the ratio and the peak resident size of each
side.

  qwen:    Qwen 2.5-VL 7B text stack (transformers' Qwen2 stack at hidden
           3584, 28 heads of 128, 4 key/value heads, MLP 18944);
  gptoss:  GPT-OSS 20B stack (hidden 2880, 64 heads of 64, 8 key/value heads,
           32 experts of width 2880, 4 per token, sliding window 128 on every
           other layer).

Both are cut to --layers layers (default 4) with a 4096-row token table.
Every measurement runs in its own process so that its peak resident size
(VmHWM) belongs to that model alone. transformers runs in F32 with random
weights; the engine declares its matrices F16.

    .refenv/bin/python tools/bench/bench_torch_llm.py --bench build/bench_llm --threads 4
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import engine_run, load_average, record_row, torch_timing, warm_calls  # noqa: E402


def torch_run(net, threads, layers, repeat):
    import torch

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    if net == "qwen":
        from transformers import Qwen2Config, Qwen2Model

        cfg = Qwen2Config(hidden_size=3584, num_attention_heads=28, num_key_value_heads=4, intermediate_size=18944,
                          num_hidden_layers=layers, vocab_size=4096, rope_theta=1000000.0, rms_norm_eps=1e-6)
        cfg._attn_implementation = "sdpa"
        model = Qwen2Model(cfg).eval()
    else:
        from transformers import GptOssConfig, GptOssModel

        cfg = GptOssConfig(hidden_size=2880, num_attention_heads=64, num_key_value_heads=8, head_dim=64,
                           intermediate_size=2880, num_local_experts=32, num_experts_per_tok=4,
                           num_hidden_layers=layers, vocab_size=4096, sliding_window=128,
                           layer_types=["sliding_attention" if i % 2 == 0 else "full_attention"
                                        for i in range(layers)])
        cfg._attn_implementation = "eager"
        model = GptOssModel(cfg).eval()
    ids = torch.tensor([[(i * 2654435761) % 4096 for i in range(512)]])
    with torch.inference_mode():
        return torch_timing(model, lambda: model(input_ids=ids).last_hidden_state, repeat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of the bench_llm binary")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--gptoss-layers", type=int, help="layers of the GPT-OSS stack (default --layers)")
    ap.add_argument("--repeat", type=int, default=1, help="transformers calls per model (best is kept)")
    ap.add_argument("--only", choices=["qwen", "gptoss"], help="one model")
    ap.add_argument("--torch-child", choices=["qwen", "gptoss"], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.torch_child:
        print(json.dumps(torch_run(a.torch_child, a.threads, a.layers, a.repeat)))
        return
    if not a.bench:
        ap.error("--bench is required")

    load_before = load_average()
    rows = []
    for net, name in (("qwen", "BM_LLMQwen25VL7B/"), ("gptoss", "BM_LLMGptOss20B/")):
        if a.only and a.only != net:
            continue
        layers = a.gptoss_layers if net == "gptoss" and a.gptoss_layers else a.layers
        env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--torch-child", net, "--threads",
                                str(a.threads), "--layers", str(layers), "--repeat", str(a.repeat)], env=env,
                               check=True, capture_output=True, text=True)
        tr = json.loads(child.stdout.strip().splitlines()[-1])
        print("torch  %-6s %8.2f s  peak %7.0f MiB" % (net, tr["seconds"], tr["peak_rss_MiB"]), flush=True)
        er = engine_run(a.bench, name, a.threads, warm_calls() or 1, {"QD_BENCH_LLM_LAYERS": str(layers)}, prefix=True,
                        warm=warm_calls() > 0)
        record_row(net, tr, er)
        print("engine %-6s %8.2f s  peak %7.0f MiB" % (net, er["seconds"], er["peak_rss_MiB"]), flush=True)
        rows.append((net, layers, tr, er))
    load_after = load_average()

    print()
    print("threads %d, 512 tokens, engine weights F16, transformers F32 (torch %s), load average before %s, after %s" %
          (a.threads, rows[0][2]["torch"] if rows else "?", " ".join(load_before), " ".join(load_after)))
    print("| model | layers | transformers s | engine s | engine/transformers | transformers peak MiB | engine peak MiB |")
    print("|---|---|---|---|---|---|---|")
    for net, layers, tr, er in rows:
        print("| %s | %d | %.2f | %.2f | %.2f | %.0f | %.0f |" % (net, layers, tr["seconds"], er["seconds"],
                                                          er["seconds"] / tr["seconds"], tr["peak_rss_MiB"],
                                                          er["peak_rss_MiB"]))


if __name__ == "__main__":
    main()
