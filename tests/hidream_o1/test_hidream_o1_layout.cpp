// Sequence layout of the language-model denoiser: positions of text,
// vision-tower and image-patch tokens, and the reference-image sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/hidream_o1/hidream_o1_layout.h"

namespace {

using namespace HiDreamO1;

// Test sequences are spelled with two special ids, S that opens an image block and P for the image
// tokens after it, plus the plain id that text() repeats.
constexpr int S = VISION_START_TOKEN_ID;
constexpr int P = IMAGE_TOKEN_ID;

struct Pos {
    int t, h, w;
};

// The flat output holds four sections of L values each, so token i has its t at out[i], h at out[L
// + i] and w at out[2L + i]. With 26 tokens, token 3 reads entries 3, 29 and 55, and entry 81 must
// be 0. EXPECT does not stop the test, so the loop condition repeats the size check to avoid
// reading past the end. On a wrong size the result is empty, which is why callers assert its size
// before indexing.
std::vector<Pos> positions(const std::vector<int>& ids, const std::vector<Grid>& grids, const std::vector<int>& leads) {
    std::vector<int> out;
    std::string err;
    EXPECT_TRUE(build_position_ids(ids, grids, leads, out, &err)) << err;
    const size_t L = ids.size();
    EXPECT_EQ(out.size(), 4 * L);
    std::vector<Pos> p;
    for (size_t i = 0; i < L && out.size() == 4 * L; i++) {
        EXPECT_EQ(out[3 * L + i], 0) << "fourth section at " << i;
        p.push_back({out[i], out[L + i], out[2 * L + i]});
    }
    return p;
}

std::vector<int> text(int n, int id = 7) { return std::vector<int>((size_t)n, id); }

// The lead ids are counted within tokens: block(4, 1) gives S P P P, while block(6, 0) is six P
// and needs a separate S in front.
std::vector<int> block(int tokens, int lead) {
    std::vector<int> b;
    for (int j = 0; j < lead; j++) b.push_back(S);
    for (int j = lead; j < tokens; j++) b.push_back(P);
    return b;
}

std::vector<int> cat(std::vector<std::vector<int>> parts) {
    std::vector<int> r;
    for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// A text token carries the same value on all three axes, rising by one per token.
void expect_text_run(const std::vector<Pos>& p, size_t from, size_t count, int start) {
    for (size_t j = 0; j < count; j++) {
        const int v = start + (int)j;
        EXPECT_EQ(p[from + j].t, v) << "token " << from + j;
        EXPECT_EQ(p[from + j].h, v) << "token " << from + j;
        EXPECT_EQ(p[from + j].w, v) << "token " << from + j;
    }
}

// Tokens run with the width index fastest, and all three axes count from the same base b. Grid {1,
// 2, 3} at base 6 starts (6,6,6), (6,6,7), (6,6,8), then (6,7,6).
void expect_block(const std::vector<Pos>& p, size_t from, Grid g, int b) {
    size_t j = from;
    for (int a = 0; a < g[0]; a++)
        for (int r = 0; r < g[1]; r++)
            for (int c = 0; c < g[2]; c++, j++) {
                EXPECT_EQ(p[j].t, b + a) << "token " << j;
                EXPECT_EQ(p[j].h, b + r) << "token " << j;
                EXPECT_EQ(p[j].w, b + c) << "token " << j;
            }
}

TEST(HiDreamO1Positions, WorkedExampleOfTwentySixTokens) {
    // five text, a vision image {1,2,3} after its start id, seven text, the
    // noisy image {1,2,2} and a reference {1,1,3}
    const auto ids = cat({text(5), {S}, block(6, 0), text(7), block(4, 1), block(3, 1)});
    ASSERT_EQ(ids.size(), 26u);
    // The leads say how many start ids lie inside each grid's own tokens. The vision image has 0,
    // as its start id stands before the grid and is positioned as text, and the last two blocks
    // have 1.
    const auto p = positions(ids, {{1, 2, 3}, {1, 2, 2}, {1, 1, 3}}, {0, 1, 1});
    ASSERT_EQ(p.size(), 26u);
    expect_text_run(p, 0, 6, 0);
    expect_block(p, 6, {1, 2, 3}, 6);
    // Text resumes at 7, the image's base 6 plus its grid[0] of 1, even though the image's width
    // positions already reached 8.
    expect_text_run(p, 12, 7, 7);
    expect_block(p, 19, {1, 2, 2}, 4096);
    expect_block(p, 23, {1, 1, 3}, 4097);
}

TEST(HiDreamO1Positions, SequencesWithoutVisionTokens) {
    struct Case {
        const char* name;
        int n_text;
        std::vector<Grid> diffusion;  // noisy image first, then references
        bool trailing_text;           // a lone one-token noisy image counts as text
    };
    const std::vector<Case> cases = {
        {"text only", 9, {}, true},
        {"noisy image", 5, {{1, 3, 4}}, false},
        {"long text keeps the image at its start", 40, {{1, 2, 2}}, false},
        {"two references back to back", 4, {{1, 2, 2}, {1, 2, 3}, {1, 3, 1}}, false},
        {"one-token reference after the noisy image", 4, {{1, 2, 2}, {1, 1, 1}}, false},
        {"one-token noisy image before a reference", 4, {{1, 1, 1}, {1, 2, 2}}, false},
        {"one-token blocks in a row", 3, {{1, 2, 2}, {1, 1, 1}, {1, 1, 1}, {1, 2, 1}}, false},
        {"lone one-token noisy image", 6, {{1, 1, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<int>> parts = {text(c.n_text)};
        // With a 1x1x1 grid the block is a single S and has no P at all.
        for (const auto& g : c.diffusion) parts.push_back(block(g[0] * g[1] * g[2], 1));
        const auto ids = cat(parts);
        const auto p   = positions(ids, c.diffusion, std::vector<int>(c.diffusion.size(), 1));
        ASSERT_EQ(p.size(), ids.size());
        if (c.trailing_text) {
            // For the lone one-token image this covers the image too: six text tokens and the S
            // take positions 0 to 6.
            expect_text_run(p, 0, ids.size(), 0);
            continue;
        }
        expect_text_run(p, 0, (size_t)c.n_text, 0);
        size_t at = (size_t)c.n_text;
        // The base does not depend on the text length, so 5 and 40 text tokens lead to the same
        // image positions.
        int b     = kDiffusionStart;
        for (const auto& g : c.diffusion) {
            expect_block(p, at, g, b);
            at += (size_t)(g[0] * g[1] * g[2]);
            // The next block's base moves by grid[0] only, not by height or width. The
            // two-reference case thus has bases +0, +1 and +2 at tokens 4, 8 and 14.
            b += g[0];
        }
    }
}

TEST(HiDreamO1Positions, InconsistentListsFailWithMessage) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<Grid> grids;
        std::vector<int> leads;
    };
    // The first two cases ask for nine tokens where fewer remain, the third has one grid but no
    // lead count, and the last has a negative height.
    const std::vector<Case> cases = {
        {"grid past the end of the list", cat({text(3), {S}, block(2, 0), text(2)}), {{1, 3, 3}}, {0}},
        {"diffusion blocks longer than the list", cat({text(2), block(4, 1)}), {{1, 3, 3}}, {1}},
        {"lead counts missing", cat({text(2), block(4, 1)}), {{1, 2, 2}}, {}},
        {"negative grid", cat({text(2), block(4, 1)}), {{1, -2, 2}}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> out;
        std::string err;
        EXPECT_FALSE(build_position_ids(c.ids, c.grids, c.leads, out, &err));
        EXPECT_FALSE(err.empty());
    }
}

TEST(HiDreamO1References, ScaleTableAndSizes) {
    struct Case {
        int count, W, H, w, h;
        Size target, vision;
        CoverPlan cover;
    };
    const std::vector<Case> cases = {
        // one 1024x768 reference on a 1024 square: no crop, 130 vision tokens
        {1, 1024, 1024, 1024, 768, {1152, 864}, {416, 320}, {{1152, 864}, false, 0}},
        // two tall references: columns [5, 613) of a 619-wide resize
        {2, 1024, 1024, 800, 1200, {608, 928}, {288, 448}, {{619, 928}, false, 5}},
        // nine squares: 256 sides, 192 vision sides
        {9, 1024, 1024, 500, 500, {256, 256}, {192, 192}, {{256, 256}, false, 0}},
        // a wide reference on a tall request: same ratio, no crop
        {1, 512, 768, 1600, 400, {1536, 384}, {768, 192}, {{1536, 384}, false, 0}},
        // taller than its target: crop rows; wider: crop columns
        {1, 512, 512, 333, 1000, {288, 864}, {192, 640}, {{288, 865}, true, 0}},
        {1, 512, 512, 700, 1000, {416, 608}, {288, 448}, {{426, 608}, false, 5}},
        // nine references on a small request still make one patch each
        {9, 64, 64, 300, 200, {32, 32}, {192, 192}, {{48, 32}, false, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " refs of " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const RefScale rs  = reference_scale(c.count, c.W, c.H);
        const int64_t area = (int64_t)rs.side * rs.side;
        // The target may be larger than the reference: 1024x768 grows to 1152x864.
        const Size t       = resize_to_area_size(c.w, c.h, area);
        EXPECT_EQ(t.w, c.target.w);
        EXPECT_EQ(t.h, c.target.h);
        // The resize covers the target and the surplus is cropped evenly. For 700x1000 onto
        // 416x608 the height needs the larger factor, 0.608, so the width becomes 426 and the
        // offset is (426 - 416) / 2 = 5.
        const CoverPlan cp = cover_plan(c.w, c.h, t);
        EXPECT_EQ(cp.resized.w, c.cover.resized.w);
        EXPECT_EQ(cp.resized.h, c.cover.resized.h);
        EXPECT_EQ(cp.crop_rows, c.cover.crop_rows);
        EXPECT_EQ(cp.offset, c.cover.offset);
        // The vision size follows the target's shape, not the reference's, so 300x200 with a 32x32
        // target gives a square 192x192.
        const Size v = vision_size(t, rs.budget);
        EXPECT_EQ(v.w, c.vision.w);
        EXPECT_EQ(v.h, c.vision.h);
        EXPECT_EQ(v.w % kCell, 0);
        EXPECT_EQ(v.h % kCell, 0);
    }
}

TEST(HiDreamO1References, RequestSidesAlign) {
    // Sides go to the nearest multiple of 32, with the halfway 48 going up to 64, but a side below
    // 32 gives 0, even 31.
    const std::vector<std::pair<int, int>> cases = {{1000, 992}, {1024, 1024}, {32, 32}, {47, 32},
                                                    {48, 64},    {31, 0},      {16, 0},  {0, 0}};
    for (const auto& [side, want] : cases) EXPECT_EQ(align_side(side), want) << side;
}

}  // namespace
