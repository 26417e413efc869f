/*
 * Encodes text for the two Gemma vocabularies, merging token ids over a whole stretch of text
 * instead of word by word. Each constructor applies the common settings, builds its special-token
 * list and then loads vocabulary and merges; tokens that the vocabulary lacks get ids after it.
 * gemma_encode() cuts the raw text at the added tokens, normalises the stretches between them and
 * passes these to merge_text(). The lookup tables are built at the first encode and dropped by
 * load_from_merges().
 */
#include "tokenizers/gemma_tokenizer.h"

#include <cstdio>
#include <queue>
#include <unordered_map>

#include "core/platform/util.h"
#include "tokenizers/added_tokens.h"
#include "tokenizers/vocab.h"

// Lookup tables derived from one tokenizer's vocabulary, merge ranks and special tokens. The
// matcher and the byte ids are built at once by build_tables(); the two maps are caches that
// char_id() and merge_of() fill, and clearing them costs only repeated lookups.
struct GemmaMergeTables {
    size_t special_count = 0;  // size of the special-token list the matcher was built from
    AddedTokenMatcher matcher;
    std::vector<int32_t> added_ids;  // per matcher entry
    int32_t byte_ids[256];           // "<0xXX>" pieces, -1 when missing
    struct Merge {
        int32_t rank;  // -1: the pair does not merge
        int32_t id;
    };
    // Filled on first use from the vocabulary and the merge ranks: building
    // them whole would cost seconds at load for tables that a prompt touches
    // a few hundred entries of.
    std::unordered_map<char32_t, int32_t> char_ids;  // -1: no piece
    std::unordered_map<uint64_t, Merge> merges;     // (left id, right id)
};

namespace {

// The order is part of the data: Gemma 2 takes the first 48 entries and Gemma 3 takes all 70. A
// tag inserted among the first 48 would push another one out of the Gemma 2 list.
const char* const kHtmlTags[] = {
    "<table>", "<caption>", "<thead>", "<tbody>", "<tfoot>", "<tr>", "<th>", "<td>",
    "</table>", "</caption>", "</thead>", "</tbody>", "</tfoot>", "</tr>", "</th>", "</td>",
    "<h1>", "<h2>", "<h3>", "<h4>", "<h5>", "<h6>", "<blockquote>",
    "</h1>", "</h2>", "</h3>", "</h4>", "</h5>", "</h6>", "</blockquote>",
    "<strong>", "<em>", "<b>", "<i>", "<u>", "<s>", "<sub>", "<sup>", "<code>",
    "</strong>", "</em>", "</b>", "</i>", "</u>", "</s>", "</sub>", "</sup>", "</code>",
    // the following are Gemma 3 only
    "<a>", "<html>", "<body>", "<img>", "<span>", "<bbox>", "<ul>", "<li>", "<div>", "<iframe>", "<footer>",
    "</a>", "</html>", "</body>", "</img>", "</span>", "</bbox>", "</ul>", "</li>", "</div>", "</iframe>",
    "</footer>",
};
constexpr size_t kGemma2HtmlTags = 48;
static_assert(sizeof(kHtmlTags) / sizeof(kHtmlTags[0]) == 70, "70 HTML tags");

const std::string kMetaSpace = "\xE2\x96\x81";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Groups shared by both lists up to the byte tokens; group 2 and the number of
// HTML tags differ.
std::vector<std::string> first_part(const BPETokenizer& t, const std::vector<std::string>& group2, size_t html_tags) {
    // Reads the token names from t, so set_common() has to run first. The order matters because
    // add_missing_tokens() hands out ids in list order.
    std::vector<std::string> list = {t.pad_token, t.eos_token, t.bos_token, t.unk_token};
    list.insert(list.end(), group2.begin(), group2.end());
    for (int n = 0; n <= 98; ++n) list.push_back("<unused" + std::to_string(n) + ">");
    list.push_back("<start_of_turn>");
    list.push_back("<end_of_turn>");
    for (int k = 1; k <= 31; ++k) list.push_back(std::string(static_cast<size_t>(k), '\n'));
    for (int k = 2; k <= 31; ++k) list.push_back(repeat(kMetaSpace, k));
    for (size_t i = 0; i < html_tags; ++i) list.push_back(kHtmlTags[i]);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        snprintf(name, sizeof(name), "<0x%02X>", b);
        list.push_back(name);
    }
    return list;
}

std::vector<std::string> with_tab_runs(std::vector<std::string> second) {
    for (int i = 0; i <= 30; ++i) {
        // Run i + 1 goes in at index i, behind the shorter runs already inserted. The result
        // starts with runs of 1 to 31 tabs, followed by the entries passed in.
        second.insert(second.begin() + i, std::string(static_cast<size_t>(i + 1), '\t'));
    }
    return second;
}

