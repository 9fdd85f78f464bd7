/*
 * fisheye_kernels.h - the engine's per-pixel kernels, one table per instruction set.
 *
 * Principle of operation:
 *   1. Everything the engine does per pixel lives here: mapping a row of the view onto
 *      the fisheye frame, turning mapped positions into table entries, and drawing a row
 *      from table entries (RGB and 4:2:2 writers, nearest and bilinear). Everything done
 *      once per row or per frame (the row's first point, its lens run, the frame layout)
 *      is done by the callers.
 *   2. The kernels are written once (fisheye_kernels_impl.h) over a small vector
 *      vocabulary and compiled per instruction set: fisheye_kernels_scalar.cpp (one lane),
 *      fisheye_kernels_sse2.cpp (four 32-bit lanes), fisheye_kernels_avx2.cpp (eight). The
 *      same IEEE float operations in the same order and the same integer arithmetic run in
 *      every lane, so every table gives the same bits as the scalar one.
 *   3. The table is chosen once per process: the widest set the processor has, lowered by
 *      FISHEYE_ISA=scalar|sse2|avx2 in the environment (for tests and measurement). A row
 *      kernel is picked from the table by the frame's pixel layout and method.
 *
 * Internal to the engine; tests use it to hold every set against the scalar one.
 */
#ifndef VCA_FISHEYE_KERNELS_H
#define VCA_FISHEYE_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "fisheye_geometry.h"
#include "fisheye_info.h"
#include "fisheye_resample.h"

// One frame as the row kernels see it.
struct TFisheyeFrame {
    const uint8_t* pIn;   // input component 0 of pixel (0, 0)
    ptrdiff_t iInStep;    // bytes to the right neighbour
    ptrdiff_t iInRow;     // bytes to the row below
    uint32_t dwInStride;  // input row length in pixels
    bool bInGather;       // every input byte offset fits a signed 32-bit lane
    uint8_t* pOut;        // output pixel of index 0 in row 0 (traversal order)
    ptrdiff_t iOutStep;   // bytes to the next pixel in traversal order (negative upside down)
    ptrdiff_t iOutRow;    // bytes to the next row in traversal order
    uint32_t W, H;
    uint32_t dwOutStride;  // output row length in pixels
    bool bUpsideDown;
    int32_t p;           // input chroma position: U of a pair relative to its first Y
    int32_t pOutChroma;  // the same in the output's own layout
    uint32_t dwInterp;
    const TFisheyeMapEntry* pMap;
    TFisheyeFillProc fill;
    TFisheyeNearestProc nearest;
    TFisheyeBilinearProc bilinear;
};

// Draws pixels [i0, i1) of traversal row y of the frame from the row's table entries e
// (entry i for pixel i); i0 is even.
using TFisheyeRowProc = void (*)(const TFisheyeFrame& f, const TFisheyeMapEntry* e, uint32_t y,
                                 uint32_t i0, uint32_t i1);

// Maps a row: source position of each pixel and inside[x] = 1 where it sees the image.
using TFisheyeMapRowProc = void (*)(const TFisheyeRowSetup& s, uint32_t dwWidth, float* pSx,
                                    float* pSy, uint8_t* pInside);

// Maps pixels [x0, x1) of a row straight into table entries pOut[x0 .. x1) (nearest:
// truncated position; bilinear: position and weights; 0xFFFF in x outside), the same bytes
// as mapping them and building each entry.
using TFisheyeMapEntriesProc = void (*)(const TFisheyeRowSetup& s, uint32_t x0, uint32_t x1,
                                        TFisheyeMapEntry* pOut);

// Row kernel layouts.
enum TFisheyeRowLayout : int {
    frlRgbNearest = 0,    // + (in 4 ? 2 : 0) + (out 4 ? 1 : 0)
    frlRgbBilinear = 4,   // + (in 4 ? 2 : 0) + (out 4 ? 1 : 0)
    frlYuvNearest = 8,    // + (p > 0 ? 1 : 0)
    frlYuvBilinear = 10,  // + (p > 0 ? 1 : 0)
    frlCount = 12
};

struct TFisheyeKernels {
    TFisheyeMapRowProc mapRow;
    TFisheyeMapEntriesProc mapEntries[2];  // [0] nearest, [1] bilinear
    TFisheyeRowProc rows[frlCount];
};

enum class TFisheyeIsa : int { Scalar = 0, Sse2 = 1, Avx2 = 2 };

// The table of an instruction set, or nullptr when this processor (or build) lacks it.
const TFisheyeKernels* Fisheye_KernelsFor(TFisheyeIsa isa);

// The set the engine uses: the widest the processor has, or the lower one FISHEYE_ISA
// names. Read once per process.
TFisheyeIsa Fisheye_DefaultIsa();

// The table in use on the calling thread (the renderer resolves it once per frame on the
// thread that calls it and hands it to its workers).
const TFisheyeKernels& Fisheye_ActiveKernels();

// Tests only: the calling thread uses one set. False (nothing changed) when the processor
// lacks it. Clearing returns to the default.
bool Fisheye_ForceIsa(TFisheyeIsa isa);
void Fisheye_ClearForcedIsa();

// Per-table factories, defined in the kernel units.
const TFisheyeKernels* Fisheye_ScalarKernels();
const TFisheyeKernels* Fisheye_Sse2Kernels();
const TFisheyeKernels* Fisheye_Avx2Kernels();

#endif
