#!/usr/bin/env python3
"""Strings per second of the published tokenizers on the tokenizer corpus, one
string at a time on one thread, next to this system's bench_tokenizers.

    .refenv/bin/python tools/bench/bench_tokenizers_ref.py [--bench build/bench_tokenizers] [--src DIR]

DIR holds the published tokenizer files that tools/setup/fetch-vocab.sh
extracted (its cache by default). The reference is the `tokenizers` package
on each published tokenizer.json, and for CLIP transformers' CLIPTokenizer
(its `tokenizers` backend, called directly) on the published merges. With
--bench the engine benchmark runs too and the table gives engine/reference
ratios of strings per second (above 1: the engine is faster), both for the
steady state ("warm": every word cached by earlier passes, as a long-running
process sees it) and for passes that start with an empty word cache
("first").
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ["TOKENIZERS_PARALLELISM"] = "false"
os.environ.setdefault("RAYON_NUM_THREADS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "ref"))

# engine benchmark name -> published file (None: CLIP, built from the merges)
FAMILIES = [("clip", None), ("qwen2", "qwen2_5.json"), ("mistral", "mistral_nemo.json"), ("gpt_oss", "gptoss.json"),
            ("gemma3", "gemma3.json"), ("gemma2", "gemma2.json"), ("t5", "t5_tokenizer_src.json"),
            ("umt5", "umt5_tokenizer_src.json")]
KINDS = ("warm", "first")


def clip_tokenizer():
    import transformers
    from ref_tokenizers import BYTE_ENC, VOCAB
    with tempfile.TemporaryDirectory() as tmp:
        lines = open(os.path.join(VOCAB, "clip_merges.txt"), encoding="utf-8").read().split("\n")[1:48895]
        merges = [tuple(l.split(" ", 1)) for l in lines]
        vocab = list(BYTE_ENC.values())
        vocab += [v + "</w>" for v in vocab]
        vocab += ["".join(m) for m in merges] + ["<|startoftext|>", "<|endoftext|>"]
        json.dump({v: i for i, v in enumerate(vocab)}, open(os.path.join(tmp, "vocab.json"), "w"))
        with open(os.path.join(tmp, "merges.txt"), "w", encoding="utf-8") as f:
            f.write("#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges))
        return transformers.CLIPTokenizer(os.path.join(tmp, "vocab.json"),
                                          os.path.join(tmp, "merges.txt")).backend_tokenizer


def reference_rate(tok, prompts, seconds, first_pass):
    """Strings per second over whole passes of the corpus; with first_pass the
    model's word cache is emptied before each pass (outside the timing)."""
    for p in prompts:  # one warm pass
        tok.encode(p, add_special_tokens=False)
    done, elapsed = 0, 0.0
    while elapsed < seconds:
        if first_pass:
            tok.model._clear_cache()
        start = time.perf_counter()
        for p in prompts:
            tok.encode(p, add_special_tokens=False)
        elapsed += time.perf_counter() - start
        done += len(prompts)
    return done / elapsed


def engine_rates(bench, name):
    out = subprocess.run([bench, f"--benchmark_filter=^BM_Encode/(warm|first)/{name}$", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    rates = {}
    for r in json.loads(out)["benchmarks"]:
        _, kind, name = r["name"].split("/")[:3]
        rates[(kind, name)] = r["strings/s"]
    return rates


def main():
    ap = argparse.ArgumentParser()
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                         "quendar-ruvidu-zodizodud", "vocab", "src")
    ap.add_argument("--src", default=cache)
    ap.add_argument("--bench", default=None, help="the engine's bench_tokenizers binary")
    ap.add_argument("--seconds", type=float, default=2.0, help="timed seconds per reference tokenizer")
    args = ap.parse_args()

    from tokenizers import Tokenizer
    prompts = json.load(open(os.path.join(ROOT, "tests", "fixtures", "tokenizers", "prompts.json"), encoding="utf-8"))
    ref, eng = {}, {}
    for name, file in FAMILIES:
        if file is None:
            tok = clip_tokenizer()
        else:
            hits = glob.glob(os.path.join(args.src, f"*-{file}"))
            if not hits:
                sys.exit(f"bench_tokenizers_ref: {file} not found in {args.src}")
            tok = Tokenizer.from_file(hits[0])
        for kind in KINDS:
            ref[(kind, name)] = reference_rate(tok, prompts, args.seconds, kind == "first")
            print(f"reference {kind:5s} {name:8s} {ref[(kind, name)]:10.0f} strings/s", flush=True)
        # the engine right after the reference of the same tokenizer, so that
        # both see the same load of the machine
        if args.bench:
            eng.update(engine_rates(args.bench, name))
    print()
    print(f"{len(prompts)} corpus strings, one at a time, one thread; warm: words cached from earlier passes, "
          "first: the word cache emptied before each pass")
    print("| tokenizer | pass | reference strings/s | engine strings/s | engine/reference |")
    print("|---|---|---|---|---|")
    for name, _ in FAMILIES:
        for kind in KINDS:
            r, e = ref[(kind, name)], eng.get((kind, name))
            print(f"| {name} | {kind} | {r:.0f} | {e:.0f} | {e / r:.2f} |" if e else f"| {name} | {kind} | {r:.0f} | - | - |")


if __name__ == "__main__":
    main()
