#!/usr/bin/env python3
"""Reference ids of the unigram tokenizers (T5, umT5 and the unigram stand-in)
over the prompt corpus (tests/fixtures/tokenizers/prompts.json), from the
tokenizers package on the published documents.

    .refenv/bin/python tools/ref/ref_t5_tokenizers.py [--src DIR]

(any Python with the pinned tokenizers package of
tools/setup/requirements-ref.txt)

DIR is the cache of published files that tools/setup/fetch-vocab.sh fills (by
default ${XDG_CACHE_HOME:-~/.cache}/quendar-ruvidu-zodizodud/vocab/src); the
derived documents the library embeds are read from .deps/vocab and must give
the same ids as the published ones. Writes tests/fixtures/tokenizers/
{t5,umt5,unigram_standin}.json: for every prompt the ids of the whole pipeline
(normalizer, added tokens, Metaspace pre-tokenizer, model), without the
post-processor's EOS; and under "conditioner" the ids the text-encoder
pipelines feed the encoder for a sample of the prompts: the post-processor's
EOS after the ids, padded with PAD to 512 (padding="max_length",
max_length=512, truncation=True), with the number of real positions of the
attention mask.
"""
import argparse
import glob
import json
import os
import sys

from tokenizers import Tokenizer, __version__

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "tokenizers")
VOCAB = os.path.join(ROOT, ".deps", "vocab")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tokenizer_corpus import make_corpus  # noqa: E402


def src_file(src, name):
    hits = glob.glob(os.path.join(src, f"*-{name}"))
    if len(hits) != 1:
        sys.exit(f"ref_t5_tokenizers: {name} not found once in {src}")
    return hits[0]


def standin_document(text):
    """The stand-in vocabulary with a normaliser the unigram tokenizer reads
    (its own is NFC plus Unicode-class rules, which only the T5 families'
    precompiled map stands for); everything else as published."""
    doc = json.loads(text)
    doc["normalizer"] = {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}
    return json.dumps(doc, ensure_ascii=False)


# Characters the engine's prompt parser reads as weight syntax (and its BREAK
# keyword): prompts with them mean something else to the engine than to the
# published pipelines, so the conditioner sample leaves them out.
WEIGHT_SYNTAX = "()[]\\"
CONDITIONER_SAMPLE = 24
CONDITIONER_LENGTH = 512


def conditioner_sample(prompts, ids, room):
    """Indices of prompts without weight syntax whose ids fit the length,
    spread evenly over the corpus; the empty prompt always among them."""
    fit = [i for i, p in enumerate(prompts)
           if not any(c in p for c in WEIGHT_SYNTAX) and "BREAK" not in p and len(ids[i]) <= room]
    step = max(1, len(fit) // CONDITIONER_SAMPLE)
    pick = fit[::step][:CONDITIONER_SAMPLE]
    empty = [i for i in fit if prompts[i] == ""]
    return sorted(set(pick + empty[:1]))


def conditioner_ids(tok, prompts, indices):
    tok = Tokenizer.from_str(tok.to_str())
    tok.enable_padding(length=CONDITIONER_LENGTH, pad_id=0, pad_token="<pad>")
    tok.enable_truncation(CONDITIONER_LENGTH)
    out = []
    for i in indices:
        enc = tok.encode(prompts[i], add_special_tokens=True)
        out.append({"prompt": i, "ids": enc.ids, "real": sum(enc.attention_mask)})
    return out


def write(name, reference, ids, conditioner=None):
    doc = {"reference": reference, "cases": [{"ids": i} for i in ids]}
    if conditioner is not None:
        doc["conditioner"] = conditioner
    with open(os.path.join(OUT, f"{name}.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, separators=(",", ":"))


def main():
    ap = argparse.ArgumentParser()
    cache = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                         "quendar-ruvidu-zodizodud", "vocab", "src")
    ap.add_argument("--src", default=cache)
    args = ap.parse_args()

    prompts = make_corpus()
    stored = json.load(open(os.path.join(OUT, "prompts.json"), encoding="utf-8"))
    if stored != prompts:
        sys.exit("ref_t5_tokenizers: prompts.json is not the corpus of tokenizer_corpus.py")

    for name, published, derived in [("t5", "t5_tokenizer_src.json", "t5_tokenizer.json"),
                                     ("umt5", "umt5_tokenizer_src.json", "umt5_tokenizer.json")]:
        pub = Tokenizer.from_file(src_file(args.src, published))
        emb = Tokenizer.from_file(os.path.join(VOCAB, derived))
        ids = [pub.encode(p, add_special_tokens=False).ids for p in prompts]
        same = sum(emb.encode(p, add_special_tokens=False).ids == i for p, i in zip(prompts, ids))
        if same != len(prompts):
            sys.exit(f"ref_t5_tokenizers: the embedded {derived} differs from the published file on "
                     f"{len(prompts) - same} prompts")
        sample = conditioner_sample(prompts, ids, CONDITIONER_LENGTH - 1)
        write(name, f"tokenizers {__version__}, {published}", ids, conditioner_ids(pub, prompts, sample))
        print(name, len(ids), "prompts")

    text = open(os.path.join(VOCAB, "unigram_standin.json"), encoding="utf-8").read()
    tok = Tokenizer.from_str(standin_document(text))
    write("unigram_standin", f"tokenizers {__version__}, mon-tokenizer 1.0.1 with a space-run normaliser",
          [tok.encode(p, add_special_tokens=False).ids for p in prompts])
    print("fixtures written to", OUT)


if __name__ == "__main__":
    main()
