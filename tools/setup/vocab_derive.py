#!/usr/bin/env python3
"""Turns the published tokenizer files fetched by tools/setup/fetch-vocab.sh into the
texts the library embeds: merges lists (one "left right" rule per line) and
vocabulary maps (one JSON object token -> id), plus the Unicode letter table,
the Unicode tables of the word splits and normalisers, and the published
latent preview colour fits (C++ initialiser rows).

Usage: vocab_derive.py SRC_DIR OUT_DIR
SRC_DIR holds the files extracted from the pinned packages (names below);
OUT_DIR receives the derived texts. Standard library only.
"""
import ast
import gzip
import json
import os
import sys


def write(path, text):
    data = text.encode("utf-8")
    if b"\0" in data:
        sys.exit(f"vocab_derive: {path} would contain a zero byte")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def merges_lines(merges):
    out = []
    for m in merges:
        pair = m.split(" ", 1) if isinstance(m, str) else list(m)
        if len(pair) != 2:
            sys.exit(f"vocab_derive: malformed merge {m!r}")
        out.append(pair)
    return out


def dump_vocab(vocab):
    return json.dumps(vocab, ensure_ascii=False, separators=(",", ":"))


def load_model(src, name):
    with open(os.path.join(src, name), encoding="utf-8") as f:
        return json.load(f)


def clip(src, out):
    with gzip.open(os.path.join(src, "bpe_simple_vocab_16e6.txt.gz")) as f:
        text = f.read().decode("utf-8")
    # The published file's first line carries the archive member name before
    # the "#version:" header; the header line itself starts at "#version:".
    start = text.find("#version:")
    if start < 0 or "\n" in text[:start]:
        sys.exit("vocab_derive: CLIP merges have no '#version:' header")
    lines = text[start:].split("\n")
    # CLIP uses the header and the first 48894 merges (49152 - 256 - 2).
    write(os.path.join(out, "clip_merges.txt"), "\n".join(lines[:48895]) + "\n")


def qwen2(src, out):
    doc = load_model(src, "qwen2_5.json")
    lines = merges_lines(doc["model"]["merges"])
    write(os.path.join(out, "qwen2_merges.txt"), "".join(f"{a} {b}\n" for a, b in lines))


MISTRAL_CONTROL = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]",
                   "[/AVAILABLE_TOOLS]", "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]",
                   "[IMG]", "<pad>", "[IMG_BREAK]", "[IMG_END]", "[PREFIX]", "[MIDDLE]",
                   "[SUFFIX]", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]", "[TOOL_CONTENT]"]


def mistral(src, out):
    doc = load_model(src, "mistral_nemo.json")
    model = doc["model"]
    # Ordinary tokens (ids 1000 and up) are the same in every v3 tekken; the
    # control-token names of ids 0-999 follow the newer tekken layout
    # (image tokens at 10, 12, 13, pad at 11, numbered placeholders from 20).
    vocab = {t: i for t, i in model["vocab"].items() if i >= 1000}
    control = MISTRAL_CONTROL + [f"<SPECIAL_{n}>" for n in range(20, 1000)]
    for i, t in enumerate(control):
        vocab[t] = i
    if len(vocab) != 131072 or sorted(vocab.values()) != list(range(131072)):
        sys.exit("vocab_derive: Mistral vocabulary is not ids 0..131071")
    vocab = dict(sorted(vocab.items(), key=lambda kv: kv[1]))
    write(os.path.join(out, "mistral_vocab.json"), dump_vocab(vocab))
    lines = merges_lines(model["merges"])
    write(os.path.join(out, "mistral_merges.txt"), "".join(f"{a} {b}\n" for a, b in lines))


def gemma(src, out, name, prefix, header, final_newline):
    doc = load_model(src, name)
    model = doc["model"]
    write(os.path.join(out, f"{prefix}_vocab.json"), dump_vocab(model["vocab"]))
    # Rules whose halves hold a line feed cannot be written one per line; they
    # never apply anyway, since every line feed of a prompt is cut out as a
    # special token of its own before merging.
    lines = [p for p in merges_lines(model["merges"]) if "\n" not in p[0] + p[1]]
    text = header + "\n".join(f"{a} {b}" for a, b in lines) + ("\n" if final_newline else "")
    write(os.path.join(out, f"{prefix}_merges.txt"), text)


