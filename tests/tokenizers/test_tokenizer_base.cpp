#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/platform/util.h"
#include "tokenizers/bpe_tokenizer.h"

namespace {

constexpr int32_t BOS = 1000, EOS = 1001, PAD = 1002;

BPETokenizer make(bool bos, bool eos, bool left = false) {
    BPETokenizer t;
    t.add_bos_token = bos;
    t.add_eos_token = eos;
    t.pad_left = left;
    t.bos_token_id = BOS;
    t.eos_token_id = EOS;
    t.pad_token_id = PAD;
    return t;
}

std::vector<int32_t> iota_ids(size_t n) {
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

std::vector<float> weights_for(size_t n) {
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = 0.5f + 0.01f * static_cast<float>(i);
    return w;
}

// Expected chunk built the long way, from the documented layout.
void expect_chunk(const std::vector<int32_t>& ids, const std::vector<float>& w, const std::vector<float>& m,
                  size_t at, size_t first, size_t count, size_t pads, bool left, const std::vector<float>& in_w) {
    size_t k = at;
    auto pad = [&]() {
        for (size_t i = 0; i < pads; ++i, ++k) {
            EXPECT_EQ(ids[k], PAD);
            EXPECT_EQ(w[k], 1.0f);
            EXPECT_EQ(m[k], 0.0f);
        }
    };
    if (left) pad();
    EXPECT_EQ(ids[k], BOS);
    EXPECT_EQ(w[k], 1.0f);
    EXPECT_EQ(m[k++], 1.0f);
    for (size_t i = 0; i < count; ++i, ++k) {
        EXPECT_EQ(ids[k], static_cast<int32_t>(first + i + 1));
        EXPECT_EQ(w[k], in_w[first + i]);
        EXPECT_EQ(m[k], 1.0f);
    }
    EXPECT_EQ(ids[k], EOS);
    EXPECT_EQ(w[k], 1.0f);
    EXPECT_EQ(m[k++], 1.0f);
    if (!left) pad();
}

struct ChunkCase {
    size_t n;
    bool left;
    std::vector<size_t> chunk_sizes;  // ids per chunk
};

// Readable test names (the default prints the raw bytes of the record).
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.n << (c.left ? " ids, left padding" : " ids"); }

class PadTokensChunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PadTokensChunks, BuildsChunksOf77) {
    const ChunkCase& c = GetParam();
    BPETokenizer t = make(true, true, c.left);
    std::vector<int32_t> ids = iota_ids(c.n);
    const std::vector<float> in_w = weights_for(c.n);
    std::vector<float> w = in_w, m = {42.0f};
    t.pad_tokens(ids, &w, &m, 77, 77, true);
    ASSERT_EQ(ids.size(), 77 * c.chunk_sizes.size());
    ASSERT_EQ(w.size(), ids.size());
    ASSERT_EQ(m.size(), ids.size());
    size_t first = 0;
    for (size_t k = 0; k < c.chunk_sizes.size(); ++k) {
        expect_chunk(ids, w, m, 77 * k, first, c.chunk_sizes[k], 75 - c.chunk_sizes[k], c.left, in_w);
        first += c.chunk_sizes[k];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PadTokensChunks,
                         ::testing::Values(ChunkCase{10, false, {10}}, ChunkCase{0, false, {0}},
                                           ChunkCase{75, false, {75}}, ChunkCase{76, false, {75, 1}},
                                           ChunkCase{150, false, {75, 75}}, ChunkCase{10, true, {10}},
                                           ChunkCase{76, true, {75, 1}}));

TEST(PadTokens, NoLimitKeepsOneChunk) {
    BPETokenizer t = make(true, true);
    std::vector<int32_t> ids = iota_ids(100);
    t.pad_tokens(ids, nullptr, nullptr, 77, 0, true);
    ASSERT_EQ(ids.size(), 102u);
    EXPECT_EQ(ids.front(), BOS);
    EXPECT_EQ(ids[100], 100);
    EXPECT_EQ(ids.back(), EOS);

    std::vector<int32_t> two = iota_ids(2);
    t.pad_tokens(two, nullptr, nullptr, 0, 0, false);
    EXPECT_EQ(two, (std::vector<int32_t>{BOS, 1, 2, EOS}));
}

TEST(PadTokens, CutsWithoutChunks) {
    BPETokenizer t = make(true, true);
    std::vector<int32_t> ids = iota_ids(100);
    std::vector<float> w = weights_for(100), m;
    t.pad_tokens(ids, &w, &m, 77, 77, false);
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(ids[0], BOS);
    EXPECT_EQ(ids[75], 75);
    EXPECT_EQ(ids[76], EOS);
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(w[75], weights_for(100)[74]);
    EXPECT_EQ(w[76], 1.0f);
    EXPECT_EQ(m, std::vector<float>(77, 1.0f));

    BPETokenizer no_eos = make(true, false);
    std::vector<int32_t> ids2 = iota_ids(100);
    no_eos.pad_tokens(ids2, nullptr, nullptr, 77, 77, false);
    ASSERT_EQ(ids2.size(), 77u);
    EXPECT_EQ(ids2[0], BOS);
    EXPECT_EQ(ids2[76], 76);
}

TEST(PadTokens, ShortSequenceBelowSmallLimitStaysWithEosLast) {
    BPETokenizer t = make(true, true);
    std::vector<int32_t> ids = iota_ids(3);
    std::vector<float> w = weights_for(3), m;
    t.pad_tokens(ids, &w, &m, 77, 10, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{BOS, 1, 2, 3, EOS}));
    EXPECT_EQ(w.size(), ids.size());
    EXPECT_EQ(m.size(), ids.size());
}

