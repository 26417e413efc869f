/*
 * Works out integer layout for a token sequence that mixes text and images: a position on three
 * axes for every token, and the pixel sizes reference images are scaled to. build_position_ids
 * walks the token list once, alternating text runs and image blocks, and checks at the end that
 * they cover it exactly. The sizing functions are pure arithmetic, and their results can feed one
 * another: a side and budget from the reference count, then a patch size, then a crop plan and a
 * vision size.
 */
#include "model/diffusion/hidream_o1/hidream_o1_layout.h"

#include <algorithm>
#include <cmath>

namespace HiDreamO1 {

namespace {

// Integer division drops the remainder, so 95 becomes 64 and anything from 0 to 31 becomes 0;
// callers clamp where zero is not allowed.
int trunc32(int64_t v) { return (int)(v / kCell * kCell); }

}  // namespace

bool build_position_ids(const std::vector<int>& input_ids, const std::vector<Grid>& grids,
                        const std::vector<int>& lead_tokens, std::vector<int>& out, std::string* error) {
    const int64_t L = (int64_t)input_ids.size();
    // Zero-filling here is what supplies the fourth section, which is not written again. On a
    // failure the caller is left with these zeros.
    out.assign((size_t)(4 * L), 0);
    if (L == 0) {
        return true;
    }
    if (lead_tokens.size() != grids.size()) {
        if (error) *error = "one lead count per image grid is needed";
        return false;
    }
    // The diffusion-part images close the list back to back, so where the
    // first one begins follows from their sizes; a block of one token has no
    // image-pad id a scan could find.
    int64_t diffusion_tokens = 0;
    for (size_t k = 0; k < grids.size(); k++) {
        const Grid& g = grids[k];
        if (g[0] < 0 || g[1] < 0 || g[2] < 0 || lead_tokens[k] < 0) {
            if (error) *error = "negative image grid or lead count";
            return false;
        }
        if (lead_tokens[k] != 0) diffusion_tokens += (int64_t)g[0] * g[1] * g[2];
    }
    // With 100 tokens and two diffusion images of 1x4x4, the blocks take 32 tokens and the first
    // begins at index 68.
    const int64_t diffusion_begin = L - diffusion_tokens;

    std::vector<int> T, Hs, Ws;
    T.reserve((size_t)L);
    Hs.reserve((size_t)L);
    Ws.reserve((size_t)L);
    auto next_start = [&]() { return T.empty() ? 0 : *std::max_element(T.begin(), T.end()) + 1; };
    auto append_text = [&](int s, int64_t count) {
        for (int64_t j = 0; j < count; j++) {
            T.push_back(s + (int)j);
            Hs.push_back(s + (int)j);
            Ws.push_back(s + (int)j);
        }
    };

    int64_t K           = 0;
    size_t k            = 0;
    bool first_diffusion = true;
    bool prev_diffusion  = false;
    int64_t block_end    = 0;  // exact end of the last diffusion-part block
    while (K < L) {
        auto it = std::find(input_ids.begin() + K, input_ids.end(), IMAGE_TOKEN_ID);
        if (it == input_ids.end() || k >= grids.size()) {
            append_text(next_start(), L - K);
            break;
        }
        const int64_t i  = it - input_ids.begin();
        const int lead   = lead_tokens[k];
        const Grid& g    = grids[k];
        const int64_t n  = (int64_t)g[0] * g[1] * g[2];
        const int s      = next_start();
        int64_t text     = std::max<int64_t>(i - K - lead, 0);
        int64_t block_at = i;  // first token index after the block's text
        // A diffusion block starts at its lead tokens, not at the pad id found by the scan, so its
        // start comes from sizes or from the previous block's end.
        if (lead != 0) {
            const int64_t begin = prev_diffusion ? block_end : diffusion_begin;
            text                = std::max<int64_t>(begin - K, 0);
            block_at            = begin;
        }
        append_text(s, text);
        int b;
        if (lead != 0) {
            // The first diffusion image jumps to 4096 on all axes. Later ones continue at one past
            // the largest T so far, so after a one-frame first image the second starts at 4097.
            b               = first_diffusion ? kDiffusionStart : s;
            first_diffusion = false;
        } else {
            b = s + (int)text;
        }
        for (int a = 0; a < g[0]; a++)
            for (int r = 0; r < g[1]; r++)
                for (int c = 0; c < g[2]; c++) {
                    T.push_back(b + a);
                    Hs.push_back(b + r);
                    Ws.push_back(b + c);
                }
        if (lead != 0) {
            block_end      = block_at + n;
            K              = block_end;
            prev_diffusion = true;
        } else {
            K              = i + n;
            prev_diffusion = false;
        }
        k++;
    }
    // Grids that claim too many or too few tokens show up here as a count mismatch, before
    // anything is copied into the output.
    if ((int64_t)T.size() != L) {
        if (error) {
            *error = "image blocks do not tile the token list: " + std::to_string(T.size()) + " positions for " +
                     std::to_string(L) + " tokens";
        }
        return false;
    }
    std::copy(T.begin(), T.end(), out.begin());
    std::copy(Hs.begin(), Hs.end(), out.begin() + L);
    std::copy(Ws.begin(), Ws.end(), out.begin() + 2 * L);
    return true;
}

// For a 1024x768 request the side is 1024 for one reference, 768 for two, 512 for up to four, 384
// for up to eight and 256 beyond that.
RefScale reference_scale(int count, int width, int height) {
    const int side = std::max(width, height);
    if (count <= 1) return {side, 147456};
    if (count == 2) return {side * 48 / 64, 147456};
    if (count <= 4) return {side / 2, 147456};
    if (count <= 8) return {side * 24 / 64, 82944};
    return {side / 4, 36864};
}

Size resize_to_area_size(int w, int h, int64_t area) {
    const double s  = std::sqrt((double)area / ((double)w * (double)h));
    const double ws = w * s, hs = h * s;
    const int64_t wn = (int64_t)std::llround(ws), hn = (int64_t)std::llround(hs);
    const int64_t wf = (int64_t)std::floor(ws), hf = (int64_t)std::floor(hs);
    // Rounding and flooring differ after truncation only near a multiple of 32: 1023.6 rounds to
    // 1024 and stays there, while its floor drops to 992.
    std::vector<Size> cand = {{trunc32(wn), trunc32(hn)},
                              {trunc32(wn), trunc32(hf)},
                              {trunc32(wf), trunc32(hn)},
                              {trunc32(wf), trunc32(hf)}};
    std::stable_sort(cand.begin(), cand.end(),
                     [](const Size& a, const Size& b) { return (int64_t)a.w * a.h > (int64_t)b.w * b.h; });
    // The smallest candidate is the fallback when none of the larger three is non-empty and within
    // the area.
    Size pick = cand[3];
    for (int j = 0; j < 3; j++) {
        if (cand[j].w > 0 && cand[j].h > 0 && (int64_t)cand[j].w * cand[j].h <= area) {
            pick = cand[j];
            break;
        }
    }
    // A small request shared by many references can leave no whole patch;
    // one patch is the least a reference can contribute.
    pick.w = std::max(pick.w, kCell);
    pick.h = std::max(pick.h, kCell);
    return pick;
}

CoverPlan cover_plan(int w, int h, Size target) {
    CoverPlan p;
    const double rw = (double)w / target.w, rh = (double)h / target.h;
    // The smaller ratio sets the scale, so the other axis overshoots and is cropped. Fitting
    // 1000x600 to 512x512 gives 853x512 with a column offset of 170.
    if (rh > rw) {
        p.resized   = {target.w, (int)std::llround(h / rw)};
        p.crop_rows = true;
        p.offset    = (p.resized.h - target.h) / 2;
    } else {
        p.resized   = {(int)std::llround(w / rh), target.h};
        p.crop_rows = false;
        p.offset    = (p.resized.w - target.w) / 2;
    }
    return p;
}

Size vision_size(Size target, int budget) {
    const double r = (double)target.w / target.h;
    // Solves for a width whose area at this aspect ratio meets the budget. A 1312x768 target with
    // 147456 gives 501 by 293, truncated to 480x288.
    const int v    = (int)std::floor(std::sqrt(budget * r));
    return {std::max(kCell, trunc32(v)), std::max(kCell, trunc32((int64_t)(v / r)))};
}

int align_side(int side) {
    if (side < kCell) return 0;
    // Adding half a cell before dividing sends 47 to 32 and 48 to 64.
    return (side + kCell / 2) / kCell * kCell;
}

}  // namespace HiDreamO1
