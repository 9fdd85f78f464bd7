/*
 * ipp_image.h - our own implementation of the handful of IPP image functions that the
 * frame conversion library (Pixmill) calls.
 *
 * The functions keep the published IPP names, signatures, argument order, plane order and
 * status codes, so code written against IPP builds unchanged on top of them:
 *
 *   ippsCopy_8u, ippiCopy_8u_C1R                    plain copies
 *   ippiYCrCb420ToYCbCr422_8u_P3C2R                 planar 4:2:0 (Y, Cr, Cb) to Y0 Cb Y1 Cr
 *   ippiYUV420To{BGR,RGB}{555,565}_8u16u_P3C3R      planar YUV 4:2:0 to 16-bit RGB
 *   ippiYUV420ToRGB_8u_P3AC4R                       planar YUV 4:2:0 to R G B x (x kept)
 *   ippiYCbCr420To{BGR,RGB}_8u_P3C3R                planar YCbCr 4:2:0 to 24-bit RGB
 *   ippiMirror_8u_C3IR                              in-place mirror of a 3-channel picture
 *
 * Colour arithmetic is exact: every output equals the published real-valued formula rounded
 * to the nearest integer (halves upwards) and saturated to 0..255.
 *   YCbCr: R = 1.164(Y-16) + 1.596(Cr-128)
 *          G = 1.164(Y-16) - 0.813(Cr-128) - 0.392(Cb-128)
 *          B = 1.164(Y-16) + 2.017(Cb-128)
 *   YUV:   R = Y + 1.140(V-128)
 *          G = Y - 0.394(U-128) - 0.581(V-128)
 *          B = Y + 2.032(U-128)
 * One chroma sample serves a 2x2 block of luma samples. 16-bit outputs keep the top bits of
 * each 8-bit component; the first-named colour lies in the low bits, bit 15 of 555 is zero.
 *
 * 4:2:0 functions need even sizes: an odd width or height is reduced to the even size below,
 * that part is converted, and the warning ippStsDoubleSize is returned. A size below 2 is
 * ippStsSizeErr. A null pointer is ippStsNullPtrErr and nothing is written.
 *
 * The work is vectorised (SSE2, and AVX2 or AVX-512BW chosen at run time where the CPU has
 * them); the vector paths give the same bytes as the scalar path.
 */
#ifndef VCA_IPP_IMAGE_H
#define VCA_IPP_IMAGE_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define IPP_CALL __stdcall
#else
#define IPP_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t Ipp8u;
typedef uint16_t Ipp16u;
typedef int IppStatus;

typedef struct IppiSize {
    int width;
    int height;
} IppiSize;

typedef enum IppiAxis {
    ippAxsHorizontal = 0, /* about the horizontal axis: the rows turn upside down */
    ippAxsVertical = 1,   /* about the vertical axis: each row is reversed */
    ippAxsBoth = 2
} IppiAxis;

enum {
    ippStsNoErr = 0,
    ippStsDoubleSize = 35, /* warning: an odd size was reduced to even */
    ippStsSizeErr = -6,
    ippStsNullPtrErr = -8,
    ippStsMirrorFlipErr = -21
};

IppStatus IPP_CALL ippsCopy_8u(const Ipp8u* pSrc, Ipp8u* pDst, int len);

IppStatus IPP_CALL ippiCopy_8u_C1R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep,
                                   IppiSize roiSize);

/* pSrc is (Y, Cr, Cb); writes Y0 Cb Y1 Cr, each chroma row serving two output rows. */
IppStatus IPP_CALL ippiYCrCb420ToYCbCr422_8u_P3C2R(const Ipp8u* pSrc[3], int srcStep[3],
                                                   Ipp8u* pDst, int dstStep, IppiSize roiSize);

/* pSrc is (Y, U, V). */
IppStatus IPP_CALL ippiYUV420ToBGR555_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize);
IppStatus IPP_CALL ippiYUV420ToBGR565_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize);
IppStatus IPP_CALL ippiYUV420ToRGB555_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize);
IppStatus IPP_CALL ippiYUV420ToRGB565_8u16u_P3C3R(const Ipp8u* const pSrc[3], int srcStep[3],
                                                  Ipp16u* pDst, int dstStep, IppiSize roiSize);
IppStatus IPP_CALL ippiYUV420ToRGB_8u_P3AC4R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst,
                                             int dstStep, IppiSize roiSize);

/* pSrc is (Y, Cb, Cr). */
IppStatus IPP_CALL ippiYCbCr420ToBGR_8u_P3C3R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst,
                                              int dstStep, IppiSize roiSize);
IppStatus IPP_CALL ippiYCbCr420ToRGB_8u_P3C3R(const Ipp8u* pSrc[3], int srcStep[3], Ipp8u* pDst,
                                              int dstStep, IppiSize roiSize);

IppStatus IPP_CALL ippiMirror_8u_C3IR(Ipp8u* pSrcDst, int srcDstStep, IppiSize roiSize,
                                      IppiAxis flip);

#ifdef __cplusplus
}
#endif

#endif /* VCA_IPP_IMAGE_H */
