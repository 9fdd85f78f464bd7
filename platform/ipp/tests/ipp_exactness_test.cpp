/*
 * Exactness of the colour conversions on every instruction set this CPU has:
 *  - every (Y, Cb, Cr) combination against the published formulas, for both families;
 *  - every output layout against the formulas on a picture wide enough for vector steps
 *    and a scalar tail;
 *  - the vector kernels byte for byte against the scalar ones on random pictures of odd and
 *    even sizes, padding included.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "ipp_kernels.h"
#include "ipp_test_util.h"

using namespace ipptest;
using vca_ipp::Isa;

namespace {

// Checks the colour conversions and the in-place mirror under each instruction set, forced for the
// span of a ScopedIsa object. opCases pairs each public conversion call with a function that
// writes the bytes one pixel must hold. The parameterised tests use that table, or the YCbCr and
// YUV formulas directly, to compare whole pictures after a forced conversion. The vector tests run
// the same call twice, once forced to scalar and once to the instruction set under test, and
// demand identical status and bytes. A test skips when forcing the instruction set fails, which
// REQUIRE_ISA reports as a CPU lacking it.
class ScopedIsa {
public:
    // ok_ keeps forceIsa's result so REQUIRE_ISA can decide to skip; construction itself never
    // fails.
    explicit ScopedIsa(Isa isa) : ok_(vca_ipp::forceIsa(isa)) {}
    // Clears unconditionally, even when forcing failed, so two ScopedIsa objects alive at once
    // would interfere: the first destroyed clears the other's choice.
    ~ScopedIsa() { vca_ipp::clearForcedIsa(); }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Gives gtest readable suffixes for the parameter; "Unknown" covers a value outside the enum's
// four cases.
std::string isaName(const testing::TestParamInfo<Isa>& info) {
    switch (info.param) {
        case Isa::Scalar:
            return "Scalar";
        case Isa::Sse2:
            return "Sse2";
        case Isa::Avx2:
            return "Avx2";
        case Isa::Avx512:
            return "Avx512";
    }
    return "Unknown";
}

// GTEST_SKIP returns from the enclosing function, so the macro must appear directly in the test
// body; do/while(0) makes it one statement.
#define REQUIRE_ISA(guard)                                                                  \
    do {                                                                                    \
        if (!(guard).ok()) GTEST_SKIP() << "this CPU lacks the instruction set under test"; \
    } while (0)

// Writes low byte first whatever the host byte order, so expectations match a little-endian 16-bit
// pixel in memory.
void put16(uint8_t* o, unsigned v) { o[0] = uint8_t(v), o[1] = uint8_t(v >> 8); }

/* One output layout: how to call it and what one pixel must hold. */
struct OpCase {
    const char* name;
    // Bytes per output pixel, used for strides and the per-pixel memcmp.
    int bpp;
    std::function<IppStatus(Yuv420&, uint8_t*, int, IppiSize)> call;
    // before points at the destination's old bytes for this pixel, needed by layouts that keep a
    // byte they do not compute.
    std::function<void(int x, int y, int u, int v, const uint8_t* before, uint8_t* out)> expect;
};

