// The engine through its exports only: handle life, option write-backs, locking, the
// accelerated-path stand-in, frame rendering as a host sees it, and the mended faults.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fisheye.h"
#include "fisheye_test_util.h"

using fisheye_test::describe;
using fisheye_test::THandle;

namespace {

// Runs a test body as on a machine without Direct3D (the d3d9 layer then creates no
// Direct3D object).
struct TNoDirect3D {
    TNoDirect3D() { setenv("VCA_D3D9_DISABLE", "1", 1); }
    ~TNoDirect3D() { unsetenv("VCA_D3D9_DISABLE"); }
};

TEST(FisheyeInitial, VersionHighByteDecides) {
    struct Case {
        uint32_t dwVersion;
        int32_t expected;
    };
    const Case cases[] = {{0x32303132u, 0}, {0x32000000u, 0}, {0x32FFFFFFu, 0},
                          {0x31303132u, -2}, {0x33303132u, -2}, {0x00000032u, -2}};
    for (const Case& c : cases) {
        FISHEYE_HANDLE h = reinterpret_cast<FISHEYE_HANDLE>(0x1234);
        TFisheyeInitOptions init{c.dwVersion};
        EXPECT_EQ(Fisheye_Initial(&h, &init), c.expected) << std::hex << c.dwVersion;
        if (c.expected == 0) {
            EXPECT_NE(h, reinterpret_cast<FISHEYE_HANDLE>(0x1234));
            EXPECT_EQ(Fisheye_Release(&h), 0);
            EXPECT_EQ(h, nullptr);
        } else {
            EXPECT_EQ(h, reinterpret_cast<FISHEYE_HANDLE>(0x1234)) << "handle variable untouched";
        }
    }
}

TEST(FisheyeRelease, NullHandleOrPointerFails) {
    FISHEYE_HANDLE h = nullptr;
    EXPECT_EQ(Fisheye_Release(&h), -1);
    EXPECT_EQ(Fisheye_Release(nullptr), -1);
}

TEST(FisheyeOneFrame, NeedsInputAndOutput) {
    THandle t;
    EXPECT_EQ(Fisheye_OneFrame(t.h), -1);
    t.opt.tInFormat = describe(pfRGB32, 64, 64);
    ASSERT_EQ(t.set(fofInFormat), 0);
    EXPECT_EQ(Fisheye_OneFrame(t.h), -1) << "no output yet";
    t.opt.tOutFormat = describe(pfRGB32, 32, 24);
    ASSERT_EQ(t.set(fofOutFormat), 0);
    EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
}

TEST(FisheyeSetOptions, UnsupportedInputRefusesTheWholeCall) {
    THandle t;
    for (uint32_t pf : {uint32_t(pfYUV420), uint32_t(pfNV12), uint32_t(pfGray8), 2u, 0u}) {
        t.opt.tInFormat = describe(pfRGB32, 64, 64);
        t.opt.tInFormat.pfPixelFormat = pf;
        t.opt.iTilt = 30;
        EXPECT_EQ(t.set(fofInFormat | fofTilt), -1) << pf;
        // The tilt of that call was not applied: a refused tilt writes the kept one back.
        t.opt.iTilt = 90;
        EXPECT_EQ(t.set(fofTilt), 0);
        EXPECT_EQ(t.opt.iTilt, 0) << pf;
    }
}

TEST(FisheyeSetOptions, TiltAndPanRangeWriteBack) {
    struct Case {
        int32_t request;
        int32_t kept;
    };
    const Case cases[] = {{89, 89}, {-89, -89}, {90, -89}, {-90, -89}, {45, 45}, {1000, 45}, {0, 0}};
    THandle t;
    for (uint32_t flag : {uint32_t(fofTilt), uint32_t(fofPan)}) {
        int32_t& field = flag == fofTilt ? t.opt.iTilt : t.opt.iPan;
        for (const Case& c : cases) {
            field = c.request;
            EXPECT_EQ(t.set(flag), 0);
            EXPECT_EQ(field, c.kept) << "request " << c.request;
        }
    }
    t.opt.iRotate = 1000;  // any rotate value is kept
    EXPECT_EQ(t.set(fofRotate), 0);
    EXPECT_EQ(t.opt.iRotate, 1000);
}

TEST(FisheyeSetOptions, FormatWriteBacks) {
    THandle t;
    // A pitch below the width comes back as the width; the output takes the input's pixel
    // format with its derived fields whatever the request said.
    t.opt.tInFormat = describe(pfYUY2, 100, 80, 10);
    t.opt.tOutFormat = describe(pfRGB32, 64, 48, 0);
    ASSERT_EQ(t.set(fofInFormat | fofOutFormat), 0);
    EXPECT_EQ(t.opt.tInFormat.dwStride, 100u);
    const TVImage& o = t.opt.tOutFormat;
    EXPECT_EQ(o.pfPixelFormat, uint32_t(pfYUY2));
    EXPECT_EQ(o.dwStride, 64u) << "pitch 0 becomes the width, no rounding";
    EXPECT_EQ(o.dwBitCount, 16u);
    EXPECT_EQ(o.adwOffset[0], 0u);
    EXPECT_EQ(o.adwOffset[1], 1u);
    EXPECT_EQ(o.adwOffset[2], 3u);
    EXPECT_EQ(o.abyStep[0], 2);
    EXPECT_EQ(o.abyStep[1], 4);

    t.opt.tInFormat = describe(pfUYVY, 100, 80);
    t.opt.tOutFormat = describe(pfRGB32, 63, 48, 70);
    ASSERT_EQ(t.set(fofInFormat | fofOutFormat), 0);
    EXPECT_EQ(t.opt.tOutFormat.pfPixelFormat, uint32_t(pfUYVY));
    EXPECT_EQ(t.opt.tOutFormat.dwStride, 70u) << "a wider pitch is kept";
    EXPECT_EQ(t.opt.tOutFormat.adwOffset[0], 1u);
}

TEST(FisheyeSetOptions, OutputBeforeAnyInputIsRefused) {
    THandle t;
    t.opt.tOutFormat = describe(pfRGB32, 64, 48);
    EXPECT_EQ(t.set(fofOutFormat), -1);
    void* p = reinterpret_cast<void*>(1);
    ASSERT_EQ(Fisheye_LockOutBuffer(t.h, &p), 0);
    EXPECT_EQ(p, nullptr) << "no output buffer was made";
    Fisheye_UnlockOutBuffer(t.h);
    // Once the input is described the same request succeeds.
    t.opt.tInFormat = describe(pfRGB24, 64, 64);
    EXPECT_EQ(t.set(fofInFormat | fofOutFormat), 0);
    EXPECT_EQ(t.opt.tOutFormat.pfPixelFormat, uint32_t(pfRGB24));
}

TEST(FisheyeSetOptions, AccelerationUnavailableWritesZeroBack) {
    TNoDirect3D noD3D;
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 64, 64, 32, 24), 0);
    t.opt.bAcceleration = 1;
    t.opt.iTilt = 20;
    EXPECT_NE(t.set(fofAcceleration | fofTilt), 0);
    EXPECT_EQ(t.opt.bAcceleration, 0u);
    // No other group of that call was applied, and the software path still renders.
    t.opt.iTilt = 90;
    EXPECT_EQ(t.set(fofTilt), 0);
    EXPECT_EQ(t.opt.iTilt, 0);
    EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
    t.opt.bAcceleration = 0;
    EXPECT_EQ(t.set(fofAcceleration), 0) << "switching to the path in use is a no-op";
}

