"""Seeded corpus of prompts for the tokenizer reference scripts.

`make_corpus()` returns the prompts every tokenizer fixture is written over:
first the ordinary prompts of the earlier corpus (unchanged, so their ids stay
comparable), then strings from every class of text a user may type: weight
syntax, accents in NFC and NFD, other scripts, emoji sequences, combining
marks, zero-width and full-width characters, whitespace runs, digit runs,
contractions in both cases, markup, look-alikes of special tokens and random
valid UTF-8. The same seed gives the same list on every machine.
"""
import random
import unicodedata

BASE = [
    "a photo of a cat",
    "A photo of an astronaut riding a horse on Mars, highly detailed, 8k",
    "masterpiece, best quality, 1girl, solo, long hair, looking at viewer",
    "don't stop believing; they'll say we've done it, I'm sure it's fine",
    "THEY'LL SHOUT: IT'S ALIVE!!!",
    "Hello world!",
    "price: 1234 dollars (about 1,234.56 EUR)",
    "a  b   c    d",
    "line one\nline two\n\nline four",
    "tabs\tbetween\twords",
    "end.\n\nNext paragraph starts here.",
    "wow!!! such prompt... very detail?!",
    "café crème brûlée à la française",
    "Straße und Mädchen über Öl",
    "東京の夜景、ネオンが輝く街並み",
    "一只可爱的小猫坐在窗台上",
    "Красивый закат над морем",
    "مرحبا بالعالم",
    "שלום עולם",
    "नमस्ते दुनिया",
    "ελληνικά γράμματα",
    "한국어 문장 테스트",
    "emoji 😀🎉🚀 party",
    "🐱‍👤 ninja cat",
    "mixed 日本語 and English 123",
    "(masterpiece:1.2), [blurry], {detailed}",
    "<lora:style:0.8> portrait",
    "snake_case and camelCase and kebab-case",
    "https://example.com/path?query=1&b=2",
    "email me at someone@example.org",
    "C++ and C# and F# code",
    "x'dog 'x a' I'd I'M we'll they've",
    "1st 2nd 3rd 4th 2024-01-15 12:30",
    "3.14159 2.71828 1e10",
    "   leading spaces",
    "trailing spaces   ",
    " single leading space",
    "UPPER lower MiXeD",
    "naïve coöperate résumé",
    "¿Qué tal? ¡Muy bien!",
    "«guillemets» „quotes“ “curly” ‘single’",
    "em—dash en–dash and ellipsis…",
    "non\u00a0breaking\u00a0space",
    "ideographic\u3000space",
    "zero\u200bwidth",
    "math: ∑ ∫ √ ∞ ≠ ≤ ≥",
    "arrows → ← ↑ ↓",
    "currency € £ ¥ ₹ $",
    "a,b,c;d:e",
    "!!!\n\nx",
    "hello\nworld",
    "'s 't 're 've 'm 'll 'd",
    "'S 'T 'RE 'VE 'M 'LL 'D",
    "tiếng Việt có dấu",
    "ภาษาไทย",
    "Ünïcödé ÀÉÎÕÜ",
    "ﬁ ligature and ﬀ",
    "e\u0301 combining accent",
    "Ａｌｐｈａ fullwidth",
    "①②③ circled",
    "x² y³ H₂O",
    "a cyberpunk city at night, neon lights, rain, reflections, cinematic lighting",
    "portrait of an old man, oil painting, by rembrandt, dramatic chiaroscuro",
    "a bowl of ramen, food photography, shallow depth of field",
    "isometric pixel art of a cozy cabin in the woods",
    "watercolor landscape with mountains and a lake at sunrise",
    "a red fox sitting in the snow, national geographic",
    "low poly 3d render of a spaceship",
    "steampunk airship over victorian london",
    "a",
    "ab",
    "!",
    "1",
    "\n",
    "\t",
    " ",
]

WORDS_EN = ("cat dog castle forest dragon knight river mountain city robot flower garden ocean sunset "
            "portrait painting photo detailed beautiful ancient futuristic glowing misty golden silver "
            "crystal shadow light dark cinematic realistic anime sketch watercolor").split()
WORDS_INTL = ("café naïve Straße über 東京 猫 夜景 Москва красивый مرحبا שלום नमस्ते ελληνικά 한국어 "
              "tiếng ภาษา ñandú çava øre åker 😀 🚀 ✨ 🌸").split()
PUNCT = [",", ".", "!", "?", ":", ";", "-", "(", ")", "[", "]", "'", "\"", "...", "&", "/"]
NUMBERS = ["1", "42", "2024", "3.5", "100%", "8k", "4K", "1920x1080", "v2"]


