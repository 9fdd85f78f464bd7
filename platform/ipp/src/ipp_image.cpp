/*
 * ipp_image.cpp - the public IPP image functions: argument checks, the walk over the
 * picture, and the choice of kernel table.
 *
 * Principle of operation:
 *   1. Each function checks its pointers (ippStsNullPtrErr) and its size (ippStsSizeErr)
 *      before it touches the destination, so a refused call writes nothing.
 *   2. 4:2:0 functions reduce an odd width or height to even, convert that part and report
 *      ippStsDoubleSize; they hand each pair of rows sharing one chroma row to a kernel.
 *   3. The kernel table is chosen once, on first use, from what the CPU reports (AVX-512BW,
 *      else AVX2, else SSE2, else scalar); VCA_IPP_ISA may name a lower one for measuring.
 *      Tests may pin a table for their own thread.
 * Row offsets are computed in ptrdiff_t, so large steps cannot overflow int arithmetic.
 */
#include "ipp_image.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "ipp_kernels.h"

namespace vca_ipp {
namespace {

bool cpuHas(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
    switch (isa) {
        case Isa::Scalar:
            return true;
        case Isa::Sse2:
            return __builtin_cpu_supports("sse2");
        case Isa::Avx2:
            return __builtin_cpu_supports("avx2");
        case Isa::Avx512:
#if defined(__x86_64__)
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
            return false;
#endif
    }
    return false;
#else
    return isa == Isa::Scalar;
#endif
}

thread_local const Kernels* t_forced = nullptr;

}  // namespace

const Kernels* kernelsFor(Isa isa) {
    if (!cpuHas(isa)) return nullptr;
    switch (isa) {
        case Isa::Scalar:
            return scalarKernels();
        case Isa::Sse2:
            return sse2Kernels();
        case Isa::Avx2:
            return avx2Kernels();
        case Isa::Avx512:
            return avx512Kernels();
    }
    return nullptr;
}

Isa bestIsa() {
    if (kernelsFor(Isa::Avx512)) return Isa::Avx512;
    if (kernelsFor(Isa::Avx2)) return Isa::Avx2;
    if (kernelsFor(Isa::Sse2)) return Isa::Sse2;
    return Isa::Scalar;
}

namespace {

/* The instruction set the public functions use: the best the CPU offers, or a lower one
 * named by VCA_IPP_ISA (scalar, sse2, avx2, avx512) for measuring the others. All give the
 * same bytes; an unknown or unavailable name is ignored. */
Isa chosenIsa() {
    const Isa best = bestIsa();
    const char* name = std::getenv("VCA_IPP_ISA");
    if (!name) return best;
    const struct {
        const char* name;
        Isa isa;
    } names[] = {
        {"scalar", Isa::Scalar}, {"sse2", Isa::Sse2}, {"avx2", Isa::Avx2}, {"avx512", Isa::Avx512}};
    for (const auto& n : names) {
        if (std::strcmp(name, n.name) == 0 && n.isa <= best && kernelsFor(n.isa)) return n.isa;
    }
    return best;
}

}  // namespace

const Kernels& activeKernels() {
    static const Kernels* const best = kernelsFor(chosenIsa());
    return t_forced ? *t_forced : *best;
}

bool forceIsa(Isa isa) {
    const Kernels* k = kernelsFor(isa);
    if (!k) return false;
    t_forced = k;
    return true;
}

void clearForcedIsa() { t_forced = nullptr; }

}  // namespace vca_ipp

namespace {

using vca_ipp::RowOp;

inline const Ipp8u* rowOf(const Ipp8u* base, int step, int row) {
    return base + static_cast<ptrdiff_t>(step) * row;
}
inline Ipp8u* rowOf(Ipp8u* base, int step, int row) {
    return base + static_cast<ptrdiff_t>(step) * row;
}

/* Shared walk of every 4:2:0 function. planes are (Y, Cb, Cr) in kernel order. */
IppStatus convert420(RowOp op, const Ipp8u* const* pSrc, const int* srcStep, int cbIndex,
                     int crIndex, Ipp8u* pDst, int dstStep, IppiSize roi) {
    if (!pSrc || !srcStep || !pDst || !pSrc[0] || !pSrc[1] || !pSrc[2]) return ippStsNullPtrErr;
    if (roi.width < 2 || roi.height < 2) return ippStsSizeErr;
    const int w = roi.width & ~1, h = roi.height & ~1;
    const IppStatus status = (w != roi.width || h != roi.height) ? ippStsDoubleSize : ippStsNoErr;

    const vca_ipp::RowPairFn kernel = vca_ipp::activeKernels().rows[op];
    const Ipp8u* y = pSrc[0];
    const Ipp8u* cb = pSrc[cbIndex];
    const Ipp8u* cr = pSrc[crIndex];
    const int ys = srcStep[0], cbs = srcStep[cbIndex], crs = srcStep[crIndex];
    for (int j = 0; j < h / 2; ++j) {
        kernel(rowOf(y, ys, 2 * j), rowOf(y, ys, 2 * j + 1), rowOf(cb, cbs, j), rowOf(cr, crs, j),
               rowOf(pDst, dstStep, 2 * j), rowOf(pDst, dstStep, 2 * j + 1), w);
    }
    return status;
}

}  // namespace