TEST(FisheyeD3D, ExportsBehaveAsWithoutDirect3D) {
    TNoDirect3D noD3D;
    THandle t;
    TFisheyeD3DCaps caps{7, 8, 9};
    EXPECT_EQ(Fisheye_D3DGetCaps(t.h, &caps), 0);
    EXPECT_EQ(caps.bDynamicTextures, 0u);
    TFisheyeD3DOptions o{fdofAdapter | fdofStereo | fdofStereoSeparation | fdofStereoMethod, 0, 0, 1, 30, 1};
    EXPECT_EQ(Fisheye_D3DSetOptions(t.h, &o), 0);
    EXPECT_EQ(Fisheye_D3DGetCaps(nullptr, &caps), -1);
}

TEST(FisheyeLocks, LockGivesTheBuffersAndUnlockNeedsTheOwner) {
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 64, 64, 32, 24), 0);
    void* in = nullptr;
    void* in2 = nullptr;
    void* out = nullptr;
    ASSERT_EQ(Fisheye_LockInBuffer(t.h, &in), 0);
    ASSERT_EQ(Fisheye_LockInBufferEx(t.h, &in2, fblmReadOnly), 0) << "re-entrant for the owner";
    EXPECT_NE(in, nullptr);
    EXPECT_EQ(in, in2);
    int32_t other = 0;
    std::thread([&] { other = Fisheye_UnlockInBuffer(t.h); }).join();
    EXPECT_EQ(other, -1) << "a thread that does not hold the lock cannot release it";
    EXPECT_EQ(Fisheye_UnlockInBuffer(t.h), 0);
    EXPECT_EQ(Fisheye_UnlockInBuffer(t.h), 0);
    EXPECT_EQ(Fisheye_UnlockInBuffer(t.h), -1) << "not held any more";
    ASSERT_EQ(Fisheye_LockOutBufferEx(t.h, &out, fblmReadOnly), 0);
    EXPECT_NE(out, nullptr);
    EXPECT_NE(out, in);
    EXPECT_EQ(Fisheye_UnlockOutBuffer(t.h), 0);
}

