/*
 * fisheye_detect.cpp - automatic detection of the fisheye circle.
 *
 * A fisheye camera images the hemisphere as a bright disc on a dark frame. Principle of
 * operation:
 *  1. Under csInBuffer, lock the input read-only. The threshold is the live dwThreshold,
 *     or, when that is 0, the frame's integer mean brightness (64-bit sum, so any frame
 *     size is safe). A pixel is bright when the sum of its examined bytes (B, G, R for RGB
 *     input; the Y byte for 4:2:2) exceeds threshold x components.
 *  2. Every column is scanned from the top and from the bottom for its first bright
 *     pixel; columns with both edges inside the frame give a vertical midpoint. Every row
 *     is scanned from the left and from the right the same way; its edges are kept and
 *     rows with both edges give a horizontal midpoint. The medians are the centre (the
 *     frame's middle when a list is empty), so stray bright pixels are only outliers.
 *  3. After unlocking, the squared distances of every kept row edge from the centre are
 *     collected; the square root of their median is the radius (half the smaller side
 *     when no row had both edges).
 *  4. The centre and radius go into the live view (the option step hands them back to the
 *     caller); the focal length follows the radius (radius = focal x pi / 2).
 * The scratch lists live in the handle's detection buffer (16 bytes per entry: first
 * edges, last edges, and a list of two values per entry), allocated with the input format.
 */
#include "fisheye_detect.h"

#include <algorithm>
#include <cmath>

#include "fisheye_info.h"

namespace {

// Input bytes of one frame as the scans see them.
struct TDetectFrame {
    const uint8_t* pBase;  // buffer + component 0 offset
    size_t cbStep;         // bytes between pixels
    size_t cbRow;          // bytes between rows
    uint32_t W, H;
    uint32_t N;            // bytes examined per pixel
    uint32_t dwLimit;      // threshold x N: brighter means above this

    bool bright(uint32_t x, uint32_t y) const {
        const uint8_t* p = pBase + static_cast<size_t>(y) * cbRow + static_cast<size_t>(x) * cbStep;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < N; ++i) sum += p[i];
        return sum > dwLimit;
    }
};

// Integer mean of the first L bytes of every pixel, kept to its low 8 bits.
uint32_t meanBrightness(const TVImage& in, const uint8_t* pBuffer) {
    uint32_t L;
    switch (in.pfPixelFormat) {
    case pfYUY2:
    case pfUYVY:
    case pfUYVYAlt:
    case pfYUV420:
        L = 1;
        break;
    case pfRGB24:
    case pfRGB32:
        L = 3;
        break;
    default:
        return 255;
    }
    const size_t step = in.abyStep[0];
    const size_t row = step * in.dwStride;
    uint64_t sum = 0;  // 32 bits overflow above about 5.6 million bright RGB pixels
    for (uint32_t y = 0; y < in.dwHeight; ++y) {
        const uint8_t* p = pBuffer + in.adwOffset[0] + y * row;
        for (uint32_t x = 0; x < in.dwWidth; ++x, p += step) {
            for (uint32_t i = 0; i < L; ++i) sum += p[i];
        }
    }
    const uint64_t count = static_cast<uint64_t>(in.dwHeight) * in.dwWidth * L;
    return static_cast<uint32_t>(sum / count) & 0xFFu;
}

uint32_t median(uint32_t* list, size_t n) {
    std::sort(list, list + n);
    return list[n / 2];
}

// floor(sqrt(v)), exact for every 32-bit value.
uint32_t isqrt(uint32_t v) {
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return static_cast<uint32_t>(r);
}

uint32_t squaredDistance(int64_t dx, int64_t dy) {
    const uint64_t d = static_cast<uint64_t>(dx * dx + dy * dy);
    return d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
}

}  // namespace

