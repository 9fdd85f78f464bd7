/*
 * fisheye_kernels.cpp - choosing the engine's kernel table.
 *
 * Principle of operation:
 *   1. Each instruction set's table is built by its own unit (fisheye_kernels_*.cpp) from
 *      one body; a set is offered only when the processor reports it.
 *   2. The engine's table is chosen once per process: the widest set offered, or a lower
 *      one named by FISHEYE_ISA (scalar, sse2, avx2) for measuring the others. An unknown
 *      or unavailable name is ignored. All tables give the same bytes.
 *   3. Tests may force a set on their own thread; the renderer resolves the table on the
 *      thread that calls it and hands it to its workers with the frame.
 */
#include "fisheye_kernels.h"

#include <cstdlib>
#include <cstring>

namespace {

bool cpuHas(TFisheyeIsa isa) {
#if defined(__x86_64__) || defined(__i386__)
    switch (isa) {
        case TFisheyeIsa::Scalar:
            return true;
        case TFisheyeIsa::Sse2:
            return __builtin_cpu_supports("sse2");
        case TFisheyeIsa::Avx2:
            return __builtin_cpu_supports("avx2");
    }
    return false;
#else
    return isa == TFisheyeIsa::Scalar;
#endif
}

thread_local const TFisheyeKernels* t_forced = nullptr;

TFisheyeIsa chooseIsa() {
    TFisheyeIsa best = TFisheyeIsa::Scalar;
    for (TFisheyeIsa isa : {TFisheyeIsa::Sse2, TFisheyeIsa::Avx2})
        if (Fisheye_KernelsFor(isa)) best = isa;
    const char* name = std::getenv("FISHEYE_ISA");
    if (!name) return best;
    const struct {
        const char* name;
        TFisheyeIsa isa;
    } names[] = {
        {"scalar", TFisheyeIsa::Scalar}, {"sse2", TFisheyeIsa::Sse2}, {"avx2", TFisheyeIsa::Avx2}};
    for (const auto& n : names)
        if (std::strcmp(name, n.name) == 0 && n.isa <= best && Fisheye_KernelsFor(n.isa))
            return n.isa;
    return best;
}

}  // namespace

const TFisheyeKernels* Fisheye_KernelsFor(TFisheyeIsa isa) {
    if (!cpuHas(isa)) return nullptr;
    switch (isa) {
        case TFisheyeIsa::Scalar:
            return Fisheye_ScalarKernels();
        case TFisheyeIsa::Sse2:
            return Fisheye_Sse2Kernels();
        case TFisheyeIsa::Avx2:
            return Fisheye_Avx2Kernels();
    }
    return nullptr;
}

TFisheyeIsa Fisheye_DefaultIsa() {
    static const TFisheyeIsa s_isa = chooseIsa();  // once, thread-safely
    return s_isa;
}

const TFisheyeKernels& Fisheye_ActiveKernels() {
    static const TFisheyeKernels* const s_default = Fisheye_KernelsFor(Fisheye_DefaultIsa());
    return t_forced ? *t_forced : *s_default;
}

bool Fisheye_ForceIsa(TFisheyeIsa isa) {
    const TFisheyeKernels* k = Fisheye_KernelsFor(isa);
    if (!k) return false;
    t_forced = k;
    return true;
}

void Fisheye_ClearForcedIsa() { t_forced = nullptr; }
