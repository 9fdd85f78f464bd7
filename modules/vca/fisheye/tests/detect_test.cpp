// Circle detection on synthetic frames: known discs in every input format, the threshold
// rule and the mean brightness (64-bit sum), the border rules, outliers, the fallbacks and
// the guards (no buffer, zero size, failed lock).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "fisheye.h"
#include "fisheye_detect.h"
#include "fisheye_info.h"
#include "vimage.h"

namespace {

// A zero-filled handle record with an input frame, detection scratch, the input lock and
// a path whose input lock hands out the frame (read-only locks expected).
struct DetectRecord {
    std::unique_ptr<TFisheyeInfo> handle{new TFisheyeInfo()};
    TFisheyeView* info = &handle->tView;
    std::vector<uint8_t> frame;
    std::vector<uint8_t> scratch;
    void* pFrame = nullptr;  // what the lock hands out
    static inline bool failLock = false;
    static inline int unlocks = 0;

    static int32_t lockIn(void* p, const TFisheyeView*, void** pp, uint32_t mode) {
        EXPECT_EQ(static_cast<uint32_t>(fblmReadOnly), mode);
        if (failLock) return -1;
        *pp = static_cast<DetectRecord*>(p)->pFrame;
        return 0;
    }
    static int32_t unlockIn(void*) {
        ++unlocks;
        return 0;
    }
    static inline const TFisheyePathOps s_tOps = [] {
        TFisheyePathOps o{};
        o.pfnLockIn = lockIn;
        o.pfnUnlockIn = unlockIn;
        return o;
    }();

    DetectRecord(uint32_t w, uint32_t h, uint32_t format, uint8_t background = 0) {
        TFisheyeView& L = *info;
        EXPECT_EQ(0, VImage_Initial(w, h, w, format, &L.tInFormat));
        uint32_t size = 0;
        VImage_BufferSize(&L.tInFormat, &size);
        frame.assign(size, 0);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) set(x, y, background);
        pFrame = frame.data();
        handle->dwDetectEntries = std::max(w, h);
        scratch.assign(static_cast<size_t>(handle->dwDetectEntries) * 16, 0);
        handle->pDetectBuffer = scratch.data();
        handle->csInBuffer = CreateCriticalSection();
        handle->pOps = &s_tOps;
        handle->pPath = this;
        L.iCenterX = 50;
        L.iCenterY = 50;
        L.dwRadius = 100;
        failLock = false;
        unlocks = 0;
    }
    ~DetectRecord() { DeleteCriticalSection(handle->csInBuffer); }

    // Sets the examined bytes of a pixel (B, G, R or the Y byte) to v.
    void set(uint32_t x, uint32_t y, uint8_t v, uint8_t g = 0xFF, uint8_t r = 0xFF) {
        const TVImage& in = info->tInFormat;
        uint8_t* p = frame.data() + in.adwOffset[0] + (static_cast<size_t>(y) * in.dwStride + x) * in.abyStep[0];
        p[0] = v;
        if (in.pfPixelFormat == pfRGB24 || in.pfPixelFormat == pfRGB32) {
            p[1] = g == 0xFF ? v : g;
            p[2] = r == 0xFF ? v : r;
        }
    }
    void disc(double cx, double cy, double radius, uint8_t v) {
        const TVImage& in = info->tInFormat;
        for (uint32_t y = 0; y < in.dwHeight; ++y)
            for (uint32_t x = 0; x < in.dwWidth; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) set(x, y, v);
    }
    int32_t detect() { return Fisheye_DetectCircle(handle.get()); }
};

struct DiscCase {
    const char* name;
    uint32_t format, w, h;
    double cx, cy, radius;
};

class DetectDisc : public ::testing::TestWithParam<DiscCase> {};

