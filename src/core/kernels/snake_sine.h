#pragma once
// Constants of the snake pass's sin(x)^2, shared by its portable and vector
// forms: |x| reduced by the multiple j of pi/4 nearest below it (rounded up
// to even) in double precision, in two parts (the product with the high
// part is exact for every j that fits 32 bits), then the sine polynomial of
// the rest for j = 0 mod 4 and the cosine polynomial for j = 2 mod 4; the
// square needs no sign.
namespace snake_sine {

// Arguments up to this magnitude take the fast form; larger ones (or NaN)
// take the library's sine.
constexpr float kFastRange = 1e9f;

constexpr double kFourOverPi = 1.27323954473516268615;
constexpr double kPi4High    = 0.78539816339744827900;
constexpr double kPi4Low     = 3.06161699786838301793e-17;

constexpr float kSin1 = -1.9515295891e-4f, kSin2 = 8.3321608736e-3f, kSin3 = -1.6666654611e-1f;
constexpr float kCos1 = 2.443315711809948e-5f, kCos2 = -1.388731625493765e-3f, kCos3 = 4.166664568298827e-2f;

}  // namespace snake_sine
