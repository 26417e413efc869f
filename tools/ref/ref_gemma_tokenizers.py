#!/usr/bin/env python3
"""Reference ids of the Gemma 3 and Gemma 2 tokenizers over the prompt corpus
(tests/fixtures/tokenizers/prompts.json), from the tokenizers package on the
published tokenizer.json files.

    /work/tokenv/bin/python tools/ref/ref_gemma_tokenizers.py [--src DIR]

DIR is the cache of published files that tools/setup/fetch-vocab.sh fills (by
default ${XDG_CACHE_HOME:-~/.cache}/quendar-ruvidu-zodizodud/vocab/src).
Writes tests/fixtures/tokenizers/{gemma,gemma2}.json: for every prompt the ids
of the whole pipeline without the post-processor's BOS, and the ids of a few
chat-template prompts as the conditioners build them (with BOS).
"""
import argparse
import glob
import json
import os
import sys

from tokenizers import Tokenizer, __version__

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "tokenizers")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tokenizer_corpus import make_corpus  # noqa: E402


def src_file(src, name):
    hits = glob.glob(os.path.join(src, f"*-{name}"))
    if len(hits) != 1:
        sys.exit(f"ref_gemma_tokenizers: {name} not found once in {src}")
    return hits[0]


def main():
    ap = argparse.ArgumentParser()
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                         "quendar-ruvidu-zodizodud", "vocab", "src")
    ap.add_argument("--src", default=cache)
    args = ap.parse_args()

    prompts = make_corpus()
    stored = json.load(open(os.path.join(OUT, "prompts.json"), encoding="utf-8"))
    if stored != prompts:
        sys.exit("ref_gemma_tokenizers: prompts.json is not the corpus of tokenizer_corpus.py")

    for name, file in [("gemma", "gemma3.json"), ("gemma2", "gemma2.json")]:
        tok = Tokenizer.from_file(src_file(args.src, file))
        cases = [{"ids": tok.encode(p, add_special_tokens=False).ids} for p in prompts]
        with open(os.path.join(OUT, f"{name}.json"), "w", encoding="utf-8") as f:
            json.dump({"reference": f"tokenizers {__version__}, {file}", "cases": cases}, f, separators=(",", ":"))
        print(name, len(cases), "prompts")
    print("fixtures written to", OUT)


if __name__ == "__main__":
    main()