TEST(PadTokens, SpecialsFillingTheChunkGiveOneChunk) {
    BPETokenizer t = make(true, true);
    std::vector<int32_t> ids = iota_ids(5);
    t.pad_tokens(ids, nullptr, nullptr, 1, 1, true);
    EXPECT_EQ(ids, (std::vector<int32_t>{BOS, 1, 2, 3, 4, 5, EOS}));
}

TEST(PadTokens, WeightSizeMismatchChangesNothing) {
    BPETokenizer t = make(true, true);
    std::vector<int32_t> ids = iota_ids(5);
    std::vector<float> w(4, 2.0f), m{7.0f};
    t.pad_tokens(ids, &w, &m, 77, 77, true);
    EXPECT_EQ(ids, iota_ids(5));
    EXPECT_EQ(w, std::vector<float>(4, 2.0f));
    EXPECT_EQ(m, std::vector<float>{7.0f});
}

TEST(PadTokens, MaskWithoutWeights) {
    BPETokenizer t = make(false, true);
    std::vector<int32_t> ids = iota_ids(2);
    std::vector<float> m;
    t.pad_tokens(ids, nullptr, &m, 5, 0, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, EOS, PAD, PAD}));
    EXPECT_EQ(m, (std::vector<float>{1, 1, 1, 0, 0}));
}

TEST(SpecialTokens, ExactMatchOnly) {
    BPETokenizer t;
    EXPECT_FALSE(t.is_special_token(""));
    t.add_special_token("<a>");
    t.add_special_token("<a>");
    EXPECT_EQ(t.special_tokens.size(), 2u);
    EXPECT_TRUE(t.is_special_token("<a>"));
    EXPECT_FALSE(t.is_special_token("<A>"));
    EXPECT_FALSE(t.is_special_token(""));
    t.add_special_token("");
    EXPECT_TRUE(t.is_special_token(""));
}

TEST(Decode, SkipsControlIdsAndJoinsSuffixedWords) {
    BPETokenizer t = make(true, true);
    t.end_of_word_suffix = "</w>";
    const char* words[] = {"a</w>", "photo</w>", ",</w>", "of</w>", "ca", "t</w>"};
    for (int i = 0; i < 6; ++i) t.id_to_token[i] = utf8_to_utf32(words[i]);
    EXPECT_EQ(t.decode({BOS, 0, 1, 2, 3, 4, 5, EOS, PAD}), "a photo, of cat");
    EXPECT_THROW(t.decode({99}), std::out_of_range);
    EXPECT_EQ(t.decode({}), "");
}

TEST(Tokenize, PadsWhenAsked) {
    BPETokenizer t = make(true, true);
    t.byte_level = false;
    t.token_to_id[U"a"] = 5;
    t.id_to_token.emplace(5, std::u32string(1, U'a'));
    EXPECT_EQ(t.tokenize("a", nullptr), (std::vector<int32_t>{5}));
    EXPECT_EQ(t.tokenize("a", nullptr, true, 4), (std::vector<int32_t>{BOS, 5, EOS, PAD}));
}

}  // namespace
