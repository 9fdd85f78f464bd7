// The dewarp mesh (walk, vertex and index generators) and the three transforms of the
// accelerated path.
#include <gtest/gtest.h>

#include <d3dx9.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "d3dv_test_util.h"
#include "fisheye_accel.h"

namespace {

using d3dv_test::THandle;

// Mesh limits for one test, restored afterwards (they are process-wide).
class TLimits {
public:
    explicit TLimits(uint32_t rings) {
        Fisheye_D3DGetMeshLimits(&m_saved);
        TFisheyeMeshLimits l{rings, rings, 10, 8388606};
        Fisheye_D3DSetMeshLimits(&l);
    }
    ~TLimits() { Fisheye_D3DSetMeshLimits(&m_saved); }

private:
    TFisheyeMeshLimits m_saved;
};

TFisheyeView geometry(uint32_t radius, uint32_t inW = 400, uint32_t inH = 300) {
    TFisheyeView p;
    std::memset(&p, 0, sizeof p);
    p.dwRadius = radius;
    p.fFocal = float(radius * 0.6366197723675814);
    p.iCenterX = int32_t(inW / 2);
    p.iCenterY = int32_t(inH / 2);
    p.tInFormat.dwWidth = inW;
    p.tInFormat.dwHeight = inH;
    return p;
}

// Signed area of a triangle on screen (x right, y up): positive when counter-clockwise.
double area(const TCustomVertex& a, const TCustomVertex& b, const TCustomVertex& c) {
    return 0.5 * ((double(b.x) - a.x) * (double(c.y) - a.y) - (double(c.x) - a.x) * (double(b.y) - a.y));
}

struct MeshCase {
    uint32_t rings;
    uint32_t radius;
    int32_t vertices;  // -1: not pinned, only the invariants
    int32_t indices;
};

class D3dvMesh : public ::testing::TestWithParam<MeshCase> {};

// The counts, and a mesh that tiles the disc: every index in range and the triangles'
// signed areas summing to the outer polygon's area. The stitching winds counter-clockwise
// on screen; where a ring with few segments meets one just larger, an inner vertex can lie
// beyond the outer chord and fold a thin clockwise sliver (culled, covered by its
// neighbours): those stay a negligible share of the disc.
TEST_P(D3dvMesh, CountsAndTilingOfTheDisc) {
    const MeshCase c = GetParam();
    TLimits limits(c.rings);
    TFisheyeView p = geometry(c.radius);
    const int32_t V = Fisheye_D3DGenerateVertices(&p, nullptr);
    const int32_t I = Fisheye_D3DGenerateIndices(&p, nullptr);
    if (c.vertices >= 0) {
        EXPECT_EQ(V, c.vertices);
        EXPECT_EQ(I, c.indices);
    }
    ASSERT_EQ(I % 3, 0);
    std::vector<TCustomVertex> v(static_cast<size_t>(V));
    std::vector<uint16_t> idx(static_cast<size_t>(I));
    ASSERT_EQ(Fisheye_D3DGenerateVertices(&p, v.data()), V);
    ASSERT_EQ(Fisheye_D3DGenerateIndices(&p, idx.data()), I);

    double sum = 0, folded = 0;
    for (int32_t t = 0; t < I; t += 3) {
        ASSERT_LT(idx[t], V);
        ASSERT_LT(idx[t + 1], V);
        ASSERT_LT(idx[t + 2], V);
        const double a = area(v[idx[t]], v[idx[t + 1]], v[idx[t + 2]]);
        sum += a;
        if (a < 0) folded -= a;
    }
    // The outer ring's polygon.
    int32_t n = 0;
    Fisheye_D3DWalkMesh(&p, [](const TFisheyeMeshVisit& vis, void* s) { *static_cast<int32_t*>(s) = vis.iSegmentCount; }, &n);
    double outer = 0;
    for (int32_t j = 0; j < n; ++j) {
        const TCustomVertex& a = v[size_t(V - n + j)];
        const TCustomVertex& b = v[size_t(V - n + (j + 1) % n)];
        outer += 0.5 * (double(a.x) * b.y - double(b.x) * a.y);
    }
    EXPECT_NEAR(sum / outer, 1.0, 1e-6);
    EXPECT_LT(folded / outer, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Rings, D3dvMesh,
                         ::testing::Values(MeshCase{64, 100, 2139, 12636}, MeshCase{192, 100, -1, -1},
                                           MeshCase{192, 960, -1, -1}, MeshCase{64, 30, -1, -1}));

TEST(D3dvMeshLayout, FirstTrianglesAndVertices) {
    TLimits limits(64);
    TFisheyeView p = geometry(100);
    std::vector<uint16_t> idx(size_t(Fisheye_D3DGenerateIndices(&p, nullptr)));
    Fisheye_D3DGenerateIndices(&p, idx.data());
    const uint16_t first[] = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1, 1, 5, 2, 2, 5, 6};
    for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(idx[i], first[i]) << "index " << i;

    std::vector<TCustomVertex> v(size_t(Fisheye_D3DGenerateVertices(&p, nullptr)));
    Fisheye_D3DGenerateVertices(&p, v.data());
    // The apex sits on the axis and samples the circle's centre.
    EXPECT_FLOAT_EQ(v[0].x, 0.0f);
    EXPECT_FLOAT_EQ(v[0].y, 0.0f);
    EXPECT_FLOAT_EQ(v[0].z, p.fFocal);
    EXPECT_FLOAT_EQ(v[0].u, 200.0f / 400.0f);
    EXPECT_FLOAT_EQ(v[0].v, 150.0f / 300.0f);
    // Segment 0 of ring 1 lies below the apex on screen and below the centre in the picture,
    // segment 1 (a quarter turn later) to the right in both: no mirror, no flip.
    EXPECT_NEAR(v[1].x, 0.0f, 1e-4);
    EXPECT_LT(v[1].y, 0.0f);
    EXPECT_GT(v[1].v, v[0].v);
    EXPECT_GT(v[2].x, 0.0f);
    EXPECT_GT(v[2].u, v[0].u);
    // Ring 1: a = pi/128, rho = sqrt(sin a) * 0.999, plane radius tan(rho * pi/2) * f.
    const double rho = std::sqrt(std::sin(1.5707964 / 64)) * 0.999;
    EXPECT_NEAR(-v[1].y, std::tan(rho * 1.5707964) * p.fFocal, 1e-3);
    EXPECT_NEAR((v[1].v - v[0].v) * 300.0, 100 * rho, 1e-3);
}

// With MaxVertexIndex 0xFFFF the cap is 32766 indices; the generator stops there.
TEST(D3dvMeshLayout, IndexCapStopsTheGenerator) {
    TLimits limits(192);
    TFisheyeMeshLimits l;
    Fisheye_D3DGetMeshLimits(&l);
    l.dwIndexCap = 600;
    Fisheye_D3DSetMeshLimits(&l);
    TFisheyeView p = geometry(300);
    const int32_t I = Fisheye_D3DGenerateIndices(&p, nullptr);
    EXPECT_GE(I, 600);
    EXPECT_LT(I, 600 + 12);
}

// ---- on a device -------------------------------------------------------------------

class D3dvDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(h.setup(pfRGB32, 400, 300, 160, 120), 0);
        ASSERT_EQ(h.accelerate(1), 0) << "no EGL/OpenGL: the accelerated path cannot run";
        ASSERT_NE(h.accel()->pD3DDevice, nullptr);
    }
    D3DMATRIX transform(D3DTRANSFORMSTATETYPE t) {
        D3DMATRIX m{};
        EXPECT_EQ(h.accel()->pD3DDevice->GetTransform(t, &m), D3D_OK);
        return m;
    }
    THandle h;
};

