/*
 * fisheye_geometry.h - the virtual camera: where in the fisheye frame each output pixel
 * of the dewarped view comes from.
 *
 * Works on a view (fisheye_view.h) only. Used by the option procedure (coefficients,
 * probe points, the view-limiting loop) and by the software renderer (one output row at a
 * time, from the render snapshot).
 */
#ifndef VCA_FISHEYE_GEOMETRY_H
#define VCA_FISHEYE_GEOMETRY_H

#include <cstdint>

#include "fisheye.h"
#include "fisheye_view.h"

// One row of the angle table: segment b evaluates c + m*u with row b+1.
struct TFisheyeAngleRow {
    float u;  // upper breakpoint of the segment
    float c;
    float m;
};
constexpr int kAngleSegments = 164;
// The 164 rows (row j at index j-1).
const TFisheyeAngleRow* Fisheye_AngleTable();

// The cached segment and argument of the last lookup; a thread mapping rows of its own
// keeps its own cursor.
struct TFisheyeLookupCursor {
    int32_t iSegment;
    float fLastU;
};
float Fisheye_CursorLookup(TFisheyeLookupCursor* c, float u);

// The same value through the index on the bits of u (no cache; used for whole rows).
float Fisheye_IndexedLookup(float u);

// D, U, V of a row's first point.
struct TFisheyeRowStart {
    float fD, fU, fV;
};

// What the row mapping needs of one output row, computed once per row by the geometry:
// the row's first point mapped in full and the linear steps of U*D, V*D and D along x.
struct TFisheyeRowSetup {
    float fU0, fV0;           // U, V of pixel 0 (mapped in full)
    float fD0, fUD0, fVD0;    // D, U*D, V*D of pixel 0
    float fK0, fK1, fK2;      // per-pixel steps of U*D, V*D and -D
    float fQ;                 // 1 / f^2
    float fCx, fCy;           // fisheye centre
    float fLimX, fLimY;       // source limits
    uint32_t dwInBegin;       // pixels [dwInBegin, dwInEnd) lie in front of the lens
    uint32_t dwInEnd;
};

// The index on the bits of u: key = bits >> kSegmentKeyShift; keys below kSegmentKeyLow
// take segment 0, keys from kSegmentKeyHigh on the last; the others the segment at
// index key - kSegmentKeyLow, which is the answer or one below it.
constexpr uint32_t kSegmentKeyShift = 16;
constexpr uint32_t kSegmentKeyLow = 0x3A80u;   // u = 2^-10
constexpr uint32_t kSegmentKeyHigh = 0x4B00u;  // u = 2^23
const int32_t* Fisheye_SegmentIndex();

// The row setup of output row y (dwWidth > 0) of view p.
void Fisheye_RowSetup(const TFisheyeView* p, int32_t y, uint32_t dwWidth, TFisheyeRowSetup* s);

// Degrees to float radians, then cos and sin in double precision, stored as float.
void Fisheye_CosSin(int32_t iDegrees, float* pCos, float* pSin);

// q and K0..K2 from the current tilt, pan, rotate, focal length and scale.
void Fisheye_UpdateCoefficients(TFisheyeView* p);

// fScale from fFocal, dwZoom and the view's own output height; unchanged without output.
void Fisheye_UpdateScale(TFisheyeView* p);

// Source limits from the input size and the interpolation method.
void Fisheye_UpdateSourceLimits(TFisheyeView* p);

// Output centre and the eight probe points from the output size.
void Fisheye_UpdateProbePoints(TFisheyeView* p);

// Full mapping of output pixel (x, y): true with the source position when the pixel sees
// the fisheye image, false when it lies behind the lens or outside the source limits. The
// lookup cache is c.
bool Fisheye_MapFull(const TFisheyeView* p, TFisheyeLookupCursor* c, int32_t x, int32_t y, float* pSx,
                     float* pSy);

// Incremental mapping of the whole output row y (x = 0 .. dwWidth-1), from the row's
// first point mapped in full. Writes the source position of each pixel and inside[x] = 1
// where it sees the image; gives the same inside/outside verdict for the lens as the full
// mapping. Several threads may map rows of one view, each with its own lookup cache c;
// pStart (may be null) receives the row's first point.
void Fisheye_MapRowConst(const TFisheyeView* p, TFisheyeLookupCursor* c, int32_t y, uint32_t dwWidth,
                         float* pSx, float* pSy, uint8_t* pInside, TFisheyeRowStart* pStart);

// The view-limiting loop: while a probe point of live view L sees no picture, moves each
// of the tilt, pan, offset and zoom named in dwFlags a step back toward the rendered view
// P. 0 when the view fits (L then holds the values it fits with), -1 when it still does
// not after 32 steps.
int32_t Fisheye_LimitView(TFisheyeView* L, const TFisheyeView* P, uint32_t dwFlags);

#endif
