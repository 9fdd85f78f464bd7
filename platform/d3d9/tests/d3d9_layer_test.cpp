// The d3d9 layer on EGL (llvmpipe here): object and caps, drawing orientation and culling,
// the emulated texture stages and blending, StretchRect conversions, back-buffer locks,
// and use of one device from several threads. Without EGL/GL these tests fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "d3d9.h"
#include "d3dx9.h"

namespace {

// The field order matches D3DFVF_XYZ | D3DFVF_TEX1, a position then one 2D coordinate, which gives
// a 20-byte stride.
struct TVertex {
    float x, y, z, u, v;
};

// A minimal owner that calls Release once on destruction. operator& exposes the raw slot so a TRef
// can be passed straight to Create/Get out-parameters.
template <class T>
struct TRef {
    T* p = nullptr;
    ~TRef() {
        if (p) p->Release();
    }
    T** operator&() { return &p; }
    T* operator->() const { return p; }
    operator T*() const { return p; }
};

// Each test gets an 8 × 8 lockable back buffer with a D16 depth buffer, one quad in the vertex
// buffer, and an index buffer holding that quad in both windings.
class D3d9Layer : public ::testing::Test {
protected:
    static constexpr UINT kW = 8, kH = 8;
    void SetUp() override {
        d3d.p = Direct3DCreate9(D3D_SDK_VERSION);
        ASSERT_NE(d3d.p, nullptr) << "no EGL/OpenGL 3.3 context: the accelerated path cannot run";
        D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = kW;
        pp.BackBufferHeight = kH;
        pp.BackBufferCount = 1;
        pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
        pp.Windowed = 1;
        pp.EnableAutoDepthStencil = 1;
        pp.AutoDepthStencilFormat = D3DFMT_D16;
        pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
        // Adapter 0 is the only one (GetDeviceCaps on adapter 1 fails below).
        // D3DCREATE_MULTITHREADED is what the threading test relies on.
        ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, 0, D3DCREATE_MULTITHREADED, &pp, &dev.p), D3D_OK);
        // A full-screen quad in clip space (identity transforms), wound counter-clockwise
        // on screen: top-left, bottom-left, bottom-right, top-right.
        const TVertex quad[4] = {{-1, 1, 0.5f, 0, 0}, {-1, -1, 0.5f, 0, 1}, {1, -1, 0.5f, 1, 1}, {1, 1, 0.5f, 1, 0}};
        const WORD ccw[6] = {0, 1, 2, 0, 2, 3};
        ASSERT_EQ(dev->CreateVertexBuffer(sizeof quad, D3DUSAGE_WRITEONLY, D3DFVF_XYZ | D3DFVF_TEX1, D3DPOOL_DEFAULT, &vb.p, nullptr), D3D_OK);
        // Room for two lists of six 16-bit indices, 24 bytes. The counter-clockwise list starts at
        // index 0 and the clockwise one at index 6.
        ASSERT_EQ(dev->CreateIndexBuffer(sizeof ccw * 2, D3DUSAGE_WRITEONLY, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &ib.p, nullptr), D3D_OK);
        void* p = nullptr;
        ASSERT_EQ(vb->Lock(0, 0, &p, D3DLOCK_DISCARD), D3D_OK);
        std::memcpy(p, quad, sizeof quad);
        ASSERT_EQ(vb->Unlock(), D3D_OK);
        ASSERT_EQ(ib->Lock(0, 0, &p, D3DLOCK_DISCARD), D3D_OK);
        const WORD cw[6] = {0, 2, 1, 0, 3, 2};  // the same quad wound clockwise, after it
        std::memcpy(p, ccw, sizeof ccw);
        // Byte offset 12 is index 6, the startIndex the culling cases use for the clockwise quad.
        std::memcpy(static_cast<BYTE*>(p) + sizeof ccw, cw, sizeof cw);
        ASSERT_EQ(ib->Unlock(), D3D_OK);
        dev->SetStreamSource(0, vb, 0, sizeof(TVertex));
        dev->SetIndices(ib);
        dev->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1);
        // Depth testing is off, so repeated draws at z 0.5 (as in the blending case) are never
        // rejected by the depth buffer.
        dev->SetRenderState(D3DRS_ZENABLE, 0);
    }

    // A 2 × 2 X8R8G8B8 texture: red, green / blue, white (top row first).
    void makeQuadrantTexture() {
        ASSERT_EQ(D3DXCreateTexture(dev, 2, 2, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &tex.p), D3D_OK);
        D3DLOCKED_RECT lr;
        ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D3D_OK);
        // ARGB values. Each memcpy copies 8 bytes, two pixels, into one row, stepping by Pitch
        // rather than assuming 8-byte rows.
        const DWORD px[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
        for (int y = 0; y < 2; ++y) std::memcpy(static_cast<BYTE*>(lr.pBits) + y * lr.Pitch, px + 2 * y, 8);
        ASSERT_EQ(tex->UnlockRect(0), D3D_OK);
    }

    // Clears colour and depth, then draws two triangles, six indices from startIndex over vertices
    // 0..3, inside one scene.
    void draw(UINT startIndex = 0, DWORD clear = 0xFF000000) {
        ASSERT_EQ(dev->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, clear, 1.0f, 0), D3D_OK);
        ASSERT_EQ(dev->BeginScene(), D3D_OK);
        ASSERT_EQ(dev->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, startIndex, 2), D3D_OK);
        ASSERT_EQ(dev->EndScene(), D3D_OK);
    }

    // Rows are copied by Pitch because the lock may pad them. The X byte is masked off so
    // expectations compare RGB only. EXPECT is used instead of ASSERT because ASSERT needs a void
    // function.
    std::vector<DWORD> readBack() {
        std::vector<DWORD> out(kW * kH);
        TRef<IDirect3DSurface9> bb;
        EXPECT_EQ(dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb.p), D3D_OK);
        D3DLOCKED_RECT lr;
        EXPECT_EQ(bb->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
        for (UINT y = 0; y < kH; ++y)
            std::memcpy(&out[y * kW], static_cast<BYTE*>(lr.pBits) + y * lr.Pitch, kW * 4);
        EXPECT_EQ(bb->UnlockRect(), D3D_OK);
        for (DWORD& v : out) v &= 0x00FFFFFF;
        return out;
    }

    TRef<IDirect3D9> d3d;
    TRef<IDirect3DDevice9> dev;
    TRef<IDirect3DVertexBuffer9> vb;
    TRef<IDirect3DIndexBuffer9> ib;
    TRef<IDirect3DTexture9> tex;
};