TEST_P(DetectDisc, FindsCentreAndRadius) {
    const DiscCase& c = GetParam();
    DetectRecord r(c.w, c.h, c.format);
    r.disc(c.cx, c.cy, c.radius, 255);
    r.info->dwThreshold = 128;
    ASSERT_EQ(0, r.detect());
    const TFisheyeView& L = *r.info;
    EXPECT_NEAR(c.cx, L.iCenterX, 1.0);
    EXPECT_NEAR(c.cy, L.iCenterY, 1.0);
    EXPECT_NEAR(c.radius, L.dwRadius, 1.0);
    EXPECT_FLOAT_EQ(static_cast<float>(L.dwRadius * 0.6366197723675814), L.fFocal);
    EXPECT_EQ(1, DetectRecord::unlocks);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DetectDisc,
    ::testing::Values(DiscCase{"RGB32", pfRGB32, 640, 480, 320, 240, 200},
                      DiscCase{"RGB24", pfRGB24, 640, 480, 320, 240, 200},
                      DiscCase{"YUY2", pfYUY2, 640, 480, 320, 240, 200},
                      DiscCase{"UYVY", pfUYVY, 640, 480, 320, 240, 200},
                      DiscCase{"OffCentre", pfRGB32, 400, 300, 170, 160, 90},
                      // Touches the top and bottom: the columns near the disc's ends still
                      // give the vertical centre.
                      DiscCase{"TouchesTopAndBottom", pfRGB32, 640, 480, 320, 240, 260}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(DetectFallbacks, BlackFrameGivesTheMiddleAndHalfTheSmallerSide) {
    DetectRecord r(101, 75, pfRGB32);
    r.info->dwThreshold = 10;
    ASSERT_EQ(0, r.detect());
    EXPECT_EQ(50, r.info->iCenterX);
    EXPECT_EQ(37, r.info->iCenterY);
    EXPECT_EQ(37u, r.info->dwRadius);
}

TEST(DetectThreshold, PixelsMustExceedThresholdTimesComponents) {
    // A disc of (B 0, G 0, R 130): the sum 130 beats 3 x 43 = 129 but not 3 x 44 = 132.
    for (uint32_t threshold : {43u, 44u}) {
        DetectRecord r(200, 160, pfRGB24);
        const TVImage& in = r.info->tInFormat;
        for (uint32_t y = 0; y < in.dwHeight; ++y)
            for (uint32_t x = 0; x < in.dwWidth; ++x)
                if ((x - 90.0) * (x - 90.0) + (y - 70.0) * (y - 70.0) <= 50.0 * 50.0) r.set(x, y, 0, 0, 130);
        r.info->dwThreshold = threshold;
        ASSERT_EQ(0, r.detect());
        if (threshold == 43) {
            EXPECT_NEAR(90, r.info->iCenterX, 1);
            EXPECT_NEAR(70, r.info->iCenterY, 1);
            EXPECT_NEAR(50, r.info->dwRadius, 1);
        } else {
            EXPECT_EQ(100, r.info->iCenterX);  // nothing bright: fallbacks
            EXPECT_EQ(80, r.info->iCenterY);
            EXPECT_EQ(80u, r.info->dwRadius);
        }
    }
}

TEST(DetectThreshold, ZeroUsesTheMeanBrightness) {
    // Background 40 and a disc of 41: the mean floors to 40, so only the disc is bright.
    for (uint32_t format : {pfYUY2, pfRGB32}) {
        DetectRecord r(320, 240, format, 40);
        r.disc(150, 130, 80, 41);
        r.info->dwThreshold = 0;
        ASSERT_EQ(0, r.detect());
        EXPECT_NEAR(150, r.info->iCenterX, 1) << format;
        EXPECT_NEAR(130, r.info->iCenterY, 1) << format;
        EXPECT_NEAR(80, r.info->dwRadius, 1) << format;
        EXPECT_EQ(0u, r.info->dwThreshold);  // the stored threshold stays 0
    }
}

TEST(DetectThreshold, MeanOfALargeBrightFrameDoesNotWrap) {
    // 3000 x 3000 RGB24: the byte sum is about 6e9, beyond 32 bits. Background 200 and a
    // disc of 250 covering half the frame give a mean near 225: only the disc is bright.
    // A wrapped 32-bit sum would give a mean near 50, everything bright, and the fallbacks.
    DetectRecord r(3000, 3000, pfRGB24, 200);
    r.disc(1500, 1450, 1200, 250);
    r.info->dwThreshold = 0;
    ASSERT_EQ(0, r.detect());
    EXPECT_NEAR(1500, r.info->iCenterX, 1);
    EXPECT_NEAR(1450, r.info->iCenterY, 1);
    EXPECT_NEAR(1200, r.info->dwRadius, 1);
}

TEST(DetectEdges, BrightPixelInTheFirstRowIsNoTopEdge) {
    // A bar from row 0 down to row 100 in columns 10..20: those columns have no top edge,
    // so no column gives a vertical midpoint and cy falls back to H / 2.
    DetectRecord r(200, 160, pfRGB32);
    for (uint32_t y = 0; y <= 100; ++y)
        for (uint32_t x = 10; x <= 20; ++x) r.set(x, y, 255);
    r.info->dwThreshold = 128;
    ASSERT_EQ(0, r.detect());
    EXPECT_EQ(80, r.info->iCenterY);
    EXPECT_EQ(15, r.info->iCenterX);  // rows 0..100 have left 10, right 20
}

TEST(DetectEdges, StrayPixelsDoNotMoveTheResult) {
    DetectRecord clean(480, 360, pfRGB32);
    clean.disc(250, 180, 120, 255);
    clean.info->dwThreshold = 100;
    ASSERT_EQ(0, clean.detect());

    DetectRecord noisy(480, 360, pfRGB32);
    noisy.disc(250, 180, 120, 255);
    noisy.info->dwThreshold = 100;
    std::srand(7);
    for (int i = 0; i < 12; ++i) noisy.set(1 + std::rand() % 470, 1 + std::rand() % 350, 255);
    ASSERT_EQ(0, noisy.detect());
    EXPECT_NEAR(clean.info->iCenterX, noisy.info->iCenterX, 1);
    EXPECT_NEAR(clean.info->iCenterY, noisy.info->iCenterY, 1);
    EXPECT_NEAR(clean.info->dwRadius, noisy.info->dwRadius, 1);
}

// Guards: each leaves centre and radius as they were and returns -1.
TEST(DetectGuards, NothingToScanLeavesTheCircle) {
    struct Case {
        const char* name;
        void (*spoil)(DetectRecord&);
    };
    const Case cases[] = {
        {"NoBuffer", [](DetectRecord& r) { r.pFrame = nullptr; }},
        {"ZeroWidth", [](DetectRecord& r) { r.info->tInFormat.dwWidth = 0; }},
        {"ZeroHeight", [](DetectRecord& r) { r.info->tInFormat.dwHeight = 0; }},
        {"NoScratch", [](DetectRecord& r) { r.handle->pDetectBuffer = nullptr; }},
        {"ScratchTooSmall", [](DetectRecord& r) { r.handle->dwDetectEntries = 10; }},
        {"LockFails", [](DetectRecord&) { DetectRecord::failLock = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetectRecord r(64, 48, pfRGB32);
        r.disc(30, 20, 10, 255);
        r.info->dwThreshold = 100;
        c.spoil(r);
        EXPECT_EQ(-1, r.detect());
        EXPECT_EQ(50, r.info->iCenterX);
        EXPECT_EQ(50, r.info->iCenterY);
        EXPECT_EQ(100u, r.info->dwRadius);
        // The input lock is free again for another thread.
        bool free = false;
        std::thread([&] {
            free = r.handle->csInBuffer->mutex.try_lock();
            if (free) r.handle->csInBuffer->mutex.unlock();
        }).join();
        EXPECT_TRUE(free);
        DetectRecord::failLock = false;
    }
    EXPECT_EQ(-1, Fisheye_DetectCircle(nullptr));
}

}  // namespace

namespace {

// The same detection as a host reaches it: Fisheye_SetOptions with fofAutoCalibrate
// (and the threshold in the same call) on a frame written through the input lock.
TEST(DetectThroughTheEngine, AutoCalibrateWritesTheCircleBack) {
    setenv("VCA_D3D9_DISABLE", "1", 1);
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    ASSERT_EQ(0, Fisheye_Initial(&h, &init));
    TFisheyeOptions opt{};
    ASSERT_EQ(0, VImage_Initial(640, 480, 640, pfYUY2, &opt.tInFormat));
    ASSERT_EQ(0, VImage_Initial(320, 240, 320, pfYUY2, &opt.tOutFormat));
    opt.dwFlags = fofInFormat | fofOutFormat;
    ASSERT_EQ(0, Fisheye_SetOptions(h, &opt));

    void* p = nullptr;
    ASSERT_EQ(0, Fisheye_LockInBuffer(h, &p));
    auto* frame = static_cast<uint8_t*>(p);
    for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 640; ++x) {
            const bool inside = (x - 300.0) * (x - 300.0) + (y - 250.0) * (y - 250.0) <= 190.0 * 190.0;
            frame[(y * 640 + x) * 2] = inside ? 220 : 10;  // Y
            frame[(y * 640 + x) * 2 + 1] = 128;             // U or V
        }
    ASSERT_EQ(0, Fisheye_UnlockInBuffer(h));

    // Alone, and with the centre and radius bits of the same call: the circle found wins
    // over the record's old centre and radius either way.
    for (uint32_t extra : {0u, uint32_t(fofCenter | fofRadius)}) {
        SCOPED_TRACE(extra);
        opt.dwFlags = fofAutoCalibrate | fofThreshold | extra;
        opt.dwThreshold = 100;
        opt.iCenterX = opt.iCenterY = 50;
        opt.dwRadius = 100;
        ASSERT_EQ(0, Fisheye_SetOptions(h, &opt));
        EXPECT_NEAR(300, opt.iCenterX, 1);
        EXPECT_NEAR(250, opt.iCenterY, 1);
        EXPECT_NEAR(190, opt.dwRadius, 1);
    }
    EXPECT_EQ(0, Fisheye_Release(&h));
}

}  // namespace