def _earlier_corpus():
    rng = random.Random(20241116)
    prompts = list(BASE)
    while len(prompts) < 320:
        n = rng.randint(2, 14)
        parts = []
        for _ in range(n):
            r = rng.random()
            if r < 0.55:
                w = rng.choice(WORDS_EN)
            elif r < 0.75:
                w = rng.choice(WORDS_INTL)
            elif r < 0.88:
                w = rng.choice(PUNCT)
            else:
                w = rng.choice(NUMBERS)
            c = rng.random()
            if c < 0.15:
                w = w.capitalize()
            elif c < 0.2:
                w = w.upper()
            parts.append(w)
        text = ""
        for i, w in enumerate(parts):
            if i:
                s = rng.random()
                text += " " if s < 0.8 else ", " if s < 0.9 else "  " if s < 0.95 else "\n" if s < 0.98 else "\t"
            text += w
        prompts.append(text)
    return prompts


# Short strings that each show one rule on their own.
EDGES = [
    "", "a  b", "a\t\tb", "a \t b", "a\n\nb", "a\n\n\nb", "a\r\nb", "\r\n", "a\u00a0b", "a ", " a", "  a", "a  ",
    "I'M", "DON'T", "You'RE", "it'S", "don't", "we'd", "x''s", "'", "''", "'s", "'ll", "O'Neil", "rock'n'roll",
    "2024", "85mm", "ISO 100", "f/1.8", "1/250s", "12345678", "0.000001", "1,000,000", "٣٤٥", "१२३", "¾", " ¾", "½x",
    "café", "cafe\u0301", "Émile", "E\u0301mile", "ﬁ", "ﬀ", "Å", "A\u030a", "ǅ", "ß", "İstanbul", "ΣΑΣ", "ﬆ",
    "हिन्दी", "नमस्ते", "ภาษาไทย", "สวัสดี", "العربية", "مَرْحَبًا", "עִבְרִית", "中文", "日本語", "カタカナ", "ｶﾀｶﾅ", "한국어",
    "👍🏽", "👨‍👩‍👧‍👦", "🏳️‍🌈", "❤️", "1️⃣", "🇫🇷", "😀😀😀", "}}", "{{", "~~~", "§§", "¶",
    ";\n/", "!\n\n", "a/b/c", "path\\to\\file", "<b>bold</b>", "<div class=\"x\">", "&amp; &lt;", "[[link]]",
    "<|endoftext|>", "<|ENDOFTEXT|>", "<|startoftext|>", "<s>", "</s>", "<pad>", "<unk>", "<extra_id_0>", "<extra_id_99>",
    "<image_soft_token>", "<0x41>", "<start_of_turn>", "<end_of_turn>", "<|im_start|>", "<|im_end|>", "[INST]", "<think>",
    "<|endoftext|>a", "a<|endoftext|>b", "x</s>y", "<mask>", "<|im_start|>user\nhi<|im_end|>",
    "\u200b", "a\u200bb", "a\u200db", "a\ufeffb", "\u2028", "a\u3000b", "Ｈｅｌｌｏ　Ｗｏｒｌｄ", "１２３", "ｱｲｳ",
    "\t", "\t\t", "\n", "\n\n", "   ", " \n ", "\u00a0", "\u2003em space", "\u0301", "a\u0301\u0302\u0303",
    "(cat:1.3)", "((cat))", "[dog]", "(a (b:1.2) c:0.8)", "BREAK", "a BREAK b", "\\(escaped\\)", "embedding:foo",
]

SCRIPTS = {
    "latin": "the quick brown fox jumps over lazy dog painting of a woman in a garden",
    "accents": "café crème brûlée naïve résumé coöperate São Paulo Zürich Kraków Ångström Dvořák façade piñata",
    "german": "Straße Mädchen über Öl Größe Fußgängerübergänge schön",
    "cyrillic": "Красивый закат над морем девушка в саду кот на окне Москва зимой",
    "greek": "ελληνικά γράμματα Αθήνα θάλασσα ήλιος φιλοσοφία",
    "arabic": "مرحبا بالعالم صورة جميلة قطة في الحديقة العربية مَرْحَبًا",
    "hebrew": "שלום עולם חתול בגינה תמונה יפה עִבְרִית",
    "devanagari": "नमस्ते दुनिया हिन्दी सुंदर चित्र बिल्ली बगीचे में",
    "thai": "ภาษาไทย สวัสดี แมว ในสวน ภาพ สวยงาม",
    "chinese": "一只可爱的小猫坐在窗台上 美丽的风景 山水画 夜晚的城市",
    "japanese": "東京の夜景 ネオンが輝く街並み 猫 かわいい カタカナ ひらがな",
    "korean": "한국어 문장 테스트 고양이 정원 아름다운 그림",
    "vietnamese": "tiếng Việt có dấu người đẹp phở bò",
    "emoji": "😀 🎉 🚀 ✨ 🌸 👍🏽 👨‍👩‍👧‍👦 🏳️‍🌈 ❤️ 🇫🇷 🐱‍👤 1️⃣",
    "symbols": "∑ ∫ √ ∞ ≠ ≤ ≥ → ← € £ ¥ ₹ © ® ™ ° ± × ÷ ¾ ½ ² ³ ① ②",
    "fullwidth": "Ａｌｐｈａ Ｂｅｔａ １２３ ！ ？ （ ） ｱｲｳ",
}