void set_common(BPETokenizer& t) {
    t.unk_token = "<unk>";
    t.bos_token = "<bos>";
    t.eos_token = "<eos>";
    t.pad_token = "<pad>";
    t.unk_token_id = 3;
    t.bos_token_id = 2;
    t.eos_token_id = 1;
    t.pad_token_id = 0;
    t.add_bos_token = true;
    t.add_eos_token = false;
    t.normalize_before_split = false;
    t.byte_level = false;
    t.byte_fallback = true;
}

std::string meta_space_normalize(const std::string& text) {
    std::string out = text;
    size_t pos = 0;
    while ((pos = out.find(' ', pos)) != std::string::npos) {
        out.replace(pos, 1, kMetaSpace);
        // Continues behind the marker just written, so the bytes already handled are not scanned
        // again.
        pos += kMetaSpace.size();
    }
    return out;
}

// The published files list every special token except the byte tokens as
// an added token (Gemma 2 also leaves out the single tab, an ordinary piece
// there): a typed "<0x41>" is text.
bool is_added_token(const std::string& s, bool single_tab_is_piece) {
    if (s.size() == 6 && s.compare(0, 3, "<0x") == 0 && s[5] == '>') return false;
    if (single_tab_is_piece && s == "\t") return false;
    return true;
}

// Added tokens that the vocabulary lacks take the ids after it, in list order.
void add_missing_tokens(BPETokenizer& t, int32_t first_free, bool single_tab_is_piece) {
    int32_t next = first_free;
    for (const std::string& s : t.special_tokens) {
        if (!is_added_token(s, single_tab_is_piece)) continue;
        std::u32string key = utf8_to_utf32(s);
        if (t.token_to_id.count(key)) continue;
        while (t.id_to_token.count(next)) ++next;
        t.id_to_token[next] = key;
        t.token_to_id[std::move(key)] = next++;
    }
}

// The published merge list ends with a rule that has no line feed after it;
// it is a rule like the others.
std::string with_final_line_feed(const std::string& text) {
    // split_utf32() drops whatever follows the last delimiter, so without this the last rule would
    // be lost.
    return !text.empty() && text.back() != '\n' ? text + "\n" : text;
}

std::shared_ptr<GemmaMergeTables> build_tables(const BPETokenizer& t, bool single_tab_is_piece) {
    auto tables = std::make_shared<GemmaMergeTables>();
    tables->special_count = t.special_tokens.size();
    std::vector<std::string> added;
    for (const std::string& s : t.special_tokens) {
        if (!is_added_token(s, single_tab_is_piece)) continue;
        auto it = t.token_to_id.find(utf8_to_utf32(s));
        // added and added_ids grow together, since the token index in a matcher segment is used to
        // index added_ids. A token without an id still takes a slot, with the unknown id, to keep
        // the two in step.
        added.push_back(s);
        tables->added_ids.push_back(it != t.token_to_id.end() ? it->second : t.unk_token_id);
    }
    tables->matcher.build(added);

    for (int b = 0; b < 256; ++b) {
        char name[8];
        snprintf(name, sizeof(name), "<0x%02X>", b);
        auto it = t.token_to_id.find(utf8_to_utf32(name));
        tables->byte_ids[b] = it != t.token_to_id.end() ? it->second : -1;
    }
    return tables;
}

// Byte-pair merge of one normalised text: start from its characters (a
// character without a piece becomes its byte tokens, or one unknown id for a
// run of such characters), then apply the lowest-ranked merge first, the
// leftmost of equal ranks first.
int32_t char_id(const BPETokenizer& t, GemmaMergeTables& tables, char32_t c) {
    auto it = tables.char_ids.find(c);
    if (it != tables.char_ids.end()) return it->second;
    if (tables.char_ids.size() >= (1u << 20)) tables.char_ids.clear();
    auto v = t.token_to_id.find(std::u32string(1, c));
    const int32_t id = v != t.token_to_id.end() ? v->second : -1;
    tables.char_ids.emplace(c, id);
    return id;
}

// Returns the rank and the merged id for two neighbouring ids, working from their texts. A rule
// counts only if the joined text is itself a token; otherwise the pair is cached with rank -1, so
// the next lookup is quick as well. The reference points into the cache, and a later call may
// clear that, so use the result before calling again.
const GemmaMergeTables::Merge& merge_of(const BPETokenizer& t, GemmaMergeTables& tables, int32_t a, int32_t b) {
    // The left id fills the upper 32 bits and the right id the lower, which keeps (2, 3) and (3,
    // 2) apart. The casts through uint32_t stop a negative id from spreading its sign over the
    // other half.
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    auto it = tables.merges.find(key);
    if (it != tables.merges.end()) return it->second;
    GemmaMergeTables::Merge m{-1, -1};
    auto l = t.id_to_token.find(a);
    auto r = t.id_to_token.find(b);
    if (l != t.id_to_token.end() && r != t.id_to_token.end()) {
        auto rank = t.merge_ranks.find({l->second, r->second});
        if (rank != t.merge_ranks.end()) {
            auto merged = t.token_to_id.find(l->second + r->second);
            if (merged != t.token_to_id.end()) m = {rank->second, merged->second};
        }
    }
    // Pairs seen stay cached; a long-lived tokenizer fed very varied text
    // starts over rather than grow without bound.
    if (tables.merges.size() >= (1u << 22)) tables.merges.clear();
    return tables.merges.emplace(key, m).first->second;
}