// A buffer size that does not fit in 32 bits is refused and nothing is allocated.
TEST(FisheyeFaults, OversizedBufferIsRefused) {
    struct Case {
        uint32_t pf, w, h;
    };
    const Case cases[] = {{pfRGB32, 65536, 16384}, {pfRGB24, 40000, 40000}, {pfYUY2, 70000, 70000},
                          {pfRGB32, 0xFFFFFFFFu, 2}};
    for (const Case& c : cases) {
        THandle t;
        t.opt.tInFormat = describe(c.pf, c.w, c.h);
        EXPECT_EQ(t.set(fofInFormat), -1) << c.w << "x" << c.h;
        void* p = reinterpret_cast<void*>(1);
        ASSERT_EQ(Fisheye_LockInBuffer(t.h, &p), 0);
        EXPECT_EQ(p, nullptr);
        Fisheye_UnlockInBuffer(t.h);
        // Same for the output, on a valid input.
        t.opt.tInFormat = describe(c.pf, 64, 64);
        ASSERT_EQ(t.set(fofInFormat), 0);
        t.opt.tOutFormat = describe(c.pf, c.w, c.h);
        EXPECT_EQ(t.set(fofOutFormat), -1);
        ASSERT_EQ(Fisheye_LockOutBuffer(t.h, &p), 0);
        EXPECT_EQ(p, nullptr);
        Fisheye_UnlockOutBuffer(t.h);
    }
}

// A caller's pBuffer in the request is never taken over (nor later freed) by the engine.
TEST(FisheyeFaults, CallersBufferIsNotTaken) {
    static uint8_t hostIn[64 * 64 * 4];
    static uint8_t hostOut[32 * 24 * 4];
    THandle t;
    t.opt.tInFormat = describe(pfRGB32, 64, 64);
    t.opt.tInFormat.pBuffer = hostIn;
    t.opt.tOutFormat = describe(pfRGB32, 32, 24);
    t.opt.tOutFormat.pBuffer = hostOut;
    ASSERT_EQ(t.set(fofInFormat | fofOutFormat), 0);
    EXPECT_EQ(t.opt.tInFormat.pBuffer, hostIn) << "the caller's pointer stays the caller's";
    EXPECT_EQ(t.opt.tOutFormat.pBuffer, hostOut);
    void* in = nullptr;
    void* out = nullptr;
    ASSERT_EQ(Fisheye_LockInBuffer(t.h, &in), 0);
    Fisheye_UnlockInBuffer(t.h);
    ASSERT_EQ(Fisheye_LockOutBuffer(t.h, &out), 0);
    Fisheye_UnlockOutBuffer(t.h);
    EXPECT_NE(in, static_cast<void*>(hostIn));
    EXPECT_NE(out, static_cast<void*>(hostOut));
    EXPECT_NE(in, nullptr);
    // Growing the input reallocates the engine's buffer, never the host's (which is static
    // memory: freeing or reallocating it would abort).
    t.opt.tInFormat = describe(pfRGB32, 200, 200);
    t.opt.tInFormat.pBuffer = hostIn;
    ASSERT_EQ(t.set(fofInFormat), 0);
    t.opt.tInFormat.pBuffer = nullptr;  // and a null pointer does not drop the engine's buffer
    ASSERT_EQ(t.set(fofInFormat), 0);
    ASSERT_EQ(Fisheye_LockInBuffer(t.h, &in), 0);
    EXPECT_NE(in, nullptr);
    Fisheye_UnlockInBuffer(t.h);
    EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
}

