/*
 * vimage_internal.h - helpers shared by the vimage units (not part of the interface).
 */
#ifndef VCA_VIMAGE_INTERNAL_H
#define VCA_VIMAGE_INTERNAL_H

#include <cstddef>

#include "vimage_types.h"

namespace vimage_detail {

// The format code as this module reads it: the record's low byte, signed.
int formatCode(const TVImage* img);

// dwStride x dwHeight x dwBitCount / 8; false when it does not fit in 32 bits.
bool bufferSize(const TVImage* img, size_t* size);

}  // namespace vimage_detail

#endif