extern "C" {

IppStatus IPP_CALL ippsCopy_8u(const Ipp8u* pSrc, Ipp8u* pDst, int len) {
    if (!pSrc || !pDst) return ippStsNullPtrErr;
    if (len <= 0) return ippStsSizeErr;
    std::memmove(pDst, pSrc, static_cast<size_t>(len));
    return ippStsNoErr;
}

IppStatus IPP_CALL ippiCopy_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                   IppiSize roiSize) {
    if (!pSrc || !pDst) return ippStsNullPtrErr;
    if (roiSize.width <= 0 || roiSize.height <= 0) return ippStsSizeErr;
    if (srcStep == roiSize.width && dstStep == roiSize.width) {
        // Both planes are contiguous: one copy of the whole block.
        std::memmove(pDst, pSrc,
                     static_cast<size_t>(roiSize.width) * static_cast<size_t>(roiSize.height));
        return ippStsNoErr;
    }
    for (int j = 0; j < roiSize.height; ++j) {
        std::memmove(rowOf(pDst, dstStep, j), rowOf(pSrc, srcStep, j),
                     static_cast<size_t>(roiSize.width));
    }
    return ippStsNoErr;
}

IppStatus IPP_CALL ippiYCrCb420ToYCbCr422_8u_P3C2R(const Ipp8u* pSrc[3], int srcStep[3],
                                                   Ipp8u* pDst, int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kToYuy2, pSrc, srcStep, 2, 1, pDst, dstStep, roiSize);
}

IppStatus IPP_CALL ippiYUV420ToBGR555_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kYuvToBgr555, pSrc, srcStep, 1, 2, reinterpret_cast<Ipp8u*>(pDst),
                      dstStep, roiSize);
}

IppStatus IPP_CALL ippiYUV420ToBGR565_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kYuvToBgr565, pSrc, srcStep, 1, 2, reinterpret_cast<Ipp8u*>(pDst),
                      dstStep, roiSize);
}

IppStatus IPP_CALL ippiYUV420ToRGB555_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kYuvToRgb555, pSrc, srcStep, 1, 2, reinterpret_cast<Ipp8u*>(pDst),
                      dstStep, roiSize);
}

IppStatus IPP_CALL ippiYUV420ToRGB565_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kYuvToRgb565, pSrc, srcStep, 1, 2, reinterpret_cast<Ipp8u*>(pDst),
                      dstStep, roiSize);
}

IppStatus IPP_CALL ippiYUV420ToRGB_8u_P3AC4R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst,
                                             int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kYuvToRgbx, pSrc, srcStep, 1, 2, pDst, dstStep, roiSize);
}

IppStatus IPP_CALL ippiYCbCr420ToBGR_8u_P3C3R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst,
                                              int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kYCbCrToBgr24, pSrc, srcStep, 1, 2, pDst, dstStep, roiSize);
}

IppStatus IPP_CALL ippiYCbCr420ToRGB_8u_P3C3R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst,
                                              int dstStep, IppiSize roiSize) {
    return convert420(vca_ipp::kYCbCrToRgb24, pSrc, srcStep, 1, 2, pDst, dstStep, roiSize);
}

IppStatus IPP_CALL ippiMirror_8u_C3IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize,
                                      IppiAxis flip) {
    if (!pSrcDst) return ippStsNullPtrErr;
    if (roiSize.width <= 0 || roiSize.height <= 0) return ippStsSizeErr;
    if (flip != ippAxsHorizontal && flip != ippAxsVertical && flip != ippAxsBoth) {
        return ippStsMirrorFlipErr;
    }
    const int w = roiSize.width, h = roiSize.height;
    if (flip == ippAxsHorizontal || flip == ippAxsBoth) {
        const vca_ipp::SwapFn swap = vca_ipp::activeKernels().swap;
        const size_t bytes = static_cast<size_t>(w) * 3;
        for (int j = 0; j < h / 2; ++j) {
            swap(rowOf(pSrcDst, srcDstStep, j), rowOf(pSrcDst, srcDstStep, h - 1 - j), bytes);
        }
    }
    if (flip == ippAxsVertical || flip == ippAxsBoth) {
        // Reversing pixels within a row is not on any hot path; a plain loop serves.
        for (int j = 0; j < h; ++j) {
            Ipp8u* row = rowOf(pSrcDst, srcDstStep, j);
            for (int a = 0, b = w - 1; a < b; ++a, --b) {
                for (int c = 0; c < 3; ++c) {
                    const Ipp8u t = row[3 * a + c];
                    row[3 * a + c] = row[3 * b + c];
                    row[3 * b + c] = t;
                }
            }
        }
    }
    return ippStsNoErr;
}

}  // extern "C"