// Built once on first use and shared by every test and parameter.
const std::vector<OpCase>& opCases() {
    static const std::vector<OpCase> cases = {
        {"YCbCrToBGR", 3,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             return ippiYCbCr420ToBGR_8u_P3C3R(s.yuv(), s.stepArray(), d, st, r);
         },
         [](int, int y, int u, int v, const uint8_t*, uint8_t* o) {
             const Rgb c = ycbcrFormula(y, u, v);
             o[0] = uint8_t(c.b), o[1] = uint8_t(c.g), o[2] = uint8_t(c.r);
         }},
        {"YCbCrToRGB", 3,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             return ippiYCbCr420ToRGB_8u_P3C3R(s.yuv(), s.stepArray(), d, st, r);
         },
         [](int, int y, int u, int v, const uint8_t*, uint8_t* o) {
             const Rgb c = ycbcrFormula(y, u, v);
             o[0] = uint8_t(c.r), o[1] = uint8_t(c.g), o[2] = uint8_t(c.b);
         }},
        {"YUVToRGBAC4", 4,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             return ippiYUV420ToRGB_8u_P3AC4R(s.yuv(), s.stepArray(), d, st, r);
         },
         [](int, int y, int u, int v, const uint8_t* before, uint8_t* o) {
             const Rgb c = yuvFormula(y, u, v);
             // The fourth byte must survive unchanged, so the expectation copies it from the
             // destination's prior contents.
             o[0] = uint8_t(c.r), o[1] = uint8_t(c.g), o[2] = uint8_t(c.b), o[3] = before[3];
         }},
        {"YUVToBGR555", 2,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             return ippiYUV420ToBGR555_8u16u_P3C3R(s.yuv(), s.stepArray(),
                                                   reinterpret_cast<Ipp16u*>(d), st, r);
         },
         [](int, int y, int u, int v, const uint8_t*, uint8_t* o) {
             const Rgb c = yuvFormula(y, u, v);
             // 555 packing: five bits each with blue lowest and bit 15 zero; pure blue 255 gives
             // 31 = 0x001F.
             put16(o, (c.b >> 3) | ((c.g >> 3) << 5) | ((c.r >> 3) << 10));
         }},
        {"YUVToBGR565", 2,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             return ippiYUV420ToBGR565_8u16u_P3C3R(s.yuv(), s.stepArray(),
                                                   reinterpret_cast<Ipp16u*>(d), st, r);
         },
         [](int, int y, int u, int v, const uint8_t*, uint8_t* o) {
             const Rgb c = yuvFormula(y, u, v);
             // 565 gives green six bits (g >> 2) at bit 5 and red its five at bit 11; pure red 255
             // gives 31 << 11 = 0xF800.
             put16(o, (c.b >> 3) | ((c.g >> 2) << 5) | ((c.r >> 3) << 11));
         }},
        {"YUVToRGB555", 2,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             return ippiYUV420ToRGB555_8u16u_P3C3R(s.yuv(), s.stepArray(),
                                                   reinterpret_cast<Ipp16u*>(d), st, r);
         },
         [](int, int y, int u, int v, const uint8_t*, uint8_t* o) {
             const Rgb c = yuvFormula(y, u, v);
             put16(o, (c.r >> 3) | ((c.g >> 3) << 5) | ((c.b >> 3) << 10));
         }},
        {"YUVToRGB565", 2,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             return ippiYUV420ToRGB565_8u16u_P3C3R(s.yuv(), s.stepArray(),
                                                   reinterpret_cast<Ipp16u*>(d), st, r);
         },
         [](int, int y, int u, int v, const uint8_t*, uint8_t* o) {
             const Rgb c = yuvFormula(y, u, v);
             put16(o, (c.r >> 3) | ((c.g >> 2) << 5) | ((c.b >> 3) << 11));
         }},
        {"YCrCbToYCbCr422", 2,
         [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
             // The source planes are passed in Y, Cr, Cb order via yvu().
             return ippiYCrCb420ToYCbCr422_8u_P3C2R(s.yvu(), s.stepArray(), d, st, r);
         },
         [](int x, int y, int u, int v, const uint8_t*, uint8_t* o) {
             // Each output pixel holds its luma then one chroma byte: Cb on even columns, Cr on
             // odd ones.
             o[0] = uint8_t(y), o[1] = uint8_t((x & 1) ? v : u);
         }},
    };
    return cases;
}

class IsaTest : public testing::TestWithParam<Isa> {};

/* Every combination of Y, Cb and Cr: a 512x512 picture whose chroma planes hold every
 * (Cb, Cr) pair once, converted 64 times with the four luma samples of each 2x2 block set to
 * 4p .. 4p+3. */