SEPARATORS = [" ", " ", " ", " ", ", ", "  ", "   ", "\t", "\n", "\n\n", " \n", "\r\n", "\u00a0", "\u3000", "\u200b", ". ", " - "]
DIGITS = ["1", "12", "123", "1234", "12345", "2024", "85mm", "ISO 100", "f/2.8", "3.14", "1,234.56", "v1.5", "4k", "1920x1080"]
CONTRACTIONS = ["don't", "DON'T", "I'm", "I'M", "we'll", "WE'LL", "they've", "it's", "IT'S", "you're", "YOU'RE", "she'd", "Sam's", "SAM'S"]
MARKUP = ["<b>", "</b>", "<i>", "**bold**", "`code`", "# title", "- item", "[link](url)", "{x}", "&amp;", "@user", "#tag"]
SPECIALS = ["<|endoftext|>", "<|startoftext|>", "<s>", "</s>", "<pad>", "<unk>", "<extra_id_0>", "<extra_id_5>",
            "<image_soft_token>", "<start_of_turn>", "<end_of_turn>", "<|im_start|>", "<|im_end|>", "<0x41>", "[INST]",
            "<|END|>", "< s >", "<s", "s>"]
WEIGHTS = ["(%s:1.2)", "((%s))", "[%s]", "(%s:0.8)", "%s", "%s", "%s"]

# Code point ranges random valid UTF-8 is drawn from (no surrogates, no
# unassigned planes beyond the supplementary ones in use).
RANGES = [(0x20, 0x7e), (0xa0, 0x24f), (0x300, 0x36f), (0x370, 0x3ff), (0x400, 0x4ff), (0x590, 0x5ff),
          (0x600, 0x6ff), (0x900, 0x97f), (0xe00, 0xe7f), (0x1100, 0x11ff), (0x2000, 0x206f), (0x2190, 0x22ff),
          (0x3000, 0x30ff), (0x4e00, 0x4fff), (0xac00, 0xad00), (0xfb00, 0xfb4f), (0xfe00, 0xfe0f), (0xff00, 0xffef),
          (0x1f300, 0x1f64f), (0x1f900, 0x1f9ff), (0x10000, 0x1007f), (0x1d400, 0x1d4ff), (0xe0000, 0xe007f)]


def _words(rng, cls):
    return SCRIPTS[cls].split()


def _random_utf8(rng, n):
    out = []
    for _ in range(n):
        lo, hi = rng.choice(RANGES)
        out.append(chr(rng.randint(lo, hi)))
    return "".join(out)


def _mixed(rng):
    classes = list(SCRIPTS)
    n = rng.randint(1, 10)
    text = ""
    for i in range(n):
        r = rng.random()
        if r < 0.45:
            w = rng.choice(_words(rng, rng.choice(classes)))
        elif r < 0.55:
            w = rng.choice(DIGITS)
        elif r < 0.63:
            w = rng.choice(CONTRACTIONS)
        elif r < 0.70:
            w = rng.choice(MARKUP)
        elif r < 0.76:
            w = rng.choice(SPECIALS)
        elif r < 0.84:
            w = rng.choice(PUNCT)
        elif r < 0.90:
            w = _random_utf8(rng, rng.randint(1, 4))
        else:
            w = rng.choice(WORDS_EN)
        c = rng.random()
        if c < 0.1:
            w = w.upper()
        elif c < 0.2:
            w = w.capitalize()
        elif c < 0.3:
            w = unicodedata.normalize("NFD", w)
        w = rng.choice(WEIGHTS) % w if rng.random() < 0.1 else w
        if i:
            text += rng.choice(SEPARATORS)
        text += w
    r = rng.random()
    if r < 0.08:
        text = rng.choice(SEPARATORS) + text
    elif r < 0.16:
        text = text + rng.choice(SEPARATORS)
    return text


def _per_class(rng, cls, count):
    words = _words(rng, cls)
    out = []
    for _ in range(count):
        n = rng.randint(1, 6)
        parts = [rng.choice(words) for _ in range(n)]
        text = ""
        for i, w in enumerate(parts):
            if i:
                text += rng.choice(SEPARATORS[:8])
            text += w
        if rng.random() < 0.3:
            text = unicodedata.normalize("NFD", text)
        out.append(text)
    return out


def make_corpus():
    """The earlier 320 prompts, the edge strings, then about 2,900 seeded strings."""
    prompts = _earlier_corpus()
    prompts += EDGES
    rng = random.Random(20261224)
    for cls in SCRIPTS:
        prompts += _per_class(rng, cls, 60)
    for _ in range(300):
        prompts.append(rng.choice(CONTRACTIONS) + rng.choice(SEPARATORS[:4]) + rng.choice(DIGITS))
    for _ in range(300):
        prompts.append(_random_utf8(rng, rng.randint(1, 12)))
    for _ in range(1000):
        prompts.append(_mixed(rng))
    seen, unique = set(), []
    for p in prompts:
        if p not in seen:
            seen.add(p)
            unique.append(p)
    return unique


if __name__ == "__main__":
    c = make_corpus()
    print(len(c), "strings")