void expectMatrix(const D3DMATRIX& m, const float (&want)[4][4], float tol = 1e-5f) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(m.m[i][j], want[i][j], tol) << "element " << i << j;
}

TEST_F(D3dvDevice, SmallerRadiusKeepsBuffersAndZeroesTheIndexTail) {
    TFisheyeAccelPath& d = *h.accel();
    h.opt.dwRadius = 300;
    ASSERT_EQ(h.set(fofRadius), 0);
    const int32_t bigV = d.iVertexCount, bigI = d.iIndexCount;
    IDirect3DIndexBuffer9* ib = d.pIB;
    IDirect3DVertexBuffer9* vb = d.pVB;
    h.opt.dwRadius = 40;
    ASSERT_EQ(h.set(fofRadius), 0);
    EXPECT_EQ(d.pIB, ib);
    EXPECT_EQ(d.pVB, vb);
    EXPECT_EQ(d.iVertexCount, bigV);
    EXPECT_EQ(d.iIndexCount, bigI);
    const int32_t smallI = Fisheye_D3DGenerateIndices(&h.info()->tView, nullptr);
    ASSERT_LT(smallI, bigI);
    void* p = nullptr;
    ASSERT_EQ(ib->Lock(0, 0, &p, D3DLOCK_READONLY), D3D_OK);
    const auto* w = static_cast<const uint16_t*>(p);
    std::vector<uint16_t> want(static_cast<size_t>(smallI));
    Fisheye_D3DGenerateIndices(&h.info()->tView, want.data());
    EXPECT_EQ(std::memcmp(w, want.data(), want.size() * 2), 0);
    int nonzero = 0;
    for (int32_t i = smallI; i < bigI; ++i) nonzero += w[i] != 0;
    EXPECT_EQ(nonzero, 0);
    ib->Unlock();
}