def gpt_oss(src, out):
    doc = load_model(src, "gptoss.json")
    model = doc["model"]
    write(os.path.join(out, "gpt_oss_vocab.json"), dump_vocab(model["vocab"]))
    lines = merges_lines(model["merges"])
    write(os.path.join(out, "gpt_oss_merges.txt"), "".join(f"{a} {b}\n" for a, b in lines))


def unigram_standin(src, out):
    # A published unigram vocabulary in the tokenizers document layout, used to
    # exercise the unigram tokenizer while the T5 documents are unavailable.
    # Its Metaspace section uses the newer "prepend_scheme" form; the reader
    # expects the older "add_prefix_space" flag, so that one key is rewritten.
    doc = load_model(src, "mon_tokenizer.json")
    pre = doc["pre_tokenizer"]
    doc["pre_tokenizer"] = {"type": "Metaspace", "replacement": pre["replacement"],
                            "add_prefix_space": pre.get("prepend_scheme", "always") != "never"}
    write(os.path.join(out, "unigram_standin.json"), json.dumps(doc, ensure_ascii=False))


def metaspace_flag(pre):
    # The reader takes the older Metaspace form: a replacement and an
    # "add_prefix_space" flag. Newer documents say "prepend_scheme" instead.
    if "add_prefix_space" in pre:
        return pre
    return {"type": "Metaspace", "replacement": pre["replacement"],
            "add_prefix_space": pre.get("prepend_scheme", "always") != "never"}


def t5(src, out):
    # T5 v1.1: the Metaspace section is rewritten to the flag form; the rest
    # of the document (normalizer, added tokens, ...) is carried unchanged.
    doc = load_model(src, "t5_tokenizer_src.json")
    doc["pre_tokenizer"] = metaspace_flag(doc["pre_tokenizer"])
    if len(doc["model"]["vocab"]) != 32100:
        sys.exit("vocab_derive: the T5 vocabulary does not have 32100 pieces")
    write(os.path.join(out, "t5_tokenizer.json"), json.dumps(doc, ensure_ascii=False))


def umt5(src, out):
    # umT5 already uses the flag form; the document is embedded as published.
    doc = load_model(src, "umt5_tokenizer_src.json")
    if metaspace_flag(doc["pre_tokenizer"]) is not doc["pre_tokenizer"]:
        sys.exit("vocab_derive: the umT5 Metaspace section changed form")
    if len(doc["model"]["vocab"]) != 256300:
        sys.exit("vocab_derive: the umT5 vocabulary does not have 256300 pieces")
    with open(os.path.join(src, "umt5_tokenizer_src.json"), encoding="utf-8") as f:
        write(os.path.join(out, "umt5_tokenizer.json"), f.read())


def letters(out):
    try:
        import unicodedata2 as ud
    except ImportError:
        sys.exit("vocab_derive: unicodedata2 is not importable")
    ranges = []
    for cp in range(0x110000):
        if ud.category(chr(cp)) in ("Lu", "Ll", "Lt", "Lm", "Lo"):
            if ranges and ranges[-1][1] == cp - 1:
                ranges[-1][1] = cp
            else:
                ranges.append([cp, cp])
    total = sum(b - a + 1 for a, b in ranges)
    text = f"# letters of Unicode {ud.unidata_version}: {len(ranges)} ranges, {total} code points\n"
    text += "".join(f"0x{a:X} 0x{b:X}\n" for a, b in ranges)
    write(os.path.join(out, "unicode_letters.txt"), text)


# Classes of the word-split patterns: the regular-expression engine of the
# published tokenizers knows the characters assigned up to Unicode 16.0, so
# newer ones fall in no class there and here.
CLASS_CODES = {"Lu": 1, "Ll": 2, "Lt": 3, "Lm": 4, "Lo": 5, "Mn": 6, "Mc": 6, "Me": 6, "Nd": 7, "Nl": 7, "No": 7}
WHITE_SPACE = [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
               0x202F, 0x205F, 0x3000]
SPLIT_AGE = (16, 0)
# The published NFC normaliser carries the tables of Unicode 9.0: marks and
# compositions added since are unknown to it.
NFC_AGE = (9, 0)


def ucd_rows(src, name, key):
    with open(os.path.join(src, name), encoding="utf-8") as f:
        return json.load(f)[key]


