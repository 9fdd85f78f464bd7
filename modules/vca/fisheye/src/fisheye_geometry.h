/*
 * fisheye_geometry.h - the virtual camera: where in the fisheye frame each output pixel
 * of the dewarped view comes from.
 *
 * Used by the option procedure (coefficients, probe points, the view-limiting loop) and by
 * the software renderer (one output row at a time).
 */
#ifndef VCA_FISHEYE_GEOMETRY_H
#define VCA_FISHEYE_GEOMETRY_H

#include <cstdint>

#include "fisheye.h"

struct TFisheyeInfo;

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

// The row setup of output row y (dwWidth > 0) of record p.
void Fisheye_RowSetup(const TFisheyeInfo* p, int32_t y, uint32_t dwWidth, TFisheyeRowSetup* s);

// Angle factor phi(u) from the table, starting the segment search at the record's cached
// segment and updating the cache.
float Fisheye_TableLookup(TFisheyeInfo* p, float u);

// Degrees to float radians, then cos and sin in double precision, stored as float.
void Fisheye_CosSin(int32_t iDegrees, float* pCos, float* pSin);

// q and K0..K5 from the current tilt, pan, rotate, focal length and scale.
void Fisheye_UpdateCoefficients(TFisheyeInfo* p);

// fScale from fFocal, dwZoom and the record's own output height; unchanged without output.
void Fisheye_UpdateScale(TFisheyeInfo* p);

// Source limits from the input size and the interpolation method.
void Fisheye_UpdateSourceLimits(TFisheyeInfo* p);

// Output centre and the eight probe points from the output size.
void Fisheye_UpdateProbePoints(TFisheyeInfo* p);

// Full mapping of output pixel (x, y): true with the source position when the pixel sees
// the fisheye image, false when it lies behind the lens or outside the source limits.
bool Fisheye_MapFull(TFisheyeInfo* p, int32_t x, int32_t y, float* pSx, float* pSy);

// Incremental mapping of the whole output row y (x = 0 .. dwWidth-1), from the row's
// first point mapped in full; keeps the running values in the record. Writes the source position of
// each pixel and inside[x] = 1 where it sees the image. Gives the same inside/outside
// verdict for the lens as the full mapping.
void Fisheye_MapRow(TFisheyeInfo* p, int32_t y, uint32_t dwWidth, float* pSx, float* pSy,
                    uint8_t* pInside);

// The same for a record that is only read (several threads may map rows of one frame);
// the lookup cache is c; pStart (may be null) receives the row's first point.
void Fisheye_MapRowConst(const TFisheyeInfo* p, TFisheyeLookupCursor* c, int32_t y, uint32_t dwWidth,
                         float* pSx, float* pSy, uint8_t* pInside, TFisheyeRowStart* pStart);

// The view-limiting loop for caller record R; 0, or -1 after restoring the last rendered
// state. Called with csOptions held.
int32_t Fisheye_LimitView(TFisheyeInfo* L, TFisheyeOptions* R);

#endif