// fofRadius alone with a zero output description scales for the engine's own output.
TEST(FisheyeFaults, ScaleUsesTheEnginesOutputHeight) {
    for (uint32_t flags : {uint32_t(fofRadius), uint32_t(fofZoom), uint32_t(fofRadius | fofZoom)}) {
        THandle a, b;
        ASSERT_EQ(a.setup(pfRGB32, 256, 256, 96, 64), 0);
        ASSERT_EQ(b.setup(pfRGB32, 256, 256, 96, 64), 0);
        a.opt.dwRadius = b.opt.dwRadius = 110;
        a.opt.dwZoom = b.opt.dwZoom = 140;
        a.opt.tOutFormat = TVImage{};          // a host that never set it in this record
        b.opt.tOutFormat.dwHeight = 64;        // the height the engine holds
        ASSERT_EQ(a.set(flags), 0);
        ASSERT_EQ(b.set(flags | fofOutFormat), 0);
        a.fillInput();
        b.fillInput();
        ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
        ASSERT_EQ(Fisheye_OneFrame(b.h), 0);
        EXPECT_EQ(a.output(), b.output()) << "flags " << flags;
    }
    // A stale, different height in the record does not change the view either.
    THandle a, b;
    ASSERT_EQ(a.setup(pfRGB32, 256, 256, 96, 64), 0);
    ASSERT_EQ(b.setup(pfRGB32, 256, 256, 96, 64), 0);
    a.opt.tOutFormat.dwHeight = 480;
    a.opt.dwRadius = b.opt.dwRadius = 90;
    ASSERT_EQ(a.set(fofRadius), 0);
    ASSERT_EQ(b.set(fofRadius), 0);
    a.fillInput();
    b.fillInput();
    Fisheye_OneFrame(a.h);
    Fisheye_OneFrame(b.h);
    EXPECT_EQ(a.output(), b.output());
}

// Output for the same view and input is the same whatever the history of the handle: a new
// input size (fofInFormat alone) never leaves a table built for the old one in use.
TEST(FisheyeRendering, InputSizeChangeRebuildsTheTable) {
    for (uint32_t pf : {uint32_t(pfRGB32), uint32_t(pfYUY2)}) {
        THandle a;
        ASSERT_EQ(a.setup(pf, 320, 320, 80, 60), 0);
        a.opt.dwInterpolation = fimBilinear;
        ASSERT_EQ(a.set(fofInterpolation), 0);
        a.fillInput();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
        a.opt.tInFormat = describe(pf, 120, 100);
        ASSERT_EQ(a.set(fofInFormat), 0);
        a.fillInput();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Fisheye_OneFrame(a.h), 0);

        THandle b;
        b.opt = a.opt;
        b.opt.tInFormat.pBuffer = b.opt.tOutFormat.pBuffer = nullptr;
        ASSERT_EQ(b.set(fofInFormat | fofOutFormat | fofCenter | fofRadius | fofZoom | fofInterpolation), 0);
        b.fillInput();
        ASSERT_EQ(Fisheye_OneFrame(b.h), 0);
        EXPECT_EQ(a.output(), b.output()) << pf;
    }
}

