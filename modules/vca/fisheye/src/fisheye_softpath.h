/*
 * fisheye_softpath.h - the software path's state and its format helpers.
 *
 * The state owns the two frames, the presentation image and the mapping table; the
 * renderer (fisheye_resample.cpp) and the presentation (fisheye_present.cpp) work on it
 * with a view, the operations of g_tSoftPathOps (fisheye_softpath.cpp) manage it.
 */
#ifndef VCA_FISHEYE_SOFTPATH_H
#define VCA_FISHEYE_SOFTPATH_H

#include <cstdint>

#include "fisheye.h"
#include "fisheye_info.h"
#include "fisheye_kernels.h"

// What the row kernel and the entry mapper are chosen by: the input layout, the output
// pixel size, the method, and the kernel table and drawing mode of the rendering thread.
struct TFisheyeRowKey {
    uint32_t pfIn;
    int32_t iInStep;
    int32_t p;  // input chroma position
    int32_t iOutStepBytes;
    uint32_t dwInterp;
    const TFisheyeKernels* pKernels;
    bool bRowKernels;
    bool operator==(const TFisheyeRowKey&) const = default;
};

// The row kernel and entry mapper of the frames, chosen when their key changes.
struct TFisheyeRowChoice {
    TFisheyeRowKey tKey;
    TFisheyeRowProc pfnRow;
    TFisheyeMapEntriesProc pfnMapEntries;  // null for a method that writes nothing
};

struct TFisheyeSoftPath {
    // The frames, laid out by the live view's descriptions; null until described.
    void* pIn;
    void* pOut;
    uint64_t dwInBytes;   // the frame plus the room its reads may reach past it (slack excluded)
    uint32_t dwOutBytes;
    // RGB image that 4:2:2 output is converted into for drawing; owns its pBuffer.
    TVImage tPresentImage;
    uint64_t dwPresentBytes;

    // Mapping table: one entry per output pixel. The first dwMapRows rows are valid for
    // the view whose epoch, source limits and output size are recorded here.
    TFisheyeMapEntry* ptMap;
    uint32_t dwMapCapacity;  // entries
    uint32_t dwMapRows;
    uint32_t dwMapEpoch;
    uint32_t dwMapSrcLimitX, dwMapSrcLimitY, dwMapOutWidth, dwMapOutHeight;

    // The frames' row kernel; pfnRow is null until a frame chooses it.
    TFisheyeRowChoice tRows;
};

// Describes img as format pf with the given width, height and pitch: a pitch below the
// width becomes the width; the per-format fields come from the format's layout (other
// codes keep only width, height, pitch and code). -1 when the buffer size of the
// description does not fit in 32 bits (img then unchanged).
int32_t Fisheye_Describe(TVImage* img, uint32_t pf, uint32_t w, uint32_t h, uint32_t stride);

// dwBitCount x dwHeight x dwStride / 8 of a description, or -1 when it exceeds 32 bits.
int64_t Fisheye_BufferSize(const TVImage& img);

// True for the input formats the engine renders from.
bool Fisheye_IsInputFormat(uint32_t pf);

// True when out is laid out in the family of in (both RGB, or both packed 4:2:2), so that
// the writers chosen for the input can write it. An input change alone can leave an
// output of the other family behind; no frame is rendered into it.
bool Fisheye_OutputFitsInput(const TVImage& in, const TVImage& out);

#endif
