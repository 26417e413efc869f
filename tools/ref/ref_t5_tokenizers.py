#!/usr/bin/env python3
"""Reference ids of the T5 and umT5 tokenizers over the prompt corpus of
tests/fixtures/tokenizers (prompts.json), from the tokenizers package.

    .refenv/bin/python tools/ref/ref_t5_tokenizers.py

Reads the documents fetched by tools/setup/fetch-vocab.sh (.deps/vocab) and writes
tests/fixtures/tokenizers/{t5,umt5}.json. For every prompt two id lists:
  "ids":  the published document as it is (its own normalizer, Metaspace
          split into words, post-processor off);
  "part": the same vocabulary with the normalisation and pre-tokenization
          this system applies: runs of two or more spaces become one, one
          replacement character in front, spaces replaced, no splitting,
          no byte fallback.
"""
import json
import os

from tokenizers import Tokenizer, __version__

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "tests", "fixtures", "tokenizers")
VOCAB = os.path.join(ROOT, ".deps", "vocab")


def part_tokenizer(text):
    """The published T5 tokenizer (its JSON text) cut down to the parts the
    engine reproduces: runs of spaces folded, the Metaspace pre-tokenizer, no
    byte fallback, only the four special tokens, no post-processing."""
    doc = json.loads(text)
    doc["normalizer"] = {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}
    doc["pre_tokenizer"] = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                            "split": False}
    doc["model"]["byte_fallback"] = False
    doc["added_tokens"] = [t for t in doc.get("added_tokens", []) if t["content"] in ("<pad>", "</s>", "<unk>", "<s>")]
    doc["post_processor"] = None
    return Tokenizer.from_str(json.dumps(doc))


def main():
    prompts = json.load(open(os.path.join(OUT, "prompts.json"), encoding="utf-8"))
    for name in ["t5", "umt5"]:
        text = open(os.path.join(VOCAB, f"{name}_tokenizer.json"), encoding="utf-8").read()
        published = Tokenizer.from_str(text)
        part = part_tokenizer(text)
        cases = []
        same = 0
        for p in prompts:
            a = published.encode(p, add_special_tokens=False).ids
            b = part.encode(p, add_special_tokens=False).ids
            same += a == b
            cases.append({"ids": a, "part": b})
        with open(os.path.join(OUT, f"{name}.json"), "w", encoding="utf-8") as f:
            json.dump({"reference": f"tokenizers {__version__}, {name}_tokenizer.json", "cases": cases}, f,
                      separators=(",", ":"))
        print(name, f"{same}/{len(prompts)} prompts give the same ids under both settings")


if __name__ == "__main__":
    main()