// Upside-down output is the normal output turned by 180 degrees, 4:2:2 chroma pairs
// included (each pair keeps the chroma it has in the normal picture).
TEST(FisheyeRendering, UpsideDownIsTheNormalPictureTurned) {
    for (uint32_t pf : {uint32_t(pfRGB32), uint32_t(pfRGB24), uint32_t(pfYUY2), uint32_t(pfUYVY)}) {
        for (uint32_t interp : {uint32_t(fimNearest), uint32_t(fimBilinear)}) {
            THandle t;
            ASSERT_EQ(t.setup(pf, 200, 200, 48, 30), 0);
            t.opt.dwInterpolation = interp;
            t.opt.iTilt = 25;
            t.opt.iRotate = 30;
            ASSERT_EQ(t.set(fofInterpolation | fofTilt | fofRotate), 0);
            t.fillInput();
            for (int frame = 0; frame < 3; ++frame) {  // filling and table-driven frames
                t.opt.bUpsideDown = 0;
                ASSERT_EQ(t.set(fofUpsideDown), 0);
                ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
                const std::vector<uint8_t> normal = t.output();
                t.opt.bUpsideDown = 1;
                ASSERT_EQ(t.set(fofUpsideDown), 0);
                ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
                const std::vector<uint8_t> turned = t.output();
                const uint32_t W = 48, H = 30;
                const uint32_t bpp = fisheye_test::bytesPerPixel(pf);
                if (pf == pfYUY2 || pf == pfUYVY) {
                    // Compare pair by pair: pair k of row y holds pair W/2-1-k of row H-1-y
                    // with its two luma bytes swapped.
                    const int yo = pf == pfYUY2 ? 0 : 1, uo = pf == pfYUY2 ? 1 : 0;
                    for (uint32_t y = 0; y < H; ++y)
                        for (uint32_t k = 0; k < W / 2; ++k) {
                            const uint8_t* n = &normal[(size_t(y) * W + 2 * k) * 2];
                            const uint8_t* u = &turned[(size_t(H - 1 - y) * W + (W - 2 - 2 * k)) * 2];
                            ASSERT_EQ(n[yo], u[yo + 2]) << pf << " y" << y << " k" << k;
                            ASSERT_EQ(n[yo + 2], u[yo]);
                            ASSERT_EQ(n[uo], u[uo]) << "U of the pair, pf " << pf << " y" << y << " k" << k;
                            ASSERT_EQ(n[uo + 2], u[uo + 2]) << "V of the pair";
                        }
                } else {
                    for (uint32_t y = 0; y < H; ++y)
                        for (uint32_t x = 0; x < W; ++x)
                            for (uint32_t c = 0; c < 3; ++c)
                                ASSERT_EQ(normal[(size_t(y) * W + x) * bpp + c],
                                          turned[(size_t(H - 1 - y) * W + (W - 1 - x)) * bpp + c])
                                    << pf << " " << x << "," << y;
                }
            }
        }
    }
}

// An input change alone (no new output, or one the engine refuses) leaves the output in
// its old layout. A frame into an output of the other pixel family is refused; within a
// family every byte lands where the output's own layout puts it.
TEST(FisheyeFaults, InputChangeAloneNeverWritesOutsideTheOutput) {
    struct Case {
        uint32_t pfFrom, pfTo;
        bool bRefusedOutput;  // also ask for an output the engine refuses
        int32_t expected;
    };
    const Case cases[] = {
        {pfRGB32, pfUYVY, false, -1}, {pfRGB24, pfYUY2, false, -1}, {pfRGB32, pfYUY2, true, -1},
        {pfYUY2, pfRGB32, false, -1}, {pfUYVY, pfRGB24, true, -1},  {pfRGB32, pfRGB24, false, 0},
        {pfYUY2, pfUYVY, false, 0},   {pfUYVY, pfYUY2, true, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t interp : {uint32_t(fimNearest), uint32_t(fimBilinear)}) {
            THandle t;
            ASSERT_EQ(t.setup(c.pfFrom, 96, 96, 40, 30), 0);
            t.opt.dwInterpolation = interp;
            ASSERT_EQ(t.set(fofInterpolation), 0);
            t.opt.tInFormat = describe(c.pfTo, 96, 96);
            uint32_t flags = fofInFormat;
            if (c.bRefusedOutput) {
                t.opt.tOutFormat = describe(c.pfTo, 0xFFFFFFFFu, 2);
                flags |= fofOutFormat;
            }
            EXPECT_EQ(t.set(flags), c.bRefusedOutput ? -1 : 0);
            t.opt.tInFormat = describe(c.pfTo, 96, 96);
            t.in = t.opt.tInFormat;
            t.fillInput();
            for (int frame = 0; frame < 3; ++frame)  // filling and table-driven frames
                EXPECT_EQ(Fisheye_OneFrame(t.h), c.expected)
                    << c.pfFrom << "->" << c.pfTo << " interp " << interp << " frame " << frame;
            // Describing the output again renders into the new layout.
            t.opt.tOutFormat = describe(c.pfTo, 40, 30);
            ASSERT_EQ(t.set(fofOutFormat), 0);
            EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
        }
    }

    // UYVY input into the YUY2 output left from before: the same bytes as a YUY2 handle
    // given the same picture in YUY2 order.
    for (uint32_t interp : {uint32_t(fimNearest), uint32_t(fimBilinear)}) {
        THandle a, b;
        ASSERT_EQ(a.setup(pfYUY2, 96, 96, 40, 30), 0);
        ASSERT_EQ(b.setup(pfYUY2, 96, 96, 40, 30), 0);
        a.opt.dwInterpolation = b.opt.dwInterpolation = interp;
        a.opt.tInFormat = describe(pfUYVY, 96, 96);
        ASSERT_EQ(a.set(fofInFormat | fofInterpolation), 0);
        ASSERT_EQ(b.set(fofInterpolation), 0);
        void* pa = nullptr;
        void* pb = nullptr;
        ASSERT_EQ(Fisheye_LockInBuffer(a.h, &pa), 0);
        ASSERT_EQ(Fisheye_LockInBuffer(b.h, &pb), 0);
        auto* ua = static_cast<uint8_t*>(pa);
        auto* yb = static_cast<uint8_t*>(pb);
        for (size_t i = 0; i < size_t(96) * 96 * 2; ++i) {
            ua[i] = fisheye_test::patternByte(uint32_t(i % 192), uint32_t(i / 192), 0);
            yb[i ^ 1] = ua[i];  // U Y0 V Y1 -> Y0 U Y1 V
        }
        Fisheye_UnlockInBuffer(a.h);
        Fisheye_UnlockInBuffer(b.h);
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_EQ(Fisheye_OneFrame(a.h), 0);
            ASSERT_EQ(Fisheye_OneFrame(b.h), 0);
            EXPECT_EQ(a.output(), b.output()) << "interp " << interp << " frame " << frame;
        }
    }
}

