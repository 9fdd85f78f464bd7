/*
 * fisheye_colour.h - the engine's colour conversions (fisheye_colour.cpp tells which
 * range each uses and why).
 */
#ifndef VCA_FISHEYE_COLOUR_H
#define VCA_FISHEYE_COLOUR_H

#include <cstdint>

#include "fisheye.h"

// Converts H rows of W pixels of packed 4:2:2 output (pfYUY2 or pfUYVY order, rows
// 2 x dwSrcStride bytes apart) into B, G, R, 0 pixels (rows 4 x dwDstStride bytes apart)
// with the presentation's full-range 16.16 tables.
void Fisheye_Present422ToRgb32(const uint8_t* pSrc, uint32_t dwSrcStride, uint8_t* pDst,
                               uint32_t dwDstStride, uint32_t W, uint32_t H, bool bUyvy);

// 32-bit RGB rows (srcPitch bytes apart) into out's layout: packed 4:2:2 in studio swing
// (out.dwBitCount 16, pair order from out.pfPixelFormat) or 24-bit RGB; out.dwWidth x
// out.dwHeight pixels, dstPitch bytes per row.
void Fisheye_Rgb32ToStudio(const uint8_t* src, int32_t srcPitch, uint8_t* dst, uint32_t dstPitch,
                           const TVImage& out);
// The way back: out's layout into 32-bit RGB (the fourth byte untouched).
void Fisheye_StudioToRgb32(const uint8_t* src, uint32_t srcPitch, uint8_t* dst, int32_t dstPitch,
                           const TVImage& out);

#endif
