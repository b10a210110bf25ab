// The constants of the element-wise exponential, tangent and sigmoid
// (vec-math.h), shared by the portable and the vector forms so that both
// compute with the same values.
#pragma once

namespace dade::cpu::vmath {

constexpr float kShift  = 0x1.8p23f;          // adding it rounds to an integer
constexpr float kLog2e  = 0x1.715476p+0f;     // log2(e)
constexpr float kLn2Hi  = 0x1.62e4p-1f;       // ln 2, 15 leading bits: n ln2_hi is exact
constexpr float kLn2Lo  = 0x1.7f7d1cp-20f;    // the rest of ln 2

// 1 / k!, k = 2 .. 7
constexpr float kExp2 = 0x1p-1f;
constexpr float kExp3 = 0x1.555556p-3f;
constexpr float kExp4 = 0x1.555556p-5f;
constexpr float kExp5 = 0x1.111112p-7f;
constexpr float kExp6 = 0x1.6c16c2p-10f;
constexpr float kExp7 = 0x1.a01a02p-13f;

// Past |n| = 126 the scale 2^n is no normal float: two factors then, and
// past 192 the result is 0 or +inf whatever j is.
constexpr float kScaleSplit = 126.0f;
constexpr float kScaleOut   = 192.0f;

// tanh(x) = x + x^3 P(x^2) below kTanhPoly, a least-squares fit of P in
// relative error on [0, 0.75] (0.06 units from the coefficients' rounding)
constexpr float kTanhPoly = 0.75f;
constexpr float kTanh[7]  = { -0x1.555554p-2f, 0x1.1110c6p-3f,  -0x1.ba0974p-5f, 0x1.653e72p-6f,
                              -0x1.19b49p-7f,  0x1.854f58p-9f, -0x1.4bec38p-11f };

} // namespace dade::cpu::vmath