TEST(FisheyeRendering, BicubicRendersLikeBilinear) {
    THandle a, b;
    ASSERT_EQ(a.setup(pfRGB32, 200, 200, 64, 48), 0);
    ASSERT_EQ(b.setup(pfRGB32, 200, 200, 64, 48), 0);
    a.opt.dwInterpolation = fimBilinear;
    b.opt.dwInterpolation = fimBicubic;
    ASSERT_EQ(a.set(fofInterpolation), 0);
    ASSERT_EQ(b.set(fofInterpolation), 0);
    a.fillInput();
    b.fillInput();
    Fisheye_OneFrame(a.h);
    Fisheye_OneFrame(b.h);
    // Same pixels except where bicubic's narrower limits put a pixel outside.
    const auto oa = a.output(), ob = b.output();
    size_t differ = 0;
    for (size_t i = 0; i < oa.size(); i += 4)
        if (std::memcmp(&oa[i], &ob[i], 3) != 0) {
            ++differ;
            EXPECT_EQ(ob[i] | ob[i + 1] | ob[i + 2], 0) << "only outside pixels may differ";
        }
    EXPECT_LT(differ, oa.size() / 4 / 10);
}

TEST(FisheyeRendering, OutsidePixelsAreFilled) {
    // A disc larger than the picture: the border of a wide view falls off the picture.
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 100, 100, 40, 30), 0);
    t.opt.dwZoom = 20;
    t.opt.dwRadius = 150;
    ASSERT_EQ(t.set(fofZoom | fofRadius), 0);
    void* p = nullptr;
    ASSERT_EQ(Fisheye_LockOutBuffer(t.h, &p), 0);
    std::memset(p, 0x5A, 40 * 30 * 4);
    Fisheye_UnlockOutBuffer(t.h);
    t.fillInput();
    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    const auto o = t.output();
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[1], 0);
    EXPECT_EQ(o[2], 0);
    EXPECT_EQ(o[3], 0x5A) << "the fourth byte is not written";

    THandle y;
    ASSERT_EQ(y.setup(pfYUY2, 100, 100, 40, 30), 0);
    y.opt.dwZoom = 20;
    y.opt.dwRadius = 150;
    ASSERT_EQ(y.set(fofZoom | fofRadius), 0);
    y.fillInput();
    ASSERT_EQ(Fisheye_OneFrame(y.h), 0);
    const auto u = y.output();
    EXPECT_EQ(u[0], 0);
    EXPECT_EQ(u[1], 128);
    EXPECT_EQ(u[2], 0);
    EXPECT_EQ(u[3], 128);
}