TEST_F(D3dvDevice, TransformsMatchHandComputedMatrices) {
    // World at tilt 30, pan 20, rotate 90, zoom 200: Rz(90) × Ry(-20) × Rx(30) × S(2, 2, 1).
    h.opt.iTilt = 30;
    h.opt.iPan = 20;
    h.opt.iRotate = 90;
    h.opt.dwZoom = 200;
    ASSERT_EQ(h.set(fofTilt | fofPan | fofRotate | fofZoom), 0);
    const double t = 30 * 0.017453292, pn = -20 * 0.017453292;
    const double ct = std::cos(t), st = std::sin(t), cp = std::cos(pn), sp = std::sin(pn);
    // Rz(90) = [[0,1,0],[-1,0,0],[0,0,1]]; Ry(p) = [[cp,0,-sp],[0,1,0],[sp,0,cp]];
    // Rx(t) = [[1,0,0],[0,ct,st],[0,-st,ct]]. Rows of Rz·Ry: [0,1,0], [-cp,0,sp], [sp,0,cp].
    const double rows[3][3] = {{0, 1, 0}, {-cp, 0, sp}, {sp, 0, cp}};
    float want[4][4] = {};
    for (int i = 0; i < 3; ++i) {
        want[i][0] = float(rows[i][0] * 2);
        want[i][1] = float((rows[i][1] * ct - rows[i][2] * st) * 2);
        want[i][2] = float(rows[i][1] * st + rows[i][2] * ct);
    }
    want[3][3] = 1;
    expectMatrix(transform(D3DTS_WORLD), want);

    // Projection for 160 × 120 at 90 degrees: x scale 0.75, y scale 1.
    const float zf = 1000000.0f, zn = 0.001f;
    const float proj[4][4] = {{0.75f, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, zf / (zf - zn), 1}, {0, 0, -zn * zf / (zf - zn), 0}};
    expectMatrix(transform(D3DTS_PROJECTION), proj, 1e-6f);

    // View: identity, and a half turn about the axis when upside down, back again after.
    const float id[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    const float flip[4][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    expectMatrix(transform(D3DTS_VIEW), id);
    h.opt.bUpsideDown = 1;
    ASSERT_EQ(h.set(fofUpsideDown), 0);
    expectMatrix(transform(D3DTS_VIEW), flip);
    h.opt.bUpsideDown = 0;
    ASSERT_EQ(h.set(fofUpsideDown), 0);
    expectMatrix(transform(D3DTS_VIEW), id);
}

TEST_F(D3dvDevice, OptionChangesTouchOnlyWhatTheyAffect) {
    TFisheyeAccelPath& d = *h.accel();
    IDirect3DDevice9* dev = d.pD3DDevice;
    // Interpolation alone: only the sampler. "Bicubic" asks for anisotropic filtering.
    const D3DMATRIX world = transform(D3DTS_WORLD);
    auto sameWorld = [&] {
        const D3DMATRIX now = transform(D3DTS_WORLD);
        return std::memcmp(&world, &now, sizeof world) == 0;
    };
    h.opt.dwInterpolation = fimBicubic;
    h.opt.iTilt = 45;  // stored, but not applied: the mask carries only the interpolation
    ASSERT_EQ(h.set(fofInterpolation), 0);
    DWORD v = 0;
    dev->GetSamplerState(0, D3DSAMP_MAGFILTER, &v);
    EXPECT_EQ(v, DWORD(D3DTEXF_ANISOTROPIC));
    dev->GetSamplerState(0, D3DSAMP_MAXANISOTROPY, &v);
    EXPECT_EQ(v, d.dwMaxAnisotropy);
    EXPECT_TRUE(sameWorld());
    h.opt.dwInterpolation = fimNearest;
    ASSERT_EQ(h.set(fofInterpolation), 0);
    dev->GetSamplerState(0, D3DSAMP_MINFILTER, &v);
    EXPECT_EQ(v, DWORD(D3DTEXF_POINT));
    // Output format with the same size: no device reset, only the projection.
    IDirect3DVertexBuffer9* vb = d.pVB;
    EXPECT_EQ(d.bResetDevice, 0u);
    h.opt.tOutFormat = d3dv_test::describe(pfRGB32, 160, 120);
    ASSERT_EQ(h.set(fofOutFormat), 0);
    EXPECT_EQ(d.pVB, vb);
    // Enabling again with nothing to rebuild leaves the device alone.
    EXPECT_EQ(Fisheye_AccelEnable(h.accel(), &h.info()->tView), 0);
    EXPECT_EQ(d.pVB, vb);
}

TEST_F(D3dvDevice, CapsAndSettingsExports) {
    TFisheyeD3DCaps caps{};
    ASSERT_EQ(Fisheye_D3DGetCaps(h.h, &caps), 0);
    EXPECT_EQ(caps.bDynamicTextures, 1u);
    EXPECT_GE(caps.dwMaxTextureWidth, 2048u);
    TFisheyeAccelPath& d = *h.accel();
    EXPECT_EQ(d.dwBehaviorFlags, 0x84u);  // multithreaded, mixed vertex processing
    TFisheyeMeshLimits l;
    Fisheye_D3DGetMeshLimits(&l);
    EXPECT_EQ(l.dwRingCount, 192u);  // 32-bit indices: MaxVertexIndex above 0xFFFF
    EXPECT_EQ(l.dwIndexCap, 8388606u);

    // Same adapter and interval: no rebuild requested. Separation 10 at radius 150 (f =
    // 95.49): offset 10 × 0.017453292 × f × 0.1. The method alone keeps the offset.
    TFisheyeD3DOptions o{fdofAdapter | fdofPresentationInterval, 0, 0, 0, 0, 0};
    ASSERT_EQ(Fisheye_D3DSetOptions(h.h, &o), 0);
    EXPECT_EQ(d.bResetDevice, 0u);
    o = TFisheyeD3DOptions{fdofStereoSeparation, 0, 0, 0, 10, 0};
    ASSERT_EQ(Fisheye_D3DSetOptions(h.h, &o), 0);
    EXPECT_NEAR(d.fEyeOffset, 10 * 0.017453292 * 150 * 0.6366197723675814 * 0.1, 1e-4);
    const float before = d.fEyeOffset;
    h.opt.dwRadius = 100;
    ASSERT_EQ(h.set(fofRadius), 0);
    o = TFisheyeD3DOptions{fdofStereoMethod, 0, 0, 0, 0, 1};
    ASSERT_EQ(Fisheye_D3DSetOptions(h.h, &o), 0);
    EXPECT_EQ(d.fEyeOffset, before);
    EXPECT_EQ(d.dwStereoMethod, 1u);
    o = TFisheyeD3DOptions{fdofStereoSeparation, 0, 0, 0, 10, 0};
    ASSERT_EQ(Fisheye_D3DSetOptions(h.h, &o), 0);
    EXPECT_NEAR(d.fEyeOffset, 1.1111, 1e-4);  // radius 100, f = 63.66198
    // A new interval asks for a rebuild at the next enable.
    o = TFisheyeD3DOptions{fdofPresentationInterval, 0, 1, 0, 0, 0};
    ASSERT_EQ(Fisheye_D3DSetOptions(h.h, &o), 0);
    EXPECT_EQ(d.bResetDevice, 1u);
}

}  // namespace