// A shift of 16 gives red, 8 green and 0 blue.
int channel(DWORD px, int shift) { return int((px >> shift) & 0xff); }

// Checks that the caps reflect the probed GL limits, that adapter 1 is refused, and that Release
// of the only reference returns 0. Then the SDK version and the VCA_D3D9_DISABLE switch: "1" makes
// creation fail and "0" does not.
TEST(D3d9Object, CapsComeFromTheContextAndTheSwitchDisablesIt) {
    IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d, nullptr) << "no EGL/OpenGL 3.3 context";
    D3DCAPS9 caps;
    ASSERT_EQ(d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps), D3D_OK);
    EXPECT_EQ(caps.DeviceType, D3DDEVTYPE_HAL);
    EXPECT_GE(caps.MaxTextureWidth, 2048u);
    EXPECT_GE(caps.MaxTextureHeight, 2048u);
    EXPECT_GT(caps.MaxVertexIndex, 0xFFFFu);
    EXPECT_NE(caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES, 0u);
    EXPECT_GE(caps.MaxAnisotropy, 1u);
    EXPECT_EQ(d3d->GetDeviceCaps(1, D3DDEVTYPE_HAL, &caps), D3DERR_INVALIDCALL);
    EXPECT_EQ(d3d->Release(), 0u);

    EXPECT_EQ(Direct3DCreate9(D3D_SDK_VERSION + 1), nullptr);
    setenv("VCA_D3D9_DISABLE", "1", 1);
    EXPECT_EQ(Direct3DCreate9(D3D_SDK_VERSION), nullptr);
    setenv("VCA_D3D9_DISABLE", "0", 1);
    IDirect3D9* again = Direct3DCreate9(D3D_SDK_VERSION);
    EXPECT_NE(again, nullptr);
    if (again) again->Release();
    unsetenv("VCA_D3D9_DISABLE");
}