// Appends the ids of one normalised text to ids. The symbols stay in one vector and are linked by
// index through prev and next, so a merge changes a few fields and moves nothing. Empty text
// yields no symbols and adds nothing.
void merge_text(const BPETokenizer& t, GemmaMergeTables& tables, const std::string& text, std::vector<int32_t>& ids) {
    const int32_t unk_id = t.unk_token_id;
    struct Symbol {
        int32_t id;
        int32_t prev;
        int32_t next;
        bool gone;
    };
    std::vector<Symbol> syms;
    syms.reserve(text.size());
    const std::u32string chars = utf8_to_utf32(text);
    bool last_unknown = false;
    for (char32_t c : chars) {
        const int32_t id = char_id(t, tables, c);
        if (id >= 0) {
            syms.push_back({id, 0, 0, false});
            last_unknown = false;
            continue;
        }
        const std::string bytes = utf32_to_utf8(std::u32string(1, c));
        // Byte tokens are used only if each byte of the character has one, so a character is not
        // split between byte tokens and the unknown id. Three unknown characters in a row give one
        // unknown id; a known character between them starts a new run.
        bool all = true;
        for (unsigned char b : bytes) all = all && tables.byte_ids[b] >= 0;
        if (all) {
            for (unsigned char b : bytes) syms.push_back({tables.byte_ids[b], 0, 0, false});
            last_unknown = false;
        } else if (!last_unknown) {
            syms.push_back({unk_id, 0, 0, false});
            last_unknown = true;
        }
    }
    const int32_t n = static_cast<int32_t>(syms.size());
    for (int32_t i = 0; i < n; ++i) {
        syms[static_cast<size_t>(i)].prev = i - 1;
        syms[static_cast<size_t>(i)].next = i + 1 < n ? i + 1 : -1;
    }
    struct Candidate {
        int32_t rank;
        int32_t pos;
        int32_t id;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    // std::greater turns the queue round so that the smallest candidate is on top: the lowest
    // rank, then the leftmost position.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    auto lookup = [&](int32_t a, int32_t b) -> const GemmaMergeTables::Merge* {
        const GemmaMergeTables::Merge& m = merge_of(t, tables, a, b);
        return m.rank >= 0 ? &m : nullptr;
    };
    for (int32_t i = 0; i + 1 < n; ++i) {
        if (const auto* m = lookup(syms[static_cast<size_t>(i)].id, syms[static_cast<size_t>(i + 1)].id)) {
            queue.push({m->rank, i, m->id});
        }
    }
    // Take a b c with rules (b, c) rank 0, (a, bc) rank 1 and (a, b) rank 5. The first two pairs
    // to be queued are (a, b) and (b, c). (b, c) is taken first, turns b into bc and queues (a,
    // bc), which is taken next and leaves abc. The old (a, b) entry then finds no right neighbour
    // and is skipped.
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& left = syms[static_cast<size_t>(top.pos)];
        if (left.gone || left.next < 0) continue;
        Symbol& right = syms[static_cast<size_t>(left.next)];
        const auto* m = lookup(left.id, right.id);
        // Outdated entries are not removed from the queue when a neighbour changes. They are
        // recognised here, by looking up the present pair and comparing the merged id.
        if (!m || m->id != top.id) continue;  // the pair changed since it was queued
        // The left symbol takes the merged id and keeps its position, so queued positions remain
        // valid. The right one is only marked and unlinked, then the new pairs on both sides are
        // queued.
        left.id = top.id;
        right.gone = true;
        left.next = right.next;
        if (left.next >= 0) syms[static_cast<size_t>(left.next)].prev = top.pos;
        if (left.prev >= 0) {
            if (const auto* p = lookup(syms[static_cast<size_t>(left.prev)].id, left.id)) {
                queue.push({p->rank, left.prev, p->id});
            }
        }
        if (left.next >= 0) {
            if (const auto* p = lookup(left.id, syms[static_cast<size_t>(left.next)].id)) {
                queue.push({p->rank, top.pos, p->id});
            }
        }
    }
    for (const Symbol& s : syms) {
        if (!s.gone) ids.push_back(s.id);
    }
}

