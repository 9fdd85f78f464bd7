// Pictures of the accelerated path against the software path of the same view, the
// stereo anaglyph, device rebuilds and the path switch. The software path is the
// reference: both look through the same virtual camera into the same fisheye picture.
#include <gtest/gtest.h>

#include <d3d9.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "d3dv_test_util.h"
#include "vca_trace.h"
#include "fisheye_accel.h"

namespace {

using d3dv_test::compare;
using d3dv_test::TDiff;
using d3dv_test::THandle;

struct View {
    int32_t tilt, pan, rotate;
    uint32_t zoom, upsideDown;
};

void setView(THandle& h, const View& v) {
    h.opt.iTilt = v.tilt;
    h.opt.iPan = v.pan;
    h.opt.iRotate = v.rotate;
    h.opt.dwZoom = v.zoom;
    h.opt.bUpsideDown = v.upsideDown;
    ASSERT_EQ(h.set(fofTilt | fofPan | fofRotate | fofZoom | fofUpsideDown), 0);
}

// Renders one frame of the view on the software path and on the accelerated path.
struct Pair {
    std::vector<uint8_t> soft, accel;
};

Pair renderBoth(uint32_t pf, const View& v, uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH) {
    Pair r;
    THandle s, a;
    EXPECT_EQ(s.setup(pf, inW, inH, outW, outH), 0);
    EXPECT_EQ(a.setup(pf, inW, inH, outW, outH), 0);
    EXPECT_EQ(a.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
    EXPECT_EQ(a.opt.bAcceleration, 1u);
    setView(s, v);
    setView(a, v);
    s.fillInput();
    a.fillInput();
    EXPECT_EQ(Fisheye_OneFrame(s.h), 0);
    EXPECT_EQ(Fisheye_OneFrame(a.h), 0);
    r.soft = s.outputRgb();
    r.accel = a.outputRgb();
    return r;
}

struct PictureCase {
    const char* name;
    uint32_t pf;
    View view;
};

class D3dvPicture : public ::testing::TestWithParam<PictureCase> {};

// The difference held, per channel over the pixels both paths cover, three pixels inside
// the border: mean below 4 levels, 99th percentile at most 12 (measured here: means 2.1
// to 3.5, of which about 2 is a uniform brightness offset of the software path's
// fixed-point bilinear weights; 99th percentiles 5 to 10). What is left comes from the
// two paths' sampling (mesh facets, texel centres, the 4:2:2 chroma round trip), not
// from a wrong view: AWrongViewIsDetected below shows what a wrong view costs.
TEST_P(D3dvPicture, MatchesTheSoftwarePath) {
    const PictureCase c = GetParam();
    const uint32_t outW = 240, outH = 180;
    Pair p = renderBoth(c.pf, c.view, 480, 480, outW, outH);
    ASSERT_EQ(p.soft.size(), p.accel.size());
    ASSERT_FALSE(p.accel.empty());
    TDiff d = compare(p.soft, p.accel, outW, outH);
    RecordProperty("mean_difference", std::to_string(d.mean));
    RecordProperty("p99_difference", d.p99);
    ASSERT_GT(d.count, size_t(outW) * outH);  // most of the view is compared
    EXPECT_LT(d.mean, 4.0) << c.name;
    EXPECT_LE(d.p99, 12) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Views, D3dvPicture,
    ::testing::Values(PictureCase{"rgb32_centre", pfRGB32, {0, 0, 0, 100, 0}},
                      PictureCase{"rgb32_steered", pfRGB32, {30, -20, 15, 150, 0}},
                      PictureCase{"rgb32_upside_down", pfRGB32, {20, 10, 0, 120, 1}},
                      PictureCase{"rgb24_steered", pfRGB24, {-25, 30, -40, 130, 0}},
                      PictureCase{"yuy2_centre", pfYUY2, {0, 0, 0, 100, 0}},
                      PictureCase{"yuy2_steered", pfYUY2, {35, 25, 60, 140, 0}},
                      PictureCase{"uyvy_upside_down", pfUYVY, {-30, 0, 0, 100, 1}}),
    [](const ::testing::TestParamInfo<PictureCase>& i) { return std::string(i.param.name); });

// A view is not symmetric: a wrong sign of tilt, pan or rotate shows as a large difference.
TEST(D3dvPictureSanity, AWrongViewIsDetected) {
    Pair a = renderBoth(pfRGB32, {30, -20, 15, 150, 0}, 480, 480, 240, 180);
    Pair b = renderBoth(pfRGB32, {-30, 20, -15, 150, 0}, 480, 480, 240, 180);
    EXPECT_GT(compare(a.soft, b.accel, 240, 180).mean, 10.0);
    Pair up = renderBoth(pfRGB32, {30, -20, 15, 150, 1}, 480, 480, 240, 180);
    EXPECT_GT(compare(a.soft, up.accel, 240, 180).mean, 10.0);
}

// A circle that runs past the picture's left edge: beyond the edge both paths draw black
// (the accelerated one does not repeat the picture's opposite side there).
TEST(D3dvPictureSanity, BeyondThePictureEdgeIsBlack) {
    THandle s, a;
    for (THandle* h : {&s, &a}) {
        ASSERT_EQ(h->setup(pfRGB32, 480, 480, 240, 180), 0);
        h->opt.iCenterX = 60;
        h->opt.iPan = -40;
        ASSERT_EQ(h->set(fofCenter | fofPan), 0);
    }
    ASSERT_EQ(a.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
    s.fillInput();
    a.fillInput();
    ASSERT_EQ(Fisheye_OneFrame(s.h), 0);
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
    const std::vector<uint8_t> sp = s.outputRgb(), ap = a.outputRgb();
    size_t black = 0, brightThere = 0;
    for (size_t i = 0; i < sp.size(); i += 3) {
        if (sp[i] + sp[i + 1] + sp[i + 2] > 0) continue;
        ++black;
        brightThere += ap[i] + ap[i + 1] + ap[i + 2] > 150;
    }
    ASSERT_GT(black, size_t(240 * 180 / 10));  // the view does reach past the edge
    EXPECT_LT(brightThere, black / 50);        // at most the one-texel seam of the edge
}

// ---- stereo ---------------------------------------------------------------------------

class D3dvStereo : public ::testing::Test {
protected:
    static constexpr uint32_t kW = 320, kH = 240;
    void SetUp() override {
        ASSERT_EQ(h.setup(pfRGB32, 480, 480, kW, kH), 0);
        ASSERT_EQ(h.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
        h.fillInput();
        ASSERT_EQ(Fisheye_OneFrame(h.h), 0);
        mono = h.outputRgb();
    }
    std::vector<uint8_t> stereo(uint32_t separation, uint32_t method) {
        TFisheyeD3DOptions o{fdofStereo | fdofStereoSeparation | fdofStereoMethod, 0, 0, 1, separation, method};
        EXPECT_EQ(Fisheye_D3DSetOptions(h.h, &o), 0);
        EXPECT_EQ(Fisheye_OneFrame(h.h), 0);
        return h.outputRgb();
    }
    // The horizontal shift s (pixels) for which channel c of `pic` best matches the mono
    // picture moved right by s.
    int shiftOf(const std::vector<uint8_t>& pic, int c) {
        int best = 0;
        double bestErr = 1e300;
        for (int s = -12; s <= 12; ++s) {
            double err = 0;
            for (uint32_t y = kH / 4; y < kH * 3 / 4; ++y)
                for (uint32_t x = kW / 4; x < kW * 3 / 4; ++x)
                    err += std::abs(pic[(y * kW + x) * 3 + c] - mono[(y * kW + x - s) * 3 + c]);
            if (err < bestErr) bestErr = err, best = s;
        }
        return best;
    }
    THandle h;
    std::vector<uint8_t> mono;
};

TEST_F(D3dvStereo, ZeroSeparationRedCyanReproducesTheMonoPicture) {
    std::vector<uint8_t> s = stereo(0, 0);
    EXPECT_EQ(h.accel()->fEyeOffset, 0.0f);
    TDiff d = compare(mono, s, kW, kH, 0);
    EXPECT_LE(d.p99, 1);
    // Switching stereo off restores the centred camera at once.
    TFisheyeD3DOptions off{fdofStereo, 0, 0, 0, 0, 0};
    ASSERT_EQ(Fisheye_D3DSetOptions(h.h, &off), 0);
    ASSERT_EQ(Fisheye_OneFrame(h.h), 0);
    EXPECT_EQ(h.outputRgb(), mono);
}

TEST_F(D3dvStereo, SeparationMovesRedRightAndCyanLeft) {
    // Eyes at -e and +e converge behind the mesh plane, so the left (red) picture of the
    // plane moves right and the right (cyan) one left.
    // Red follows a wave along x and blue a ramp along x, so both show a horizontal shift.
    std::vector<uint8_t> s = stereo(10, 0);
    const int red = shiftOf(s, 0), blue = shiftOf(s, 2);
    EXPECT_GT(red, 0);
    EXPECT_LT(blue, 0);
    EXPECT_EQ(red, -blue);
    // A wider separation moves them further apart.
    std::vector<uint8_t> wide = stereo(40, 0);
    EXPECT_GT(shiftOf(wide, 0), red);
}

TEST_F(D3dvStereo, EyeOffsetFollowsTheCircleRadius) {
    // Separation set while the radius was 240; the radius then halves. The frame drawn
    // afterwards uses the offset of the new focal length (not the stale, doubled one),
    // so the depth effect stays what the separation asks for.
    stereo(10, 0);
    h.opt.dwRadius = 120;
    ASSERT_EQ(h.set(fofRadius), 0);
    ASSERT_EQ(Fisheye_OneFrame(h.h), 0);
    const float f = float(120 * 0.6366197723675814);
    EXPECT_NEAR(h.accel()->fEyeOffset, 10 * 0.017453292f * f * 0.1f, 1e-4);
}

TEST_F(D3dvStereo, OptimizedMethodPutsWeightedGreenAndBlueIntoRed) {
    std::vector<uint8_t> s = stereo(0, 1);
    const double a = 128 / 255.0;
    double err = 0, gb = 0;
    size_t n = 0;
    for (uint32_t i = 0; i < kW * kH; ++i) {
        const uint8_t* m = &mono[i * 3];
        if (m[0] + m[1] + m[2] < 30) continue;
        const double g = std::min(1.0, 89 / 255.0 * m[1] / 255.0 + a);
        const double b = std::min(1.0, 38 / 255.0 * m[2] / 255.0 + a);
        const double dot = std::clamp(4 * (-(a - 0.5) * 0.5 + (g - 0.5) * 0.5 + (b - 0.5) * 0.5), 0.0, 1.0);
        err += std::abs(s[i * 3] - dot * 255);
        gb += std::abs(s[i * 3 + 1] - m[1]) + std::abs(s[i * 3 + 2] - m[2]);
        ++n;
    }
    ASSERT_GT(n, 1000u);
    EXPECT_LT(err / n, 1.5);  // red ≈ 0.7 G + 0.3 B of the left picture
    EXPECT_LT(gb / n, 1.0);   // green and blue as in the mono picture
}

TEST_F(D3dvStereo, UpsideDownTurnsBothEyes) {
    std::vector<uint8_t> normal = stereo(10, 0);
    h.opt.bUpsideDown = 1;
    ASSERT_EQ(h.set(fofUpsideDown), 0);
    std::vector<uint8_t> turned = stereo(10, 0);
    // The turned anaglyph is the normal one rotated by 180 degrees, give or take a pixel
    // of the half-pixel convention.
    double err = 0;
    size_t n = 0;
    for (uint32_t y = 4; y + 4 < kH; ++y)
        for (uint32_t x = 4; x + 4 < kW; ++x) {
            const uint32_t rx = kW - 1 - x, ry = kH - 1 - y;
            int best = 1000;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int e = 0;
                    for (int c = 0; c < 3; ++c)
                        e += std::abs(turned[((ry + dy) * kW + rx + dx) * 3 + c] - normal[(y * kW + x) * 3 + c]);
                    best = std::min(best, e);
                }
            err += best;
            ++n;
        }
    EXPECT_LT(err / n, 4.0);
}

// ---- rebuilds and the path switch ------------------------------------------------------

TEST(D3dvRebuild, OutputSizeChangeKeepsTheLastUploadedPicture) {
    THandle a, s;
    ASSERT_EQ(a.setup(pfYUY2, 480, 480, 200, 150), 0);
    ASSERT_EQ(a.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
    a.fillInput(7);
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
    IDirect3DDevice9* dev = a.accel()->pD3DDevice;
    // New output size: the device is reset and every resource rebuilt; no new input frame.
    a.opt.tOutFormat = d3dv_test::describe(pfYUY2, 320, 200);
    ASSERT_EQ(a.set(fofOutFormat), 0);
    EXPECT_EQ(a.accel()->pD3DDevice, dev);
    EXPECT_EQ(a.accel()->d3dpp.BackBufferWidth, 320u);
    EXPECT_EQ(a.accel()->bResetDevice, 0u);
    EXPECT_EQ(a.opt.tOutFormat.dwStride, 320u);
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
    ASSERT_EQ(s.setup(pfYUY2, 480, 480, 320, 200), 0);
    s.fillInput(7);
    ASSERT_EQ(Fisheye_OneFrame(s.h), 0);
    TDiff d = compare(s.outputRgb(), a.outputRgb(), 320, 200);
    EXPECT_GT(d.count, 320u * 200u);
    EXPECT_LT(d.mean, 4.0);
}

TEST(D3dvSwitch, OnOffOnKeepsTheCurrentInputFrame) {
    THandle a, s;
    ASSERT_EQ(s.setup(pfRGB32, 400, 400, 200, 150), 0);
    s.fillInput(11);
    ASSERT_EQ(Fisheye_OneFrame(s.h), 0);
    const std::vector<uint8_t> reference = s.outputRgb();

    ASSERT_EQ(a.setup(pfRGB32, 400, 400, 200, 150), 0);
    a.fillInput(11);  // written on the software path
    for (uint32_t on : {1u, 0u, 1u, 0u}) {
        SCOPED_TRACE(testing::Message() << "acceleration " << on);
        ASSERT_EQ(a.accelerate(on), 0) << "no EGL/OpenGL: the accelerated path cannot run";
        EXPECT_EQ(a.opt.tInFormat.dwWidth, 400u);
        EXPECT_TRUE(a.info()->pOps->pfnHasInput(a.info()->pPath));
        ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
        const std::vector<uint8_t> out = a.outputRgb();
        TDiff d = compare(reference, out, 200, 150);
        EXPECT_GT(d.count, 200u * 150u);
        if (on)
            EXPECT_LT(d.mean, 4.0);
        else
            EXPECT_EQ(out, reference);  // software again: the very same picture
    }
}

TEST(D3dvSwitch, AnotherNonZeroValueKeepsThePathAndItsFrames) {
    // 1 then 2 both ask for the accelerated path: the second call only stores the value;
    // the path's surfaces and picture stay (they used to be freed right after the move).
    THandle a;
    ASSERT_EQ(a.setup(pfRGB32, 300, 300, 160, 120), 0);
    a.fillInput(5);
    ASSERT_EQ(a.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
    const std::vector<uint8_t> first = a.outputRgb();
    ASSERT_EQ(a.accelerate(2), 0);
    EXPECT_EQ(a.info()->tView.bAcceleration, 2u);
    EXPECT_TRUE(a.info()->pOps->pfnHasInput(a.info()->pPath));
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
    EXPECT_EQ(a.outputRgb(), first);
}

TEST(D3dvSwitch, WithoutEglTheSwitchFailsAndSoftwareKeepsRendering) {
    THandle a, s;
    ASSERT_EQ(a.setup(pfRGB32, 300, 300, 160, 120), 0);
    ASSERT_EQ(s.setup(pfRGB32, 300, 300, 160, 120), 0);
    a.fillInput(3);
    s.fillInput(3);
    static std::string s_trace;
    s_trace.clear();
    vca_trace_hook_t old = vca_set_trace_hook([](const char* fmt, va_list args) {
        char line[512];
        std::vsnprintf(line, sizeof line, fmt, args);
        s_trace += line;
    });
    setenv("VCA_D3D9_DISABLE", "1", 1);
    a.opt.bAcceleration = 1;
    a.opt.iTilt = 20;  // not applied: a failed switch ends the call
    const int32_t rc = a.set(fofAcceleration | fofTilt);
    unsetenv("VCA_D3D9_DISABLE");
    vca_set_trace_hook(old);
    EXPECT_EQ(rc, int32_t(0x80004005u));
    // The failure is reported in the described form: unit(line) : error : call, result.
    EXPECT_NE(s_trace.find("fisheye_accel_device.cpp("), std::string::npos) << s_trace;
    EXPECT_NE(s_trace.find(") : error : Direct3DCreate9(D3D_SDK_VERSION), return = 0x80004005\r\n"),
              std::string::npos)
        << s_trace;
    EXPECT_EQ(a.opt.bAcceleration, 0u);
    EXPECT_EQ(a.info()->tView.bAcceleration, 0u);
    EXPECT_EQ(a.info()->tView.iTilt, 0);
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
    ASSERT_EQ(Fisheye_OneFrame(s.h), 0);
    EXPECT_EQ(a.outputRgb(), s.outputRgb());
}

TEST(D3dvSwitch, InputLocksUploadOnlyWhenWriting) {
    THandle a;
    ASSERT_EQ(a.setup(pfRGB32, 200, 200, 100, 100), 0);
    ASSERT_EQ(a.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
    a.fillInput(0);
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
    const std::vector<uint8_t> before = a.outputRgb();
    for (uint32_t mode : {uint32_t(fblmReadWrite), uint32_t(fblmReadOnly), uint32_t(fblmDiscard)}) {
        SCOPED_TRACE(mode);
        void* p = nullptr;
        ASSERT_EQ(Fisheye_LockInBufferEx(a.h, &p, mode), 0);
        std::memset(p, 0xFF, size_t(a.info()->tView.tInFormat.dwStride) * 4 * 200);  // white
        ASSERT_EQ(Fisheye_UnlockInBuffer(a.h), 0);
        ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
        const std::vector<uint8_t> after = a.outputRgb();
        if (mode == fblmDiscard)
            EXPECT_EQ(after[(50 * 100 + 50) * 3], 255);
        else
            EXPECT_EQ(after, before);
    }
}

}  // namespace

namespace {

TEST(D3dvInputFormat, SurfacesAreReusedAndRowLengthsFollowTheSurface) {
    THandle a;
    ASSERT_EQ(a.setup(pfRGB32, 300, 200, 120, 90), 0);
    ASSERT_EQ(a.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
    TFisheyeAccelPath& d = *a.accel();
    IDirect3DSurface9* surface = d.pTexSysSurface;
    IDirect3DTexture9* texture = d.pTexture;
    // The same format again: same surface, same texture.
    a.opt.tInFormat = d3dv_test::describe(pfRGB32, 300, 200);
    ASSERT_EQ(a.set(fofInFormat), 0);
    EXPECT_EQ(d.pTexSysSurface, surface);
    EXPECT_EQ(d.pTexture, texture);
    EXPECT_EQ(a.opt.tInFormat.dwStride, 300u);
    EXPECT_NE(a.opt.tInFormat.pBuffer, nullptr);

    // 24-bit RGB with an odd width: the row length handed back is the surface's, so rows
    // written by the caller land where the surface has them.
    a.opt.tInFormat = d3dv_test::describe(pfRGB24, 301, 200);
    a.opt.tInFormat.dwStride = 320;  // a longer row than the surface can offer
    ASSERT_EQ(a.set(fofInFormat), 0);
    EXPECT_NE(d.pTexSysSurface, surface);
    EXPECT_EQ(a.opt.tInFormat.dwStride, 301u);
    D3DSURFACE_DESC sd;
    ASSERT_EQ(d.pTexSysSurface->GetDesc(&sd), D3D_OK);
    EXPECT_EQ(sd.Format, D3DFMT_R8G8B8);
    EXPECT_EQ(sd.Width, 301u);

    // An input format the path cannot hold is refused and leaves everything as it was.
    IDirect3DSurface9* before = d.pTexSysSurface;
    a.opt.tInFormat = d3dv_test::describe(pfYUV420, 300, 200);
    EXPECT_EQ(a.set(fofInFormat), -1);
    EXPECT_EQ(d.pTexSysSurface, before);
    EXPECT_EQ(a.info()->tView.tInFormat.pfPixelFormat, uint32_t(pfRGB24));
}

}  // namespace


namespace {

// The viewer's pattern with acceleration on: a worker renders and reads frames while the
// main thread steers, switches stereo and presents. The device is used from both threads;
// every frame must render (no lost device, no scene left open, no data race).
TEST(D3dvThreads, RenderOnAWorkerWhileTheMainThreadSteers) {
    THandle a;
    ASSERT_EQ(a.setup(pfYUY2, 320, 320, 160, 120), 0);
    ASSERT_EQ(a.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
    a.fillInput();
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; i < 30; ++i) {
            if (Fisheye_OneFrame(a.h) != 0) ++failures;
            void* p = nullptr;
            if (Fisheye_LockOutBuffer(a.h, &p) != 0 || !p) ++failures;
            else Fisheye_UnlockOutBuffer(a.h);
        }
        stop = true;
    });
    TFisheyeOptions o = a.opt;
    for (int i = 0; !stop; ++i) {
        o.iTilt = (i % 40) - 20;
        o.dwFlags = fofTilt;
        if (Fisheye_SetOptions(a.h, &o) != 0) ++failures;
        TFisheyeD3DOptions d{fdofStereo | fdofStereoMethod, 0, 0, uint32_t(i & 1), 0, uint32_t((i >> 1) & 1)};
        if (Fisheye_D3DSetOptions(a.h, &d) != 0) ++failures;
        Fisheye_Present(a.h, 0, nullptr);  // no window: nothing to show, must not disturb
    }
    worker.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
}

}  // namespace