// In the 8 × 8 target, pixel (1,1) lies in the top-left quarter and (6,6) in the bottom-right.
// Seeing red at the top-left shows texture v = 0 lands at the top. CULL_CW drops the clockwise
// list, CULL_CCW the counter-clockwise one, and NONE keeps both.
TEST_F(D3d9Layer, TextureKeepsItsOrientationAndCullModeSelectsTheWinding) {
    makeQuadrantTexture();
    dev->SetTexture(0, tex);
    dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    dev->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    struct {
        DWORD cull;
        UINT start;  // 0: counter-clockwise quad, 6: clockwise quad
        bool drawn;
    } cases[] = {{D3DCULL_CW, 0, true}, {D3DCULL_CW, 6, false}, {D3DCULL_CCW, 0, false},
                 {D3DCULL_CCW, 6, true}, {D3DCULL_NONE, 6, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cull " << c.cull << " start " << c.start);
        dev->SetRenderState(D3DRS_CULLMODE, c.cull);
        draw(c.start);
        auto px = readBack();
        if (!c.drawn) {
            // A culled quad leaves the black clear colour.
            EXPECT_EQ(px[1 * kW + 1], 0u);
            continue;
        }
        EXPECT_EQ(px[1 * kW + 1], 0xFF0000u);  // top left red
        EXPECT_EQ(px[1 * kW + 6], 0x00FF00u);  // top right green
        EXPECT_EQ(px[6 * kW + 1], 0x0000FFu);  // bottom left blue
        EXPECT_EQ(px[6 * kW + 6], 0xFFFFFFu);
    }
}

// The texel 0xFF28C864 is R 40, G 200, B 100. Index 27 is row 3, column 3, well inside the quad.
TEST_F(D3d9Layer, TextureStagesAndBlendingFollowTheFixedFunctionRules) {
    // One grey-ish texel (R 40, G 200, B 100) stretched over the whole quad.
    ASSERT_EQ(D3DXCreateTexture(dev, 1, 1, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &tex.p), D3D_OK);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), D3D_OK);
    *static_cast<DWORD*>(lr.pBits) = 0xFF28C864;
    ASSERT_EQ(tex->UnlockRect(0), D3D_OK);
    dev->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    dev->SetTexture(0, tex);

    auto stage = [&](DWORD s, DWORD op, DWORD a1, DWORD a2, DWORD constant) {
        dev->SetTextureStageState(s, D3DTSS_COLOROP, op);
        dev->SetTextureStageState(s, D3DTSS_COLORARG1, a1);
        dev->SetTextureStageState(s, D3DTSS_COLORARG2, a2);
        dev->SetTextureStageState(s, D3DTSS_CONSTANT, constant);
    };
    // Texture modulated by constant red keeps only red.
    stage(0, D3DTOP_MODULATE, D3DTA_CONSTANT, D3DTA_TEXTURE, 0xFFFF0000);
    stage(1, D3DTOP_DISABLE, D3DTA_CURRENT, D3DTA_CONSTANT, 0);
    draw();
    EXPECT_EQ(readBack()[27], 0x280000u);

    // Weighted red: (const × tex + const.alpha) · cyan as a signed dot product, times red.
    stage(0, D3DTOP_MODULATECOLOR_ADDALPHA, D3DTA_CONSTANT, D3DTA_TEXTURE, 0x80005926);
    stage(1, D3DTOP_DOTPRODUCT3, D3DTA_CURRENT, D3DTA_CONSTANT, 0xFF00FFFF);
    stage(2, D3DTOP_MODULATE, D3DTA_CURRENT, D3DTA_CONSTANT, 0xFFFF0000);
    draw();
    const double a = 128 / 255.0, g = 89 / 255.0 * 200 / 255.0 + a, b = 38 / 255.0 * 100 / 255.0 + a;
    const double dot = 4 * ((a - 0.5) * -0.5 + (g - 0.5) * 0.5 + (b - 0.5) * 0.5);
    DWORD px = readBack()[27];
    EXPECT_NEAR(channel(px, 16), dot * 255, 1.5);
    EXPECT_EQ(px & 0xFFFF, 0u);
    // Stage 2 is disabled again so the following cases stop after stage 1.
    stage(2, D3DTOP_DISABLE, D3DTA_CURRENT, D3DTA_CONSTANT, 0);

    // ONE/ONE blending adds the cyan pass onto the red one.
    stage(0, D3DTOP_MODULATE, D3DTA_CONSTANT, D3DTA_TEXTURE, 0xFFFF0000);
    stage(1, D3DTOP_DISABLE, D3DTA_CURRENT, D3DTA_CONSTANT, 0);
    // The blend factors are set while blending is off. The first draw writes (40,0,0) unblended.
    // The second adds texel × cyan, (0,200,100), giving 0x28C864.
    dev->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
    dev->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    ASSERT_EQ(dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), D3D_OK);
    ASSERT_EQ(dev->BeginScene(), D3D_OK);
    dev->SetRenderState(D3DRS_ALPHABLENDENABLE, 0);
    ASSERT_EQ(dev->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2), D3D_OK);
    dev->SetRenderState(D3DRS_ALPHABLENDENABLE, 1);
    stage(0, D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_CONSTANT, 0xFF00FFFF);
    ASSERT_EQ(dev->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2), D3D_OK);
    ASSERT_EQ(dev->EndScene(), D3D_OK);
    EXPECT_EQ(readBack()[27], 0x28C864u);

    // SELECTARG1 of the texture, and a draw outside BeginScene is refused.
    dev->SetRenderState(D3DRS_ALPHABLENDENABLE, 0);
    stage(0, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTA_CURRENT, 0);
    draw();
    EXPECT_EQ(readBack()[27], 0x28C864u);
    // draw() has already called EndScene, so this draw comes outside a scene.
    EXPECT_EQ(dev->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 0, 2), D3DERR_INVALIDCALL);
}

