/*
 * ipp_test_util.h - helpers shared by the IPP image tests: a planar 4:2:0 picture with
 * padded rows, and the colour formulas evaluated independently in exact rationals.
 */
#ifndef VCA_IPP_TEST_UTIL_H
#define VCA_IPP_TEST_UTIL_H

#include <cstdint>
#include <random>
#include <vector>

#include "ipp_image.h"

namespace ipptest {

/* A planar 4:2:0 source with pitches wider than the picture. */
struct Yuv420 {
    int w, h, ys, cs;
    std::vector<uint8_t> y, u, v;
    Yuv420(int width, int height, int pad = 7)
        : w(width),
          h(height),
          ys(width + pad),
          cs((width + 1) / 2 + pad),
          y(size_t(ys) * height),
          u(size_t(cs) * ((height + 1) / 2)),
          v(u.size()) {}
    void randomise(std::mt19937& rng) {
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p) b = uint8_t(rng());
    }
    /* Plane pointers and steps in (Y, U, V) order. */
    const Ipp8u* planes[3];
    int steps[3];
    const Ipp8u** yuv() {
        planes[0] = y.data(), planes[1] = u.data(), planes[2] = v.data();
        return planes;
    }
    const Ipp8u** yvu() {
        planes[0] = y.data(), planes[1] = v.data(), planes[2] = u.data();
        return planes;
    }
    int* stepArray() {
        steps[0] = ys, steps[1] = cs, steps[2] = cs;
        return steps;
    }
    int Y(int x, int r) const { return y[size_t(r) * ys + x]; }
    int U(int x, int r) const { return u[size_t(r / 2) * cs + x / 2]; }
    int V(int x, int r) const { return v[size_t(r / 2) * cs + x / 2]; }
};

/* Rounds num / 1000 to nearest (halves up) and saturates. */
inline int roundSat(long long num) {
    long long q = num + 500;
    q = (q >= 0) ? q / 1000 : -((-q + 999) / 1000);
    return q < 0 ? 0 : (q > 255 ? 255 : int(q));
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

inline Rgb ycbcrFormula(int y, int cb, int cr) {
    const long long yy = 1164LL * (y - 16);
    return {roundSat(yy + 1596LL * (cr - 128)),
            roundSat(yy - 813LL * (cr - 128) - 392LL * (cb - 128)),
            roundSat(yy + 2017LL * (cb - 128))};
}

inline Rgb yuvFormula(int y, int u, int v) {
    const long long yy = 1000LL * y;
    return {roundSat(yy + 1140LL * (v - 128)), roundSat(yy - 394LL * (u - 128) - 581LL * (v - 128)),
            roundSat(yy + 2032LL * (u - 128))};
}

}  // namespace ipptest

#endif
