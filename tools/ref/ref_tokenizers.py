#!/usr/bin/env python3
"""Reference token ids for the tokenizer tests.

Run once with the reference environment (tokenizers, transformers, tiktoken):
    .refenv/bin/python tools/ref/ref_tokenizers.py [--src DIR] [--tiktoken FILE]

DIR holds the published files that tools/setup/fetch-vocab.sh extracted (its cache,
by default ${XDG_CACHE_HOME:-~/.cache}/quendar-ruvidu-zodizodud/vocab/src);
the derived texts are read from .deps/vocab. Writes
tests/fixtures/tokenizers/prompts.json (the corpus) and one <family>.json per
byte-level tokenizer (CLIP, Qwen2, Mistral, GPT-OSS): the ids of the published
tokenizer for every prompt and the added tokens it cuts out. The T5, umT5,
unigram stand-in and Gemma fixtures come from ref_t5_tokenizers.py and
ref_gemma_tokenizers.py on the corpus written here.
"""
import argparse
import glob
import json
import os
import random
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "tokenizers")
VOCAB = os.path.join(ROOT, ".deps", "vocab")


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE_ENC = bytes_to_unicode()
BYTE_DEC = {c: b for b, c in BYTE_ENC.items()}


def unmap(word):
    return bytes(BYTE_DEC[c] for c in word).decode("utf-8", errors="surrogateescape")


# ----------------------------------------------------------------- corpus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tokenizer_corpus import make_corpus  # noqa: E402


# ----------------------------------------------------------------- references

def src_file(src, name):
    hits = glob.glob(os.path.join(src, f"*-{name}"))
    if not hits:
        sys.exit(f"ref_tokenizers: {name} not found in {src}")
    return hits[0]


def main():
    ap = argparse.ArgumentParser()
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                         "quendar-ruvidu-zodizodud", "vocab", "src")
    ap.add_argument("--src", default=cache)
    ap.add_argument("--tiktoken", default=None, help="o200k_base.tiktoken for a cross-check of GPT-OSS")
    args = ap.parse_args()

    import tokenizers
    from tokenizers import Tokenizer
    import transformers

    os.makedirs(OUT, exist_ok=True)
    prompts = make_corpus()
    with open(os.path.join(OUT, "prompts.json"), "w", encoding="utf-8") as f:
        json.dump(prompts, f, ensure_ascii=False, indent=0)
    versions = f"tokenizers {tokenizers.__version__}, transformers {transformers.__version__}"

    def save_ids(name, reference, ids, added, extra=None):
        # ids of every corpus string, one list per line, and the added tokens
        # (text -> id) the reference cuts out before its word split
        doc = {"reference": reference, "added_tokens": added, **(extra or {})}
        head = json.dumps(doc, ensure_ascii=False, separators=(",", ":"))[:-1]
        with open(os.path.join(OUT, f"{name}.json"), "w", encoding="utf-8") as f:
            f.write(head + ',"ids":[\n' + ",\n".join(json.dumps(i, separators=(",", ":")) for i in ids) + "]}\n")

    # CLIP: transformers' CLIPTokenizer (what the diffusers pipelines load; in
    # this transformers release it is the same class as CLIPTokenizerFast)
    # built from the merges list the way the published vocab.json is built
    # (bytes, bytes + "</w>", merges, specials).
    with tempfile.TemporaryDirectory() as tmp:
        lines = open(os.path.join(VOCAB, "clip_merges.txt"), encoding="utf-8").read().split("\n")[1:48895]
        merges = [tuple(l.split(" ", 1)) for l in lines]
        vocab = list(BYTE_ENC.values())
        vocab += [v + "</w>" for v in vocab]
        vocab += ["".join(m) for m in merges] + ["<|startoftext|>", "<|endoftext|>"]
        json.dump({v: i for i, v in enumerate(vocab)}, open(os.path.join(tmp, "vocab.json"), "w"))
        with open(os.path.join(tmp, "merges.txt"), "w", encoding="utf-8") as f:
            f.write("#version: 0.2\n" + "".join(f"{a} {b}\n" for a, b in merges))
        clip = transformers.CLIPTokenizer(os.path.join(tmp, "vocab.json"), os.path.join(tmp, "merges.txt"))
    ids = [clip(text, add_special_tokens=False)["input_ids"] for text in prompts]
    added = {t.content: i for i, t in clip.backend_tokenizer.get_added_tokens_decoder().items()}
    save_ids("clip", f"transformers.CLIPTokenizer ({versions})", ids, added)

    # Byte-level families with a published tokenizer.json: the whole pipeline
    # of the document (added tokens, normaliser, pre-tokenizer, model).
    for name, file in [("qwen2", "qwen2_5.json"), ("mistral", "mistral_nemo.json"), ("gpt_oss", "gptoss.json")]:
        tok = Tokenizer.from_file(src_file(args.src, file))
        ids = [tok.encode(text, add_special_tokens=False).ids for text in prompts]
        added = {t["content"]: t["id"] for t in json.loads(tok.to_str())["added_tokens"]}
        extra = {}
        if name == "gpt_oss" and args.tiktoken:
            import base64
            import tiktoken
            ranks = {}
            for line in open(args.tiktoken, "rb").read().splitlines():
                if line:
                    tok_b64, rank = line.split()
                    ranks[base64.b64decode(tok_b64)] = int(rank)
            pat = json.loads(tok.to_str())["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"]
            enc = tiktoken.Encoding("o200k_base", pat_str=pat, mergeable_ranks=ranks, special_tokens={})
            agree = sum(1 for t, i in zip(prompts, ids) if enc.encode_ordinary(t) == i)
            extra["tiktoken_agreement"] = f"{agree}/{len(ids)} prompts identical with tiktoken {tiktoken.__version__}"
            print(name, extra["tiktoken_agreement"])
        save_ids(name, f"tokenizers.Tokenizer from {file} ({versions})", ids, added, extra)

    print("fixtures written to", OUT)


if __name__ == "__main__":
    main()