// Each layout fills a 4 × 2 surface, is converted into an X8R8G8B8 texture, and is compared
// channel by channel. X8R8G8B8 bytes are B,G,R,X, so 10,20,30 reads as 0x1E140A. R8G8B8 packs
// three bytes per pixel. The YUV cases carry a tolerance for conversion rounding.
TEST_F(D3d9Layer, StretchRectConvertsEveryInputLayout) {
    // A 4 × 2 picture: left half one colour, right half another, in each layout.
    struct Case {
        D3DFORMAT fmt;
        std::vector<BYTE> row;  // one row of 4 pixels
        DWORD left, right;      // expected X8R8G8B8 after conversion
        int tol;
    };
    const Case cases[] = {
        {D3DFMT_X8R8G8B8, {10, 20, 30, 0, 10, 20, 30, 0, 200, 100, 50, 0, 200, 100, 50, 0}, 0x1E140A, 0x3264C8, 0},
        {D3DFMT_R8G8B8, {10, 20, 30, 10, 20, 30, 200, 100, 50, 200, 100, 50}, 0x1E140A, 0x3264C8, 0},
        // Y U Y V: white (235, 128, 128) then black (16, 128, 128).
        {D3DFMT_YUY2, {235, 128, 235, 128, 16, 128, 16, 128}, 0xFEFEFE, 0x000000, 1},
        // U Y V Y: pure red in BT.601 studio swing (Y 81, U 90, V 240), then white.
        {D3DFMT_UYVY, {90, 81, 240, 81, 128, 235, 128, 235}, 0xFE0000, 0xFEFEFE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.fmt);
        TRef<IDirect3DSurface9> src;
        ASSERT_EQ(dev->CreateOffscreenPlainSurface(4, 2, c.fmt, D3DPOOL_DEFAULT, &src.p, nullptr), D3D_OK);
        D3DLOCKED_RECT lr;
        ASSERT_EQ(src->LockRect(&lr, nullptr, D3DLOCK_DISCARD), D3D_OK);
        // Each row must fit in the locked pitch before the two copies.
        ASSERT_GE(size_t(lr.Pitch), c.row.size());
        for (int y = 0; y < 2; ++y) std::memcpy(static_cast<BYTE*>(lr.pBits) + y * lr.Pitch, c.row.data(), c.row.size());
        ASSERT_EQ(src->UnlockRect(), D3D_OK);
        TRef<IDirect3DTexture9> dst;
        ASSERT_EQ(D3DXCreateTexture(dev, 4, 2, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &dst.p), D3D_OK);
        TRef<IDirect3DSurface9> level;
        ASSERT_EQ(dst->GetSurfaceLevel(0, &level.p), D3D_OK);
        // Null rectangles mean whole surfaces. Both are 4 × 2, so nothing is scaled.
        ASSERT_EQ(dev->StretchRect(src, nullptr, level, nullptr, D3DTEXF_LINEAR), D3D_OK);
        ASSERT_EQ(level->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                const DWORD got = static_cast<DWORD*>(static_cast<void*>(static_cast<BYTE*>(lr.pBits) + y * lr.Pitch))[x];
                const DWORD want = x < 2 ? c.left : c.right;
                for (int sh : {0, 8, 16}) EXPECT_NEAR(channel(got, sh), channel(want, sh), c.tol) << x << "," << y;
            }
        ASSERT_EQ(level->UnlockRect(), D3D_OK);
    }
}

