// Present into real X11 windows (a private Xvfb under ctest): the back buffer lands in the
// target window, stretched into the destination rectangle, and one device serves two
// windows. Without a display these tests fail.
#include <gtest/gtest.h>

#include <cstring>

#include "d3d9.h"
#include "x11_test_window.h"

namespace {

// A device whose 8 × 8 back buffer holds four coloured quadrants.
struct TQuadrantDevice {
    IDirect3D9* d3d = nullptr;
    IDirect3DDevice9* dev = nullptr;
    TQuadrantDevice() {
        d3d = Direct3DCreate9(D3D_SDK_VERSION);
        if (!d3d) {
            ADD_FAILURE() << "no EGL/OpenGL 3.3 context";
            return;
        }
        D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = 8;
        pp.BackBufferHeight = 8;
        pp.Windowed = 1;
        pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
        EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, 0, D3DCREATE_MULTITHREADED, &pp, &dev), D3D_OK);
        IDirect3DSurface9* bb = nullptr;
        EXPECT_EQ(dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb), D3D_OK);
        D3DLOCKED_RECT lr;
        EXPECT_EQ(bb->LockRect(&lr, nullptr, D3DLOCK_DISCARD), D3D_OK);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const DWORD c = y < 4 ? (x < 4 ? 0xFF0000 : 0x00FF00) : (x < 4 ? 0x0000FF : 0xFFFFFF);
                reinterpret_cast<DWORD*>(static_cast<BYTE*>(lr.pBits) + y * lr.Pitch)[x] = c;
            }
        EXPECT_EQ(bb->UnlockRect(), D3D_OK);
        bb->Release();
    }
    ~TQuadrantDevice() {
        if (dev) dev->Release();
        if (d3d) d3d->Release();
    }
};

TEST(D3d9Present, DrawsTheBackBufferIntoTheWholeClientArea) {
    X11TestWindow win(64, 48);
    ASSERT_TRUE(win.ok());
    TQuadrantDevice q;
    ASSERT_NE(q.dev, nullptr);
    ASSERT_EQ(q.dev->Present(nullptr, nullptr, win.id(), nullptr), D3D_OK);
    const std::vector<uint32_t> px = win.read();
    EXPECT_EQ(px[10 * 64 + 10], 0xFF0000u);
    EXPECT_EQ(px[10 * 64 + 50], 0x00FF00u);
    EXPECT_EQ(px[40 * 64 + 10], 0x0000FFu);
    EXPECT_EQ(px[40 * 64 + 50], 0xFFFFFFu);
}

TEST(D3d9Present, OneDeviceServesTwoWindowsAndDestinationRectangles) {
    X11TestWindow a(40, 40, 0x202020, 0, 0), b(60, 30, 0x202020, 100, 0);
    ASSERT_TRUE(a.ok() && b.ok());
    TQuadrantDevice q;
    ASSERT_NE(q.dev, nullptr);
    const RECT right{20, 0, 40, 20};  // top-right quarter of window a
    ASSERT_EQ(q.dev->Present(nullptr, &right, a.id(), nullptr), D3D_OK);
    ASSERT_EQ(q.dev->Present(nullptr, nullptr, b.id(), nullptr), D3D_OK);
    const std::vector<uint32_t> pa = a.read(), pb = b.read();
    EXPECT_EQ(pa[5 * 40 + 25], 0xFF0000u);   // the picture's top-left inside the rectangle
    EXPECT_EQ(pa[15 * 40 + 35], 0xFFFFFFu);  // and its bottom-right
    EXPECT_EQ(pa[30 * 40 + 5], 0x202020u);   // outside it the window is untouched
    EXPECT_EQ(pb[5 * 60 + 5], 0xFF0000u);
    EXPECT_EQ(pb[25 * 60 + 55], 0xFFFFFFu);
    // A source rectangle outside the back buffer is refused.
    const RECT bad{0, 0, 9, 8};
    EXPECT_EQ(q.dev->Present(&bad, nullptr, a.id(), nullptr), D3DERR_INVALIDCALL);
}

}  // namespace