template <class Formula, class Convert, class Read>
void exhaustive(Formula formula, Convert convert, int bpp, Read read) {
    // A 512x512 picture has 256x256 chroma, so chroma column c and row r can carry Cb = c and Cr =
    // r, covering all 65536 pairs once.
    constexpr int kW = 512, kH = 512;
    Yuv420 s(kW, kH, 0);
    for (int r = 0; r < kH / 2; ++r)
        for (int c = 0; c < kW / 2; ++c)
            s.u[size_t(r) * s.cs + c] = uint8_t(c), s.v[size_t(r) * s.cs + c] = uint8_t(r);
    std::vector<uint8_t> out(size_t(kW) * bpp * kH);
    // Luma-free parts of the formula, so the check stays cheap: R depends on (Y, Cr),
    // B on (Y, Cb); G is evaluated per pixel.
    long long mismatches = 0;
    // 64 passes of four luma values cover all 256 Y values; e.g. p = 10, odd x, even r gives Y =
    // 41.
    for (int p = 0; p < 64; ++p) {
        for (int r = 0; r < kH; ++r)
            for (int x = 0; x < kW; ++x)
                s.y[size_t(r) * s.ys + x] = uint8_t(4 * p + (x & 1) + 2 * (r & 1));
        ASSERT_EQ(convert(s, out.data(), kW * bpp, IppiSize{kW, kH}), ippStsNoErr);
        for (int r = 0; r < kH; ++r) {
            const uint8_t* row = out.data() + size_t(r) * kW * bpp;
            for (int x = 0; x < kW; ++x) {
                const int y = 4 * p + (x & 1) + 2 * (r & 1);
                // Cb and Cr are recovered from the chroma position, as written above: Cb = x / 2,
                // Cr = r / 2.
                const Rgb want = formula(y, x / 2, r / 2);
                const Rgb got = read(row + x * bpp);
                // Only the first five mismatches are reported, but all are counted for the final
                // check.
                if (!(got == want) && mismatches++ < 5) {
                    ADD_FAILURE() << "Y=" << y << " Cb=" << x / 2 << " Cr=" << r / 2 << ": got "
                                  << got.r << "," << got.g << "," << got.b << " want " << want.r
                                  << "," << want.g << "," << want.b;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_P(IsaTest, YCbCrMatchesFormulaForEveryInput) {
    ScopedIsa isa(GetParam());
    REQUIRE_ISA(isa);
    exhaustive(
        ycbcrFormula,
        [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
            return ippiYCbCr420ToRGB_8u_P3C3R(s.yuv(), s.stepArray(), d, st, r);
        },
        3,
        [](const uint8_t* p) {
            return Rgb{p[0], p[1], p[2]};
        });
}

TEST_P(IsaTest, YuvMatchesFormulaForEveryInput) {
    ScopedIsa isa(GetParam());
    REQUIRE_ISA(isa);
    exhaustive(
        yuvFormula,
        [](Yuv420& s, uint8_t* d, int st, IppiSize r) {
            return ippiYUV420ToRGB_8u_P3AC4R(s.yuv(), s.stepArray(), d, st, r);
        },
        4,
        [](const uint8_t* p) {
            // The AC4 output's fourth byte is ignored; only the three colour bytes are compared.
            return Rgb{p[0], p[1], p[2]};
        });
}

/* Each layout, pixel by pixel, on a picture with vector steps, a scalar tail and padded
 * rows; the padding and the rows below must stay as they were. */
TEST_P(IsaTest, EveryLayoutMatchesFormulaAndStaysInside) {
    ScopedIsa isa(GetParam());
    REQUIRE_ISA(isa);
    std::mt19937 rng(7);
    for (const OpCase& op : opCases()) {
        SCOPED_TRACE(op.name);
        // Width 70 is not a multiple of 16, so 16-pixel steps leave a 6-pixel scalar tail after
        // four whole steps.
        Yuv420 s(70, 6);
        s.randomise(rng);
        // Five spare bytes per row plus one extra row below let writes past the picture be
        // detected.
        const int step = s.w * op.bpp + 5;
        const int rows = s.h + 1;
        std::vector<uint8_t> before(size_t(step) * rows);
        for (auto& b : before) b = uint8_t(rng());
        std::vector<uint8_t> out = before;
        ASSERT_EQ(op.call(s, out.data(), step, IppiSize{s.w, s.h}), ippStsNoErr);
        for (int r = 0; r < rows; ++r) {
            for (int x = 0; x < step; ++x) {
                const size_t at = size_t(r) * step + x;
                // Bytes beyond w * bpp in a row, and every byte of the extra row, must equal the
                // random values filled in beforehand.
                if (r >= s.h || x >= s.w * op.bpp) {
                    ASSERT_EQ(out[at], before[at])
                        << "written outside the picture at row " << r << " byte " << x;
                }
            }
            if (r >= s.h) continue;
            for (int x = 0; x < s.w; ++x) {
                uint8_t want[4];
                const size_t at = size_t(r) * step + size_t(x) * op.bpp;
                // Chroma is looked up per pixel through the accessors, so the shared 2x2 chroma is
                // tested as the conversion should read it.
                op.expect(x, s.Y(x, r), s.U(x, r), s.V(x, r), &before[at], want);
                ASSERT_EQ(0, std::memcmp(&out[at], want, op.bpp)) << "pixel " << x << "," << r;
            }
        }
    }
}

/* The vector kernels against the scalar ones, byte for byte, over sizes that exercise
 * whole steps, tails and odd sizes (reduced to even, the last column and row untouched). */
class VectorIsaTest : public testing::TestWithParam<Isa> {};

TEST_P(VectorIsaTest, SameBytesAsScalarOnRandomPictures) {
    {
        // The probe lives in its own block so its destructor runs before the scalar and vector
        // scopes below; otherwise its clearing would undo their forcing.
        ScopedIsa probe(GetParam());
        REQUIRE_ISA(probe);
    }
    std::mt19937 rng(11);
    // Widths straddle multiples of 16, 32 and 64 and include odd values, so whole steps, short
    // tails and the no-step case all occur.
    const int widths[] = {2, 3, 14, 16, 17, 30, 31, 32, 33, 34, 48, 63, 64, 65, 66, 97, 130, 257};
    const int heights[] = {2, 3, 4, 7, 10};
    for (const OpCase& op : opCases()) {
        for (int w : widths) {
            for (int h : heights) {
                SCOPED_TRACE(std::string(op.name) + " " + std::to_string(w) + "x" +
                             std::to_string(h));
                Yuv420 s(w, h, 3);
                s.randomise(rng);
                // Nine padding bytes per row; they start random and must end identical in both
                // runs.
                const int step = w * op.bpp + 9;
                std::vector<uint8_t> ref(size_t(step) * h);
                for (auto& b : ref) b = uint8_t(rng());
                std::vector<uint8_t> vec = ref;
                IppStatus a, b;
                {
                    ScopedIsa scalar(Isa::Scalar);
                    a = op.call(s, ref.data(), step, IppiSize{w, h});
                }
                {
                    ScopedIsa simd(GetParam());
                    b = op.call(s, vec.data(), step, IppiSize{w, h});
                }
                // An odd width or height yields ippStsDoubleSize, yet both runs must still produce
                // the same bytes.
                EXPECT_EQ(a, (w % 2 || h % 2) ? ippStsDoubleSize : ippStsNoErr);
                EXPECT_EQ(a, b);
                ASSERT_EQ(ref, vec);
            }
        }
    }
}

TEST_P(VectorIsaTest, MirrorSameAsScalar) {
    {
        ScopedIsa probe(GetParam());
        REQUIRE_ISA(probe);
    }
    std::mt19937 rng(5);
    for (int w : {1, 5, 10, 11, 32, 45, 100}) {
        for (int h : {1, 2, 3, 8, 9}) {
            // Three bytes per pixel plus four spare bytes, which the mirror must leave as both
            // runs found them.
            const int step = 3 * w + 4;
            std::vector<uint8_t> ref(size_t(step) * h);
            for (auto& b : ref) b = uint8_t(rng());
            std::vector<uint8_t> vec = ref;
            {
                ScopedIsa scalar(Isa::Scalar);
                // Flips in place about the horizontal axis.
                ASSERT_EQ(ippiMirror_8u_C3IR(ref.data(), step, IppiSize{w, h}, ippAxsHorizontal),
                          ippStsNoErr);
            }
            {
                ScopedIsa simd(GetParam());
                ASSERT_EQ(ippiMirror_8u_C3IR(vec.data(), step, IppiSize{w, h}, ippAxsHorizontal),
                          ippStsNoErr);
            }
            ASSERT_EQ(ref, vec) << w << "x" << h;
        }
    }
}

// Scalar is included here so the formula tests also cover the reference kernels.
INSTANTIATE_TEST_SUITE_P(AllIsas, IsaTest,
                         testing::Values(Isa::Scalar, Isa::Sse2, Isa::Avx2, Isa::Avx512), isaName);
// Scalar is left out here since it is the reference these tests compare against.
INSTANTIATE_TEST_SUITE_P(VectorIsas, VectorIsaTest,
                         testing::Values(Isa::Sse2, Isa::Avx2, Isa::Avx512), isaName);

TEST(IppDispatch, BestInstructionSetIsUsable) {
    // Whatever bestIsa picks must have kernels, and scalar kernels must always exist.
    EXPECT_NE(vca_ipp::kernelsFor(vca_ipp::bestIsa()), nullptr);
    EXPECT_NE(vca_ipp::kernelsFor(Isa::Scalar), nullptr);
#if defined(__x86_64__)
    // SSE2 is part of every x86-64 CPU.
    EXPECT_NE(vca_ipp::kernelsFor(Isa::Sse2), nullptr);
#endif
}

}  // namespace