// A 2 × 1 source (black, blue) stretched over the 8-pixel-wide back buffer. The centre of
// destination pixel x sits at source position (x + 0.5)/4.
TEST_F(D3d9Layer, StretchRectScalesWithLinearFiltering) {
    TRef<IDirect3DSurface9> src;
    ASSERT_EQ(dev->CreateOffscreenPlainSurface(2, 1, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &src.p, nullptr), D3D_OK);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(src->LockRect(&lr, nullptr, 0), D3D_OK);
    static_cast<DWORD*>(lr.pBits)[0] = 0x000000;
    static_cast<DWORD*>(lr.pBits)[1] = 0x0000FF;
    ASSERT_EQ(src->UnlockRect(), D3D_OK);
    TRef<IDirect3DSurface9> bb;
    ASSERT_EQ(dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb.p), D3D_OK);
    ASSERT_EQ(dev->StretchRect(src, nullptr, bb, nullptr, D3DTEXF_LINEAR), D3D_OK);
    auto px = readBack();
    // Eight destination pixels over two source pixels: flat at the ends, a ramp between.
    EXPECT_EQ(px[0], 0u);
    EXPECT_EQ(px[7], 0xFFu);
    for (int x = 1; x < 8; ++x) EXPECT_GE(px[x], px[x - 1]);
    EXPECT_NEAR(int(px[4]), 159, 2);  // source position 1.125 - 0.5 = 0.625 of the way
    // With point sampling, pixel 3's centre (0.875) picks texel 0 and pixel 4's (1.125) picks
    // texel 1.
    ASSERT_EQ(dev->StretchRect(src, nullptr, bb, nullptr, D3DTEXF_POINT), D3D_OK);
    px = readBack();
    EXPECT_EQ(px[3], 0u);
    EXPECT_EQ(px[4], 0xFFu);
}

