/*
 * fisheye_info.h - the engine's per-handle record TFisheyeInfo.
 *
 * Principle of operation:
 *   1. A handle is the address of its record. The record holds the live view, the render
 *      snapshot (a copy of the live view, nothing else), the path in use (a pointer to its
 *      static operation table and one to its state), the states of both paths, the locks
 *      and the circle-detection scratch.
 *   2. Every resource has one owner: each path's state owns its frames, mapping table and
 *      device objects; the record owns the two states, the scratch and the locks, and
 *      Fisheye_Release frees them in one place.
 *   3. Locks are taken in the order csRender, csOptions, csInBuffer, csOutBuffer.
 */
#ifndef VCA_FISHEYE_INFO_H
#define VCA_FISHEYE_INFO_H

#include <cstdint>

#include "fisheye.h"
#include "fisheye_lock.h"
#include "fisheye_path.h"
#include "fisheye_view.h"

// One 8-byte entry of the mapping table per output pixel, in traversal order.
struct TFisheyeMapEntry {
    uint16_t wSrcX;  // integer part of the source x; 0xFFFF marks a pixel outside the image
    uint16_t wSrcY;  // integer part of the source y
    uint8_t byW00;   // weight of (x, y), 1/128 units
    uint8_t byW10;   // weight of (x+1, y)
    uint8_t byW01;   // weight of (x, y+1)
    uint8_t byW11;   // weight of (x+1, y+1)
};
static_assert(sizeof(TFisheyeMapEntry) == 8, "mapping table entries are 8 bytes");

constexpr uint16_t kMapOutside = 0xFFFF;

struct TFisheyeInfo {
    TFisheyeView tView;      // live: edited by Fisheye_SetOptions under csOptions
    TFisheyeView tSnapshot;  // rendered from; refreshed from tView under csOptions
    uint32_t bSnapshotValid;

    // The path in use: its table and its state (one of the two below).
    const TFisheyePathOps* pOps;
    void* pPath;
    // The states of the two paths, made with the handle. The accelerated one also holds
    // the device settings of Fisheye_D3DSetOptions, kept while the software path runs.
    void* pSoftPath;
    void* pAccelPath;

    // Circle-detection scratch: 16 bytes per entry.
    void* pDetectBuffer;
    uint32_t dwDetectEntries;

    TCriticalSection* csOptions;
    TCriticalSection* csInBuffer;
    TCriticalSection* csOutBuffer;
    // Taken by Fisheye_OneFrame before any other lock, so that two threads rendering the
    // same handle never refresh the snapshot while the other renders from it.
    TCriticalSection* csRender;
};

#endif
