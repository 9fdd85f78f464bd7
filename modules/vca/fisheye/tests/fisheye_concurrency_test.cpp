// Concurrent use of one handle from three threads, as the viewer does: options changed on
// one thread, frames rendered on another, the output read on a third (and the input
// written between frames). Meant to stay quiet under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fisheye.h"
#include "fisheye_test_util.h"

using fisheye_test::THandle;

namespace {

TEST(FisheyeConcurrency, OptionsFramesAndReadsOnThreeThreads) {
    THandle t;
    ASSERT_EQ(t.setup(pfRGB32, 256, 256, 96, 72), 0);
    t.fillInput();
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0}, reads{0};

    std::thread render([&] {
        while (!stop.load()) {
            EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
            frames++;
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            void* p = nullptr;
            if (Fisheye_LockOutBuffer(t.h, &p) == 0) {
                volatile uint8_t sum = 0;
                for (size_t i = 0; i < 96 * 72 * 4; i += 64) sum = sum + static_cast<uint8_t*>(p)[i];
                Fisheye_UnlockOutBuffer(t.h);
            }
            if (Fisheye_LockInBuffer(t.h, &p) == 0) {
                static_cast<uint8_t*>(p)[reads % 1000] = uint8_t(reads.load());
                Fisheye_UnlockInBuffer(t.h);
            }
            reads++;
        }
    });
    // Options on this thread: the view, bLimitView on every call, zero masks, and now and
    // then new formats and an interpolation change.
    TFisheyeOptions o = t.opt;
    for (int i = 0; i < 300; ++i) {
        o.bLimitView = uint32_t(i & 1);
        o.iTilt = (i * 7) % 120 - 60;
        o.iPan = (i * 11) % 100 - 50;
        o.dwZoom = 60 + (i % 90);
        o.dwInterpolation = uint32_t(i / 50) % 2;
        uint32_t flags = fofTilt | fofPan | fofZoom | fofInterpolation;
        if (i % 3 == 0) flags = 0;
        if (i % 40 == 0) {
            o.tOutFormat = fisheye_test::describe(pfRGB32, 96 + uint32_t(i % 3) * 8, 72);
            flags |= fofOutFormat;
        }
        o.dwFlags = flags;
        const int32_t rc = Fisheye_SetOptions(t.h, &o);
        EXPECT_TRUE(rc == 0 || rc == -1);
        if (i % 25 == 0) std::this_thread::yield();
    }
    // Keep going until both others have done some work alongside.
    while (frames.load() < 20 || reads.load() < 20) std::this_thread::yield();
    stop = true;
    render.join();
    reader.join();
    EXPECT_GT(frames.load(), 0);
}

TEST(FisheyeConcurrency, TwoRenderersOnOneHandle) {
    // The viewer renders from its worker and, for still pictures, from the main thread.
    THandle t;
    ASSERT_EQ(t.setup(pfYUY2, 200, 200, 64, 48), 0);
    t.fillInput();
    std::atomic<bool> stop{false};
    auto renderer = [&] {
        for (int i = 0; i < 100 && !stop.load(); ++i) EXPECT_EQ(Fisheye_OneFrame(t.h), 0);
    };
    std::thread a(renderer), b(renderer);
    TFisheyeOptions o = t.opt;
    for (int i = 0; i < 100; ++i) {
        o.iRotate = i * 13;
        o.dwFlags = fofRotate;
        Fisheye_SetOptions(t.h, &o);
    }
    a.join();
    b.join();
}

}  // namespace