def ages(src):
    age = {}
    for row in ucd_rows(src, "ucd_derived_age.json", "DerivedAge"):
        first, last = int(row["range"][0], 16), int(row["range"][-1], 16)
        version = tuple(int(x) for x in row["unicodeVersion"].split("."))
        for cp in range(first, last + 1):
            age[cp] = version
    return age


def macro(name, rows):
    # one initialiser row per line, continued with a backslash
    lines = ["    {" + ", ".join(r) + "}," for r in rows]
    return "#define " + name + " \\\n" + " \\\n".join(lines) + "\n"


def unicode_tables(src, out):
    try:
        import unicodedata2 as ud
    except ImportError:
        sys.exit("vocab_derive: unicodedata2 is not importable")
    age = ages(src)
    known = lambda cp, limit: cp in age and age[cp] <= limit  # noqa: E731

    white = set(WHITE_SPACE)
    ranges = []
    for cp in range(0x110000):
        code = 8 if cp in white else CLASS_CODES.get(ud.category(chr(cp)), 0) if known(cp, SPLIT_AGE) else 0
        if code == 0:
            continue
        if ranges and ranges[-1][1] == cp - 1 and ranges[-1][2] == code:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp, code])
    class_rows = [(f"0x{a:X}", f"0x{b:X}", str(c)) for a, b, c in ranges]

    ccc_rows, decomp_rows, comp_rows = [], [], []
    for cp in range(0x110000):
        if not known(cp, NFC_AGE) or 0xAC00 <= cp <= 0xD7A3:
            continue  # Hangul syllables are composed and decomposed arithmetically
        ch = chr(cp)
        if ud.combining(ch):
            ccc_rows.append((f"0x{cp:X}", str(ud.combining(ch))))
        d = ud.decomposition(ch)
        if not d or d.startswith("<"):
            continue
        full = ud.normalize("NFD", ch)
        if len(full) > 4:
            sys.exit(f"vocab_derive: U+{cp:04X} decomposes into more than four code points")
        decomp_rows.append((f"0x{cp:X}", *(f"0x{ord(c):X}" for c in full.ljust(4, "\0"))))
        parts = [int(x, 16) for x in d.split()]
        if len(parts) == 2 and ud.normalize("NFC", ch) == ch:
            comp_rows.append((f"0x{parts[0]:X}", f"0x{parts[1]:X}", f"0x{cp:X}"))
    comp_rows.sort(key=lambda r: (int(r[0], 16), int(r[1], 16)))

    lower = {}
    for row in ucd_rows(src, "ucd_unicode_data.json", "UnicodeData"):
        if "lower" in row:
            lower[int(row["codepoint"], 16)] = [int(row["lower"], 16)]
    lower[0x130] = [0x69, 0x307]  # the one unconditional lower-case mapping to two code points
    lower_rows = [(f"0x{cp:X}", f"0x{m[0]:X}", f"0x{m[1] if len(m) > 1 else 0:X}") for cp, m in sorted(lower.items())]

    text = (f"// Unicode tables of the tokenizers (derived by tools/setup/vocab_derive.py from unicodedata2 "
            f"{ud.unidata_version} and the pinned Unicode database files: word-split classes of the characters "
            f"assigned up to Unicode {SPLIT_AGE[0]}.{SPLIT_AGE[1]}, NFC tables of Unicode {NFC_AGE[0]}.{NFC_AGE[1]}).\n"
            "// class ranges: first, last, class (1 Lu, 2 Ll, 3 Lt, 4 Lm, 5 Lo, 6 mark, 7 number, 8 white space)\n"
            + macro("QD_UNICODE_CLASS_ROWS", class_rows)
            + "// canonical combining classes\n" + macro("QD_UNICODE_CCC_ROWS", ccc_rows)
            + "// full canonical decompositions, padded with zeros\n" + macro("QD_UNICODE_DECOMPOSITION_ROWS", decomp_rows)
            + "// primary composites: first, second, composite\n" + macro("QD_UNICODE_COMPOSITION_ROWS", comp_rows)
            + "// lower-case mappings: code point, one or two code points\n" + macro("QD_UNICODE_LOWER_ROWS", lower_rows))
    write(os.path.join(out, "unicode_tables.inc"), text)


