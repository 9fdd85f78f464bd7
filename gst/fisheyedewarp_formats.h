/*
 * fisheyedewarp_formats.h - the raw video formats the element carries and the engine's
 * frame descriptions for them.
 *
 * The engine takes four packed layouts; GStreamer names them by byte order. BGRx and BGRA
 * are the engine's RGB32 (B, G, R and a fourth byte the engine never writes), BGR is
 * RGB24, YUY2 and UYVY are the two 4:2:2 layouts of the same names. The element copies
 * whole rows between GStreamer's frames and the engine's buffers, so a description only
 * needs the size and the per-component layout of the format.
 */
#ifndef VCA_GST_FISHEYEDEWARP_FORMATS_H
#define VCA_GST_FISHEYEDEWARP_FORMATS_H

#include <gst/video/video.h>

#include <cstddef>
#include <cstdint>

#include "fisheye.h"

/* The caps string of the formats the element accepts and produces. */
#define FISHEYEDEWARP_FORMATS "{ BGRx, BGRA, BGR, YUY2, UYVY }"

/* The engine's pixel-format code for a GStreamer format, or pfNone when it has none. */
uint32_t fisheyeFormatOf(GstVideoFormat format);

/* Fills d as the engine's description of a width x height frame in the engine format pf
 * (pfRGB32, pfRGB24, pfYUY2 or pfUYVY), rows of width pixels. Returns false for any other
 * code or a zero size. */
bool fisheyeDescribe(uint32_t pf, uint32_t width, uint32_t height, TVImage* d);

/* Bytes of one row of d's pixels (width x bit count / 8) and the distance between rows. */
size_t fisheyeRowBytes(const TVImage& d);
size_t fisheyeRowPitch(const TVImage& d);

/* Copies rows between a GStreamer plane and an engine buffer: the smaller of the two row
 * lengths and row counts, so neither side is read or written past its end. Rows packed
 * on both sides (pitch equal to the row length) are copied as one block. */
void fisheyeCopyRows(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                     size_t rowBytes, size_t rows);

/* Copies rows of width 32-bit pixels and sets the fourth byte of each to 255 (opaque
 * alpha) in the same pass. */
void fisheyeCopyRowsOpaque(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch,
                           size_t width, size_t rows);

#endif /* VCA_GST_FISHEYEDEWARP_FORMATS_H */
