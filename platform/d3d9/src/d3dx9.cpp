/*
 * d3dx9.cpp - texture creation and the matrix helpers of our d3dx9 layer.
 *
 * Matrices are row-vector, left-handed, as the accelerated path composes them:
 * world = Rz × Ry × Rx × S, view from a look-at, projection from a vertical field of view.
 * The formulas are the standard ones for that convention; products use single precision
 * like the callers' own arithmetic.
 */
#include "d3dx9.h"

#include <cmath>

HRESULT D3DXCreateTexture(IDirect3DDevice9* pDevice, UINT Width, UINT Height, UINT MipLevels,
                          DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                          IDirect3DTexture9** ppTexture) {
    if (!pDevice || !ppTexture) return D3DERR_INVALIDCALL;
    D3DCAPS9 caps;
    HRESULT hr = pDevice->GetDeviceCaps(&caps);
    if (FAILED(hr)) return hr;
    // Like the utility library, fit the request to what the device can hold: a size of 0
    // becomes 1, sizes are clamped to the largest texture, and only one level is made.
    if (Width == 0) Width = 1;
    if (Height == 0) Height = 1;
    if (Width > caps.MaxTextureWidth) Width = caps.MaxTextureWidth;
    if (Height > caps.MaxTextureHeight) Height = caps.MaxTextureHeight;
    (void)MipLevels;
    if (Format == D3DFMT_UNKNOWN) Format = D3DFMT_A8R8G8B8;
    if (Format == D3DFMT_R8G8B8) Format = D3DFMT_X8R8G8B8;
    return pDevice->CreateTexture(Width, Height, 1, Usage, Format, Pool, ppTexture, nullptr);
}

D3DXMATRIX* D3DXMatrixIdentity(D3DXMATRIX* pOut) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) pOut->m[i][j] = i == j ? 1.0f : 0.0f;
    return pOut;
}

D3DXMATRIX* D3DXMatrixMultiply(D3DXMATRIX* pOut, const D3DXMATRIX* pM1, const D3DXMATRIX* pM2) {
    D3DXMATRIX r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = pM1->m[i][0] * pM2->m[0][j] + pM1->m[i][1] * pM2->m[1][j] +
                        pM1->m[i][2] * pM2->m[2][j] + pM1->m[i][3] * pM2->m[3][j];
    *pOut = r;  // computed apart so that pOut may alias an input
    return pOut;
}

D3DXMATRIX* D3DXMatrixRotationX(D3DXMATRIX* pOut, float Angle) {
    const float c = std::cos(Angle), s = std::sin(Angle);
    D3DXMatrixIdentity(pOut);
    pOut->_22 = c;
    pOut->_23 = s;
    pOut->_32 = -s;
    pOut->_33 = c;
    return pOut;
}

D3DXMATRIX* D3DXMatrixRotationY(D3DXMATRIX* pOut, float Angle) {
    const float c = std::cos(Angle), s = std::sin(Angle);
    D3DXMatrixIdentity(pOut);
    pOut->_11 = c;
    pOut->_13 = -s;
    pOut->_31 = s;
    pOut->_33 = c;
    return pOut;
}

D3DXMATRIX* D3DXMatrixRotationZ(D3DXMATRIX* pOut, float Angle) {
    const float c = std::cos(Angle), s = std::sin(Angle);
    D3DXMatrixIdentity(pOut);
    pOut->_11 = c;
    pOut->_12 = s;
    pOut->_21 = -s;
    pOut->_22 = c;
    return pOut;
}

D3DXMATRIX* D3DXMatrixScaling(D3DXMATRIX* pOut, float sx, float sy, float sz) {
    D3DXMatrixIdentity(pOut);
    pOut->_11 = sx;
    pOut->_22 = sy;
    pOut->_33 = sz;
    return pOut;
}

D3DXMATRIX* D3DXMatrixTranslation(D3DXMATRIX* pOut, float x, float y, float z) {
    D3DXMatrixIdentity(pOut);
    pOut->_41 = x;
    pOut->_42 = y;
    pOut->_43 = z;
    return pOut;
}

namespace {
D3DXVECTOR3 normalize(const D3DXVECTOR3& v) {
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (len == 0.0f) return v;
    return D3DXVECTOR3(v.x / len, v.y / len, v.z / len);
}
D3DXVECTOR3 cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    return D3DXVECTOR3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
float dot(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
}  // namespace

D3DXMATRIX* D3DXMatrixLookAtLH(D3DXMATRIX* pOut, const D3DXVECTOR3* pEye, const D3DXVECTOR3* pAt,
                               const D3DXVECTOR3* pUp) {
    const D3DXVECTOR3 z = normalize(D3DXVECTOR3(pAt->x - pEye->x, pAt->y - pEye->y, pAt->z - pEye->z));
    const D3DXVECTOR3 x = normalize(cross(*pUp, z));
    const D3DXVECTOR3 y = cross(z, x);
    pOut->_11 = x.x, pOut->_12 = y.x, pOut->_13 = z.x, pOut->_14 = 0.0f;
    pOut->_21 = x.y, pOut->_22 = y.y, pOut->_23 = z.y, pOut->_24 = 0.0f;
    pOut->_31 = x.z, pOut->_32 = y.z, pOut->_33 = z.z, pOut->_34 = 0.0f;
    pOut->_41 = -dot(x, *pEye), pOut->_42 = -dot(y, *pEye), pOut->_43 = -dot(z, *pEye);
    pOut->_44 = 1.0f;
    return pOut;
}

D3DXMATRIX* D3DXMatrixPerspectiveFovLH(D3DXMATRIX* pOut, float fovy, float Aspect, float zn,
                                       float zf) {
    const float ys = 1.0f / std::tan(fovy / 2.0f);
    const float xs = ys / Aspect;
    for (auto& row : pOut->m)
        for (float& v : row) v = 0.0f;
    pOut->_11 = xs;
    pOut->_22 = ys;
    pOut->_33 = zf / (zf - zn);
    pOut->_34 = 1.0f;
    pOut->_43 = -zn * zf / (zf - zn);
    return pOut;
}
