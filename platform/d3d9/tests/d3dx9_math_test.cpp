// The D3DX matrix helpers against hand-computed matrices (row vectors, left-handed).
#include <gtest/gtest.h>

#include <cmath>

#include "d3dx9.h"

namespace {

void expectMatrix(const D3DXMATRIX& m, const float (&want)[4][4], float tol = 1e-5f) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(m.m[i][j], want[i][j], tol) << "element " << i << j;
}

// Transforms a point as a row vector and divides by w.
D3DXVECTOR3 apply(const D3DXMATRIX& m, float x, float y, float z) {
    float r[4];
    for (int j = 0; j < 4; ++j) r[j] = x * m.m[0][j] + y * m.m[1][j] + z * m.m[2][j] + m.m[3][j];
    return D3DXVECTOR3(r[0] / r[3], r[1] / r[3], r[2] / r[3]);
}

TEST(D3dxMatrix, RotationsTurnAxesTheLeftHandedWay) {
    const float a = 0.5235988f;  // 30 degrees
    const float c = std::cos(a), s = std::sin(a);
    D3DXMATRIX m;
    const float rx[4][4] = {{1, 0, 0, 0}, {0, c, s, 0}, {0, -s, c, 0}, {0, 0, 0, 1}};
    expectMatrix(*D3DXMatrixRotationX(&m, a), rx);
    const float ry[4][4] = {{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}};
    expectMatrix(*D3DXMatrixRotationY(&m, a), ry);
    const float rz[4][4] = {{c, s, 0, 0}, {-s, c, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    expectMatrix(*D3DXMatrixRotationZ(&m, a), rz);
    // Looking along +z, a positive turn about z carries +x towards +y.
    D3DXVECTOR3 p = apply(m, 1, 0, 0);
    EXPECT_NEAR(p.x, c, 1e-6);
    EXPECT_NEAR(p.y, s, 1e-6);
}

TEST(D3dxMatrix, MultiplyAppliesLeftOperandFirstAndAllowsAliasing) {
    D3DXMATRIX s, t, st, ts;
    D3DXMatrixScaling(&s, 2, 3, 4);
    D3DXMatrixTranslation(&t, 1, 1, 1);
    D3DXMatrixMultiply(&st, &s, &t);  // scale, then move
    D3DXMatrixMultiply(&ts, &t, &s);  // move, then scale
    D3DXVECTOR3 a = apply(st, 1, 1, 1), b = apply(ts, 1, 1, 1);
    EXPECT_FLOAT_EQ(a.x, 3);
    EXPECT_FLOAT_EQ(a.z, 5);
    EXPECT_FLOAT_EQ(b.x, 4);
    EXPECT_FLOAT_EQ(b.z, 8);
    D3DXMatrixMultiply(&s, &s, &t);  // output aliases the left operand
    expectMatrix(s, st.m);
}

TEST(D3dxMatrix, LookAtBuildsTheViewBasis) {
    D3DXMATRIX m;
    D3DXVECTOR3 eye(0, 0, 0), at(0, 0, 1), up(0, 1, 0), down(0, -1, 0);
    const float id[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    expectMatrix(*D3DXMatrixLookAtLH(&m, &eye, &at, &up), id);
    // Up (0, -1, 0) turns the picture by 180 degrees about the viewing axis.
    const float flip[4][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    expectMatrix(*D3DXMatrixLookAtLH(&m, &eye, &at, &down), flip);
    // An eye moved to x = -2 looking at (0, 0, 4): the target lands on the view axis.
    D3DXVECTOR3 eye2(-2, 0, 0), at2(0, 0, 4);
    D3DXMatrixLookAtLH(&m, &eye2, &at2, &up);
    D3DXVECTOR3 p = apply(m, 0, 0, 4);
    EXPECT_NEAR(p.x, 0, 1e-5);
    EXPECT_NEAR(p.y, 0, 1e-5);
    EXPECT_NEAR(p.z, std::sqrt(20.0f), 1e-5);
    p = apply(m, -2, 0, 0);  // the eye itself is the origin
    EXPECT_NEAR(p.z, 0, 1e-5);
}

TEST(D3dxMatrix, PerspectiveMapsNearAndFarToZeroAndOne) {
    D3DXMATRIX m;
    D3DXMatrixPerspectiveFovLH(&m, 1.5707964f, 2.0f, 0.5f, 100.0f);
    const float q = 100.0f / 99.5f;
    const float want[4][4] = {{0.5f, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, q, 1}, {0, 0, -0.5f * q, 0}};
    expectMatrix(m, want, 1e-5f);
    EXPECT_NEAR(apply(m, 0, 0, 0.5f).z, 0.0f, 1e-6);
    EXPECT_NEAR(apply(m, 0, 0, 100.0f).z, 1.0f, 1e-6);
    // 45 degrees up at a 90-degree field of view is the top edge.
    EXPECT_NEAR(apply(m, 0, 10, 10).y, 1.0f, 1e-6);
}

}  // namespace