std::vector<int32_t> gemma_encode(BPETokenizer& t, std::shared_ptr<GemmaMergeTables>& tables, bool single_tab_is_piece,
                                  const std::string& text, const on_new_token_cb_t& word_callback) {
    // Built at the first encode, and again when the number of special tokens has changed;
    // replacing one token by another is not noticed by this test.
    if (!tables || tables->special_count != t.special_tokens.size()) tables = build_tables(t, single_tab_is_piece);
    std::vector<int32_t> ids;
    for (const AddedTokenMatcher::Segment& seg : tables->matcher.split(text)) {
        std::string part = text.substr(seg.begin, seg.end - seg.begin);
        // The callback gets the segment before normalisation, added tokens included. When it
        // returns true, nothing more is done for that segment.
        if (word_callback && word_callback(part, ids)) continue;
        if (seg.token >= 0) {
            ids.push_back(tables->added_ids[static_cast<size_t>(seg.token)]);
        } else {
            merge_text(t, *tables, t.normalize(part), ids);
        }
    }
    LOG_DEBUG("split prompt \"%s\" to %zu tokens", text.c_str(), ids.size());
    return ids;
}

}  // namespace

GemmaTokenizer::GemmaTokenizer(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    set_common(*this);
    pad_left = true;
    // set_common() has filled the token names that first_part() reads. special_tokens in turn must
    // be complete before load_from_merges(), which gives ids to the entries missing from the
    // vocabulary.
    std::vector<std::string> list = first_part(*this, {"<mask>", "[multimodal]"}, 70);
    std::vector<std::string> second = with_tab_runs({"<start_of_image>", "<end_of_image>"});
    for (int n = 99; n <= 6241; ++n) second.push_back("<unused" + std::to_string(n) + ">");
    second.push_back("<image_soft_token>");
    list.insert(list.end(), second.begin(), second.end());
    special_tokens = std::move(list);
    // The supplied texts are used only as a pair; if either is empty, both built-in ones are
    // loaded.
    if (!merges_utf8_str.empty() && !vocab_utf8_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_utf8_str);
    } else {
        load_from_merges(load_gemma_merges(), load_gemma_vocab_json());
    }
}

void GemmaTokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    vocab_size = static_cast<int>(load_vocab_json(vocab_utf8_str));
    LOG_DEBUG("vocab size: %d", vocab_size);
    // Runs after the vocabulary is loaded, so existing tokens are found and new ids start behind
    // it. vocab_size keeps the count read from the document and does not include the tokens added
    // here.
    add_missing_tokens(*this, vocab_size, false);
    const auto merges = parse_merges(split_utf32(with_final_line_feed(merges_utf8_str)));
    LOG_DEBUG("merges size %zu", merges.size());
    set_merge_ranks(merges);
    // The cached ids and ranks belong to the previous tables, so the next encode() has to build
    // them anew.
    tables_.reset();
}

std::string GemmaTokenizer::normalize(const std::string& text) const { return meta_space_normalize(text); }

std::vector<int32_t> GemmaTokenizer::encode(const std::string& text, on_new_token_cb_t word_callback) {
    return gemma_encode(*this, tables_, false, text, word_callback);
}

Gemma2Tokenizer::Gemma2Tokenizer(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    set_common(*this);
    pad_left = false;
    std::vector<std::string> list = first_part(*this, {"<mask>", "<2mass>", "[@BOS@]"}, kGemma2HtmlTags);
    std::vector<std::string> second = with_tab_runs({"[toxicity=0]"});
    second.push_back("<unused99>");
    list.insert(list.end(), second.begin(), second.end());
    special_tokens = std::move(list);
    if (!merges_utf8_str.empty() && !vocab_utf8_str.empty()) {
        load_from_merges(merges_utf8_str, vocab_utf8_str);
    } else {
        load_from_merges(load_gemma2_merges(), load_gemma2_vocab_json());
    }
}

void Gemma2Tokenizer::load_from_merges(const std::string& merges_utf8_str, const std::string& vocab_utf8_str) {
    vocab_size = static_cast<int>(load_vocab_json(vocab_utf8_str));
    LOG_DEBUG("vocab size: %d", vocab_size);
    // With true, a single tab gets no added id and, as encode() passes true as well, is not
    // matched as an added token. It reaches merge_text() as an ordinary character, while runs of
    // two or more tabs are still matched.
    add_missing_tokens(*this, vocab_size, true);
    const auto merges = parse_merges(split_utf32(with_final_line_feed(merges_utf8_str)));
    LOG_DEBUG("merges size %zu", merges.size());
    set_merge_ranks(merges);
    tables_.reset();
}

std::string Gemma2Tokenizer::normalize(const std::string& text) const { return meta_space_normalize(text); }

std::vector<int32_t> Gemma2Tokenizer::encode(const std::string& text, on_new_token_cb_t word_callback) {
    return gemma_encode(*this, tables_, true, text, word_callback);
}