// An 8-pixel row of X8R8G8B8 gives a 32-byte pitch with no padding. Index kW·kH − 1 = 63 is the
// bottom-right pixel, written through the lock and seen by readBack after unlock.
TEST_F(D3d9Layer, BackBufferLocksReadAndWriteAndResetResizes) {
    ASSERT_EQ(dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF123456, 1.0f, 0), D3D_OK);
    TRef<IDirect3DSurface9> bb;
    ASSERT_EQ(dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb.p), D3D_OK);
    D3DSURFACE_DESC d;
    ASSERT_EQ(bb->GetDesc(&d), D3D_OK);
    EXPECT_EQ(d.Format, D3DFMT_X8R8G8B8);
    EXPECT_EQ(d.Width, kW);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(bb->LockRect(&lr, nullptr, 0), D3D_OK);
    EXPECT_EQ(lr.Pitch, INT(kW * 4));
    EXPECT_EQ(static_cast<DWORD*>(lr.pBits)[0] & 0xFFFFFF, 0x123456u);
    EXPECT_EQ(bb->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);  // already locked
    static_cast<DWORD*>(lr.pBits)[kW * kH - 1] = 0xFFABCDEF;
    ASSERT_EQ(bb->UnlockRect(), D3D_OK);
    EXPECT_EQ(readBack()[kW * kH - 1], 0xABCDEFu);
    EXPECT_EQ(bb->UnlockRect(), D3DERR_INVALIDCALL);

    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = 20;
    pp.BackBufferHeight = 10;
    pp.EnableAutoDepthStencil = 1;
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    ASSERT_EQ(dev->Reset(&pp), D3D_OK);
    TRef<IDirect3DSurface9> bb2;
    ASSERT_EQ(dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb2.p), D3D_OK);
    ASSERT_EQ(bb2->GetDesc(&d), D3D_OK);
    EXPECT_EQ(d.Width, 20u);
    EXPECT_EQ(d.Height, 10u);
    // A width of 1 << 30 is refused by Reset.
    pp.BackBufferWidth = 1u << 30;
    EXPECT_EQ(dev->Reset(&pp), D3DERR_INVALIDCALL);
}

// Covers a zero width, a depth format for a plain surface, and a width whose byte size cannot be
// held. The out pointer must stay null. The vertex buffer is 80 bytes, so offset 100 lies past it.
TEST_F(D3d9Layer, BadArgumentsAreRefusedWithoutSideEffects) {
    IDirect3DSurface9* s = nullptr;
    EXPECT_EQ(dev->CreateOffscreenPlainSurface(0, 4, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &s, nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(dev->CreateOffscreenPlainSurface(4, 4, D3DFMT_D16, D3DPOOL_DEFAULT, &s, nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(dev->CreateOffscreenPlainSurface(0xFFFFFFF0u, 4, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &s, nullptr), D3DERR_INVALIDCALL);
    EXPECT_EQ(s, nullptr);
    void* p = nullptr;
    EXPECT_EQ(vb->Lock(100, 100, &p, 0), D3DERR_INVALIDCALL);  // past the end
    EXPECT_EQ(p, nullptr);
    // An index range past the buffer is refused rather than read out of bounds.
    ASSERT_EQ(dev->BeginScene(), D3D_OK);
    // Start 6 plus 3 triangles needs 9 indices, up to index 14, but the buffer holds only 12.
    EXPECT_EQ(dev->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, 6, 3), D3DERR_INVALIDCALL);
    ASSERT_EQ(dev->EndScene(), D3D_OK);
    // Stage 8 is refused.
    EXPECT_EQ(dev->SetTextureStageState(8, D3DTSS_COLOROP, D3DTOP_DISABLE), D3DERR_INVALIDCALL);
}

// Three threads each run 20 Clear and GetBackBuffer calls on the one device. Each counts failures
// in its own slot, and the counts are read only after join. A final draw on the main thread then
// checks the device still renders the texture.
TEST_F(D3d9Layer, DeviceWorksFromWhicheverThreadCalls) {
    makeQuadrantTexture();
    dev->SetTexture(0, tex);
    dev->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    dev->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    std::vector<std::thread> threads;
    std::vector<int> failures(3, 0);
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (dev->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0) != D3D_OK) ++failures[t];
                TRef<IDirect3DSurface9> bb;
                if (dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &bb.p) != D3D_OK) ++failures[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    draw();
    EXPECT_EQ(readBack()[1 * kW + 1], 0xFF0000u);
}

}  // namespace