int32_t Fisheye_DetectCircle(TFisheyeInfo* pInfo) {
    if (pInfo == nullptr || pInfo->csInBuffer == nullptr || pInfo->pOps == nullptr) return -1;
    TFisheyeView* L = &pInfo->tView;
    const TFisheyePathOps* ops = pInfo->pOps;
    EnterCriticalSection(pInfo->csInBuffer);
    void* pBuffer = nullptr;
    if (ops->pfnLockIn(pInfo->pPath, L, &pBuffer, fblmReadOnly) != 0) {
        LeaveCriticalSection(pInfo->csInBuffer);
        return -1;
    }
    auto unlock = [pInfo, ops] {
        ops->pfnUnlockIn(pInfo->pPath);
        LeaveCriticalSection(pInfo->csInBuffer);
    };

    const TVImage in = L->tInFormat;
    const uint32_t W = in.dwWidth, H = in.dwHeight;
    const uint32_t C = pInfo->dwDetectEntries;
    // Without a frame, or with scratch too small for it, there is nothing to scan: leave
    // the circle as it is.
    if (pBuffer == nullptr || W == 0 || H == 0 || pInfo->pDetectBuffer == nullptr || C < std::max(W, H) ||
        in.abyStep[0] == 0) {
        unlock();
        return -1;
    }
    uint32_t* first = static_cast<uint32_t*>(pInfo->pDetectBuffer);
    uint32_t* last = first + C;
    uint32_t* list = last + C;  // 2C values

    uint32_t T = L->dwThreshold;
    if (T == 0) T = meanBrightness(in, static_cast<const uint8_t*>(pBuffer));
    const bool packed422 = in.pfPixelFormat == pfYUY2 || in.pfPixelFormat == pfUYVY ||
                           in.pfPixelFormat == pfUYVYAlt;
    TDetectFrame f;
    f.pBase = static_cast<const uint8_t*>(pBuffer) + in.adwOffset[0];
    f.cbStep = in.abyStep[0];
    f.cbRow = f.cbStep * in.dwStride;
    f.W = W;
    f.H = H;
    f.N = packed422 ? 1 : std::max<uint32_t>(1, std::min<uint32_t>(in.dwComponents, f.cbStep));
    f.dwLimit = T * f.N;

    // Vertical centre from the columns.
    size_t n = 0;
    for (uint32_t x = 0; x < W; ++x) {
        uint32_t top = 0;
        for (uint32_t y = 0; y < H; ++y) {
            if (f.bright(x, y)) {
                top = y;
                break;
            }
        }
        uint32_t bottom = H - 1;
        for (uint32_t y = H - 1; y >= 1; --y) {
            if (f.bright(x, y)) {
                bottom = y;
                break;
            }
        }
        if (top != 0 && bottom != H - 1) list[n++] = (top + bottom) >> 1;
    }
    const uint32_t cy = n != 0 ? median(list, n) : H / 2;

    // Horizontal centre from the rows; the edges are kept for the radius.
    n = 0;
    for (uint32_t y = 0; y < H; ++y) {
        uint32_t left = 0;
        for (uint32_t x = 0; x < W; ++x) {
            if (f.bright(x, y)) {
                left = x;
                break;
            }
        }
        uint32_t right = W - 1;
        for (uint32_t x = W - 1; x >= 1; --x) {
            if (f.bright(x, y)) {
                right = x;
                break;
            }
        }
        first[y] = left;
        last[y] = right;
        if (left != 0 && right != W - 1) list[n++] = (left + right) >> 1;
    }
    const uint32_t cx = n != 0 ? median(list, n) : W / 2;

    unlock();

    // Radius from the distances of the row edges.
    n = 0;
    for (uint32_t y = 0; y < H; ++y) {
        if (first[y] == 0 || last[y] == W - 1) continue;
        const int64_t dy = static_cast<int64_t>(y) - cy;
        list[n++] = squaredDistance(static_cast<int64_t>(first[y]) - cx, dy);
        list[n++] = squaredDistance(static_cast<int64_t>(last[y]) - cx, dy);
    }
    const uint32_t radius = n != 0 ? isqrt(median(list, n)) : std::min(W, H) / 2;

    L->iCenterX = static_cast<int32_t>(cx);
    L->iCenterY = static_cast<int32_t>(cy);
    L->dwRadius = radius;
    L->fFocal = static_cast<float>(radius * 0.6366197723675814);
    return 0;
}
