#pragma once
// Host-side layout of a HiDream O1 token sequence: the three-axis positions
// of text, vision-tower and image-patch tokens, and the sizes reference
// images are resized to for their patch tokens and for the vision tower.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace HiDreamO1 {

constexpr int VISION_START_TOKEN_ID = 151652;
constexpr int IMAGE_TOKEN_ID        = 151655;
// Side of one patch token and of one merged vision token, in pixels.
constexpr int kCell = 32;
// Position of the first image of the diffusion part on every axis.
constexpr int kDiffusionStart = 4096;

using Grid = std::array<int, 3>;  // {t, h, w} in tokens

// Positions of the whole sequence: four sections of L (t, h, w, zeros).
// lead_tokens[k] is the number of tokens of image k before its first
// image-pad id; non-zero marks an image of the diffusion part, which are the
// trailing blocks of the list, back to back. False (with the reason) when
// the blocks do not tile the list as the grids describe.
bool build_position_ids(const std::vector<int>& input_ids, const std::vector<Grid>& grids,
                        const std::vector<int>& lead_tokens, std::vector<int>& out, std::string* error);

struct Size {
    int w = 0;
    int h = 0;
};

// Target side and vision-pixel budget for `count` references on a request
// of width x height.
struct RefScale {
    int side   = 0;
    int budget = 0;
};
RefScale reference_scale(int count, int width, int height);

// Patch-token size of a w x h reference scaled to about `area` pixels:
// multiples of 32, at least 32 on each side.
Size resize_to_area_size(int w, int h, int64_t area);

// Scale-to-cover size before the centre crop to `target`, and the crop
// offset along the cropped axis (rows when crop_rows).
struct CoverPlan {
    Size resized;
    bool crop_rows = false;
    int offset     = 0;
};
CoverPlan cover_plan(int w, int h, Size target);

// Vision-tower input size of a reference of patch-token size `target`.
Size vision_size(Size target, int budget);

// A request side aligned for this family (the nearest multiple of 32,
// halves up); 0 when the side is below 32 and cannot make one patch.
int align_side(int side);

}  // namespace HiDreamO1