TEST(FisheyeLimitView, StepsBackTowardTheRenderedView) {
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 400, 400, 64, 48), 0);
    t.opt.bLimitView = 1;
    t.opt.dwZoom = 200;
    ASSERT_EQ(t.set(fofZoom), 0);
    t.fillInput();
    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    // Pan 70 shows space beyond the rim; it is walked back one degree at a time.
    t.opt.iPan = 70;
    ASSERT_EQ(t.set(fofPan), 0);
    EXPECT_LT(t.opt.iPan, 70);
    EXPECT_GT(t.opt.iPan, 38);
    // Without the limit the same request is kept as it is.
    t.opt.bLimitView = 0;
    t.opt.iPan = 70;
    ASSERT_EQ(t.set(fofPan), 0);
    EXPECT_EQ(t.opt.iPan, 70);
}

TEST(FisheyeLimitView, RefusedViewRestoresTheLastRenderedOne) {
    // A disc twice the picture's size: no view reaches inside the picture at its border,
    // so every request fails and the last rendered view comes back.
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 100, 100, 64, 48), 0);
    t.opt.dwRadius = 200;
    t.opt.iTilt = 5;
    ASSERT_EQ(t.set(fofRadius | fofTilt), 0);
    t.fillInput();
    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    const std::vector<uint8_t> before = t.output();
    t.opt.bLimitView = 1;
    t.opt.iPan = 10;
    t.opt.dwZoom = 150;
    t.opt.iTilt = 80;
    EXPECT_EQ(t.set(fofPan | fofZoom | fofTilt), -1);
    EXPECT_EQ(t.opt.iPan, 0) << "the previous view comes back in the record";
    EXPECT_EQ(t.opt.iTilt, 5);
    EXPECT_EQ(t.opt.dwZoom, 100u);
    EXPECT_EQ(t.opt.dwRadius, 200u);
    ASSERT_EQ(Fisheye_OneFrame(t.h), 0);
    EXPECT_EQ(t.output(), before);
}

TEST(FisheyeLibrary, AllExportsFoundByName) {
    void* lib = dlopen(FISHEYE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {"Fisheye_Initial",        "Fisheye_Release",        "Fisheye_SetOptions",
                           "Fisheye_OneFrame",       "Fisheye_LockInBuffer",   "Fisheye_UnlockInBuffer",
                           "Fisheye_LockOutBuffer",  "Fisheye_UnlockOutBuffer", "Fisheye_LockInBufferEx",
                           "Fisheye_LockOutBufferEx", "Fisheye_Present",       "Fisheye_D3DGetCaps",
                           "Fisheye_D3DSetOptions"};
    for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
    EXPECT_EQ(dlsym(lib, "Fisheye_SoftRender"), nullptr) << "internals stay hidden";
    dlclose(lib);
}

}  // namespace

namespace {

// Switching paths keeps the current input frame and re-creates the output on the new path;
// switching back returns to the software path with the frame still there.
TEST(FisheyePathSwitch, InputFrameSurvivesBothWays) {
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 128, 96, 64, 48), 0);
    t.fillInput();
    auto inputIsPattern = [&] {
        void* p = nullptr;
        if (Fisheye_LockInBufferEx(t.h, &p, fblmReadOnly) != 0 || !p) return false;
        bool same = true;
        for (uint32_t y = 0; y < 96 && same; ++y)
            for (uint32_t x = 0; x < 128 * 4; ++x) {
                // The fourth byte of a 32-bit pixel carries nothing.
                if (x % 4 == 3) continue;
                if (static_cast<uint8_t*>(p)[size_t(y) * t.in.dwStride * 4 + x] != fisheye_test::patternByte(x, y, 0)) {
                    same = false;
                    break;
                }
            }
        Fisheye_UnlockInBuffer(t.h);
        return same;
    };
    t.opt.bAcceleration = 1;
    const int32_t rc = t.set(fofAcceleration);
    ASSERT_EQ(rc, 0) << "the accelerated path is expected on this machine (EGL); code " << rc;
    EXPECT_EQ(t.opt.bAcceleration, 1u);
    t.in = t.opt.tInFormat;  // the new path may choose its own pitch
    EXPECT_TRUE(inputIsPattern());
    EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
    t.opt.bAcceleration = 0;
    ASSERT_EQ(t.set(fofAcceleration), 0);
    t.in = t.opt.tInFormat;
    EXPECT_EQ(t.in.dwStride, 128u);
    EXPECT_TRUE(inputIsPattern());
    EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
    EXPECT_EQ(t.output().size(), size_t(64) * 48 * 4);
}

}  // namespace