# Grapheme_Cluster_Break=Prepend is not exposed by unicodedata: its few code
# points (prepended concatenation marks and the Indic prefixed vowels).
GRAPHEME_PREPEND = [(0x0600, 0x0605), (0x06DD, 0x06DD), (0x070F, 0x070F), (0x0890, 0x0891), (0x08E2, 0x08E2),
                    (0x0D4E, 0x0D4E), (0x110BD, 0x110BD), (0x110CD, 0x110CD), (0x111C2, 0x111C3),
                    (0x113D1, 0x113D1), (0x1193F, 0x1193F), (0x11941, 0x11941), (0x11A3A, 0x11A3A),
                    (0x11A84, 0x11A89), (0x11D46, 0x11D46), (0x11F02, 0x11F02)]
# Code points that extend a cluster without being marks: the joiners, the
# halfwidth sound marks, the emoji modifiers, the tag characters and the two
# spacing vowels written after their consonant.
GRAPHEME_EXTEND = [(0x200C, 0x200D), (0xFF9E, 0xFF9F), (0x1F3FB, 0x1F3FF), (0xE0020, 0xE007F),
                   (0x0E33, 0x0E33), (0x0EB3, 0x0EB3)]


def graphemes(out):
    """Cluster classes for the grapheme split of the T5 normaliser: E joins the
    previous code point (marks, joiners), P joins the next one, C stands alone
    (controls, format characters, line and paragraph separators)."""
    try:
        import unicodedata2 as ud
    except ImportError:
        sys.exit("vocab_derive: unicodedata2 is not importable")
    fixed = {}
    for cls, ranges in (("P", GRAPHEME_PREPEND), ("E", GRAPHEME_EXTEND)):
        for a, b in ranges:
            for cp in range(a, b + 1):
                fixed[cp] = cls
    ranges = []
    for cp in range(0x110000):
        cls = fixed.get(cp)
        if cls is None:
            cat = ud.category(chr(cp))
            cls = "E" if cat in ("Mn", "Me", "Mc") else "C" if cat in ("Cc", "Cf", "Zl", "Zp") else None
        if cls is None:
            continue
        if ranges and ranges[-1][1] == cp - 1 and ranges[-1][2] == cls:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp, cls])
    text = f"# grapheme cluster classes of Unicode {ud.unidata_version}: {len(ranges)} ranges\n"
    text += "".join(f"0x{a:X} 0x{b:X} {c}\n" for a, b, c in ranges)
    write(os.path.join(out, "unicode_graphemes.txt"), text)


# Published preview fits: latent channel -> (R, G, B), one table per latent
# kind. The library keeps its own first two rows and bias; the rows from the
# third on come from here.
LATENT_RGB_TABLES = [
    ("FLUX", "FLUX_LATENT_RGB_FACTORS", 16),
    ("WAN_21", "WAN_LATENT_RGB_FACTORS", 16),
    ("WAN_22", "WAN22_LATENT_RGB_FACTORS", 48),
    ("FLUX2", "FLUX2_LATENT_RGB_FACTORS", 32),
]


def latent_rgb(src, out):
    with open(os.path.join(src, "latent_rgb_src.py"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    values = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            try:
                values[node.targets[0].id] = ast.literal_eval(node.value)
            except ValueError:
                pass
    text = "// Published latent preview fits, rows 2 and on (derived by tools/setup/vocab_derive.py).\n"
    for macro, name, rows in LATENT_RGB_TABLES:
        table = values.get(name)
        if not isinstance(table, list) or len(table) != rows or any(len(r) != 3 for r in table):
            sys.exit(f"vocab_derive: {name} is not a {rows} x 3 table")
        cells = ", ".join("{" + ", ".join(repr(float(v)) + "f" for v in r) + "}" for r in table[2:])
        text += f"#define QD_LATENT_RGB_{macro}_ROWS {cells}\n"
    write(os.path.join(out, "latent_rgb_rows.inc"), text)


def main():
    src, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    clip(src, out)
    qwen2(src, out)
    mistral(src, out)
    gemma(src, out, "gemma3.json", "gemma", "", False)
    gemma(src, out, "gemma2.json", "gemma2", "", True)
    gpt_oss(src, out)
    unigram_standin(src, out)
    t5(src, out)
    umt5(src, out)
    letters(out)
    unicode_tables(src, out)
    graphemes(out)
    latent_rgb(src, out)


if __name__ == "__main__":
    main()
