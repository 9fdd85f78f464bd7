/*
 * fisheye_kernels_scalar.cpp - the engine's kernels on one lane (VScalar of
 * fisheye_kernels_impl.h): the reference every wider set is held against, and the set
 * for processors without SSE2.
 */
#include "fisheye_kernels_impl.h"

const TFisheyeKernels* Fisheye_ScalarKernels() { return makeKernels<VScalar>(); }
