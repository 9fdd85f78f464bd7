/*
 * fisheye_view.h - the view: the caller's 39 option words and the geometry derived from
 * them, as one plain value.
 *
 * Principle of operation:
 *   1. A handle keeps two views: the live one that Fisheye_SetOptions edits and the render
 *      snapshot that Fisheye_OneFrame copies from it (a plain assignment) and renders from,
 *      so a view change never tears a frame.
 *   2. A view owns nothing. The pBuffer members of its two descriptions stay null inside
 *      the engine: frames, the mapping table and device objects belong to the path that
 *      made them (fisheye_path.h), so a copied view never shares anything that is freed.
 *   3. The option words lead the view exactly as TFisheyeOptions lays them out; the
 *      derived geometry follows (fisheye_geometry.h computes it).
 */
#ifndef VCA_FISHEYE_VIEW_H
#define VCA_FISHEYE_VIEW_H

#include <cstddef>
#include <cstdint>

#include "fisheye.h"

struct TFisheyeProbePoint {
    int32_t x;
    int32_t y;
};

struct TFisheyeView {
    // 1. Option words, in the order and widths of TFisheyeOptions.
    uint32_t dwFlags;  // not kept up to date
    uint32_t bLimitView;
    TVImage tInFormat;
    TVImage tOutFormat;
    int32_t iCenterX;
    int32_t iCenterY;
    uint32_t dwRadius;
    int32_t iOffsetX;
    int32_t iOffsetY;
    int32_t iTilt;
    int32_t iPan;
    int32_t iRotate;
    uint32_t dwZoom;
    uint32_t bUpsideDown;
    uint32_t dwInterpolation;
    uint32_t dwThreshold;
    uint32_t bAcceleration;

    // 2. Derived geometry.
    float fCosTilt, fCosPan, fCosRotate;
    float fSinTilt, fSinPan, fSinRotate;
    float fFocal;  // fisheye pixels per radian
    float fScale;  // view-plane units per output pixel
    uint32_t dwOutCenterX, dwOutCenterY;
    uint32_t dwSrcLimitX, dwSrcLimitY;
    float fK0, fK1, fK2, fQ;  // U*D, V*D and D per output x step; 1/f^2
    TFisheyeProbePoint atProbe[8];  // on the border of the output, for the view limit

    // Counts the option changes that move the mapping of some output pixel; a mapping
    // table built for another count is rebuilt.
    uint32_t dwMapEpoch;
};

static_assert(offsetof(TFisheyeView, bLimitView) == offsetof(TFisheyeOptions, bLimitView));
static_assert(offsetof(TFisheyeView, tInFormat) == offsetof(TFisheyeOptions, tInFormat));
static_assert(offsetof(TFisheyeView, tOutFormat) == offsetof(TFisheyeOptions, tOutFormat));
static_assert(offsetof(TFisheyeView, iCenterX) == offsetof(TFisheyeOptions, iCenterX));
static_assert(offsetof(TFisheyeView, bAcceleration) == offsetof(TFisheyeOptions, bAcceleration));

// Bytes of the option words (156 on a 32-bit build; the record's tail padding excluded).
constexpr size_t kFisheyeOptionBytes = offsetof(TFisheyeOptions, bAcceleration) + sizeof(uint32_t);

// The option changes that move the mapping of some output pixel (dwMapEpoch).
constexpr uint32_t kFisheyeMappingMask = fofOutFormat | fofCenter | fofRadius | fofOffset | fofTilt |
                                         fofPan | fofRotate | fofZoom | fofInterpolation |
                                         fofAutoCalibrate;

#endif
