/*
 * ipp_kernels.h - the row kernels behind the IPP image functions, one table per instruction
 * set (scalar reference, SSE2, AVX2, AVX-512BW).
 *
 * The public functions in ipp_image.cpp check their arguments, walk the picture two rows at
 * a time (the two rows that share one chroma row) and hand each pair to a kernel from the
 * table chosen once for the CPU (AVX-512BW, else AVX2, else SSE2, else scalar). The vector kernels
 * convert whole vector blocks and pass the remainder of a row to the scalar kernel, so every table
 * gives the same bytes.
 *
 * Not part of the public interface; tests use it to run each table against the scalar one.
 */
#ifndef VCA_IPP_KERNELS_H
#define VCA_IPP_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace vca_ipp {

/* What a row-pair kernel writes. */
enum RowOp : int {
    kYCbCrToBgr24 = 0, /* B G R */
    kYCbCrToRgb24,     /* R G B */
    kYuvToRgbx,        /* R G B and the fourth byte left as it was */
    kYuvToBgr555,      /* B in bits 0-4, G 5-9, R 10-14 */
    kYuvToBgr565,      /* B in bits 0-4, G 5-10, R 11-15 */
    kYuvToRgb555,      /* R in bits 0-4, G 5-9, B 10-14 */
    kYuvToRgb565,      /* R in bits 0-4, G 5-10, B 11-15 */
    kToYuy2,           /* Y0 Cb Y1 Cr */
    kRowOpCount
};

/* Bytes each output pixel takes, by RowOp. */
constexpr int kRowOpBytes[kRowOpCount] = {3, 3, 4, 2, 2, 2, 2, 2};

/* Converts two luma rows (y0, y1) that share one chroma row (cb, cr) into d0 and d1; w is
 * the number of pixels and is even. */
using RowPairFn = void (*)(const uint8_t* y0, const uint8_t* y1, const uint8_t* cb,
                           const uint8_t* cr, uint8_t* d0, uint8_t* d1, int w);

/* Exchanges n bytes between a and b (the two may not overlap). */
using SwapFn = void (*)(uint8_t* a, uint8_t* b, size_t n);

struct Kernels {
    RowPairFn rows[kRowOpCount];
    SwapFn swap;
};

enum class Isa : int { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

/* The table for an instruction set, or nullptr when this CPU (or build) lacks it. */
const Kernels* kernelsFor(Isa isa);

/* The best instruction set this CPU offers. */
Isa bestIsa();

/* The table the public functions use on the calling thread. */
const Kernels& activeKernels();

/* Tests only: makes the public functions on the calling thread use one instruction set.
 * Returns false (and changes nothing) when the CPU lacks it. */
bool forceIsa(Isa isa);
void clearForcedIsa();

/* Per-table factories, defined in the kernel units. */
const Kernels* scalarKernels();
const Kernels* sse2Kernels();
const Kernels* avx2Kernels();
const Kernels* avx512Kernels();

}  // namespace vca_ipp

#endif
