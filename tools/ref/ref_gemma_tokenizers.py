#!/usr/bin/env python3
"""Reference ids of the Gemma 3 and Gemma 2 tokenizers over the prompt corpus
(tests/fixtures/tokenizers/prompts.json), from the tokenizers package on the
published tokenizer.json files.

    .refenv/bin/python tools/ref/ref_gemma_tokenizers.py [--src DIR]

(any Python with the pinned tokenizers package of
tools/setup/requirements-ref.txt)

DIR is the cache of published files that tools/setup/fetch-vocab.sh fills (by
default ${XDG_CACHE_HOME:-~/.cache}/quendar-ruvidu-zodizodud/vocab/src).
Writes tests/fixtures/tokenizers/{gemma,gemma2}.json: for every prompt the ids
of the whole pipeline without the post-processor's BOS; under "template" the
ids of a sample of the prompts inside the published chat template (a user
turn, then the model turn opened), without BOS; and for Gemma 3 under
"conditioner" the ids the video pipeline feeds its encoder: BOS and the
prompt, padded with PAD on the left to 1024 (padding="max_length",
max_length=1024, truncation=True), with the number of real positions.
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


SAMPLE = 24
CHAT_TEMPLATE = "<start_of_turn>user\n{}<end_of_turn>\n<start_of_turn>model\n"
CONDITIONER_LENGTH = 1024


def sample(prompts, ids, room):
    """Indices of prompts whose ids fit the room, spread evenly over the
    corpus; the empty prompt always among them."""
    fit = [i for i in range(len(prompts)) if len(ids[i]) <= room]
    step = max(1, len(fit) // SAMPLE)
    empty = [i for i in fit if prompts[i] == ""]
    return sorted(set(fit[::step][:SAMPLE] + empty[:1]))


def conditioner_ids(tok, prompts, indices):
    tok = Tokenizer.from_str(tok.to_str())
    tok.enable_padding(direction="left", length=CONDITIONER_LENGTH, pad_id=0, pad_token="<pad>")
    tok.enable_truncation(CONDITIONER_LENGTH)
    out = []
    for i in indices:
        enc = tok.encode(prompts[i], add_special_tokens=True)
        out.append({"prompt": i, "ids": enc.ids, "real": sum(enc.attention_mask)})
    return out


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
        ids = [tok.encode(p, add_special_tokens=False).ids for p in prompts]
        doc = {"reference": f"tokenizers {__version__}, {file}", "cases": [{"ids": i} for i in ids]}
        doc["template"] = [{"prompt": i, "ids": tok.encode(CHAT_TEMPLATE.format(prompts[i]),
                                                           add_special_tokens=False).ids}
                           for i in sample(prompts, ids, 10 ** 9)]
        if name == "gemma":
            doc["conditioner"] = conditioner_ids(tok, prompts, sample(prompts, ids, CONDITIONER_LENGTH - 1))
        with open(os.path.join(OUT, f"{name}.json"), "w", encoding="utf-8") as f:
            json.dump(doc, f, separators=(",", ":"))
        print(name, len(ids), "prompts")
    print("fixtures written to", OUT)


if __name__ == "__main__":
    main()
