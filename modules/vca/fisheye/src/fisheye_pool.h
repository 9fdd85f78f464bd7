/*
 * fisheye_pool.h - the library's worker pool for splitting a frame's rows over the cores.
 *
 * One pool per process, created on first use and joined when the library is unloaded.
 * A job is a range of rows cut into a few chunks per thread, which the calling thread and
 * the workers that wake in time take one at a time, so a late worker only leaves its share
 * to the others. Only one job runs at a time: a caller that finds the pool busy (another
 * handle rendering on another thread) works its whole range alone, with the same result.
 */
#ifndef VCA_FISHEYE_POOL_H
#define VCA_FISHEYE_POOL_H

#include <cstdint>

using TFisheyeRowsProc = void (*)(void* pContext, uint32_t dwFirstRow, uint32_t dwEndRow);

// Runs proc over rows [0, dwRows) split over the pool's threads; returns when all are done.
void Fisheye_ParallelRows(uint32_t dwRows, TFisheyeRowsProc proc, void* pContext);

// Number of threads a job uses (the caller included); 0 restores the default, which is the
// machine's core count (or FISHEYE_THREADS from the environment, 1 to 64). 1 renders on
// the calling thread only.
void Fisheye_SetRenderThreads(uint32_t dwThreads);
uint32_t Fisheye_GetRenderThreads();

#endif
