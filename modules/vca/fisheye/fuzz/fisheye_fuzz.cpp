/*
 * fisheye_fuzz.cpp - libFuzzer target for the engine's exports.
 *
 * Principle of operation:
 *   1. One input is one host session: a new handle, then a script of commands read from
 *      the input bytes until they run out, then the release. Commands: an option call
 *      with a record built from the bytes (any mask, input and output formats of every
 *      pixel code, sizes and pitches from small to absurd, centre, radius, offset, angles,
 *      zoom, interpolation, threshold, view limiting), writing an input frame, rendering,
 *      reading the output back, presenting, and the two Direct3D exports.
 *   2. The fuzzer behaves as a careful host: it writes and reads exactly the bytes of the
 *      descriptions the engine last accepted (buffers only grow, so a refused call leaves
 *      the earlier description valid). Any access outside a buffer is the engine's fault
 *      and shows under AddressSanitizer.
 *   3. The accelerated path is switched off (as on a machine without OpenGL), so a switch
 *      request exercises the refusal; frames stay small enough for thousands of runs a
 *      second, with a few huge sizes to reach the overflow checks.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fisheye.h"

namespace {

struct TReader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
};

// Pixel codes: the four the engine takes, the other described ones, and nonsense.
constexpr uint32_t kCodes[] = {pfYUY2,    pfUYVY, pfRGB24, pfRGB32,     pfYUV420,
                               pfUYVYAlt, pfNV12, pfYV12,  pfGray8,     pfMono1,
                               0,         2,      23,      0xFFFFFFFFu, 0x109};

uint32_t dimension(TReader& r) {
    const uint8_t b = r.byte();
    switch (b >> 5) {
        case 0: {
            constexpr uint32_t kEdges[] = {0, 1, 2, 3, 65535, 65536, 0x7FFFFFFFu, 0xFFFFFFFFu};
            return kEdges[b & 7];
        }
        case 1:
            return 1 + (b & 31);
        default:
            return 1 + b + ((b & 1) ? 0 : (b & 0x60));
    }
}

void image(TReader& r, TVImage& t) {
    const uint8_t sel = r.byte();
    t = TVImage{};
    t.pfPixelFormat = kCodes[sel % (sizeof(kCodes) / sizeof(kCodes[0]))];
    t.dwWidth = dimension(r);
    t.dwHeight = dimension(r);
    const uint8_t s = r.byte();
    t.dwStride = (s & 0x80) ? dimension(r) : (s & 1) ? t.dwWidth + (s >> 1) : 0;
    // Gigapixel frames the engine would accept cost gigabytes and minutes per frame, which
    // is the host's request, not a fault: they become sizes the 32-bit rule refuses.
    const uint64_t pixels = uint64_t(t.dwStride > t.dwWidth ? t.dwStride : t.dwWidth) * t.dwHeight;
    if (pixels > (uint64_t(1) << 22)) t.dwWidth = t.dwHeight = t.dwStride = 65536;
    if (sel & 0x80) {  // a host that fills the derived fields wrongly
        t.dwBitCount = r.byte();
        t.adwOffset[0] = r.byte();
        t.adwOffset[1] = r.byte();
        t.abyStep[0] = r.byte();
    }
}

uint64_t bytesOf(const TVImage& t) { return uint64_t(t.dwStride) * t.dwHeight * t.dwBitCount / 8; }

volatile uint32_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VCA_D3D9_DISABLE", "1", 1);
    setenv("FISHEYE_THREADS", "2", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FISHEYE_HANDLE h = nullptr;
    TFisheyeInitOptions init{FISHEYE_INTERFACE_VERSION};
    if (Fisheye_Initial(&h, &init) != 0) std::abort();
    TReader r{data, size};
    TFisheyeOptions opt{};
    uint64_t inBytes = 0, outBytes = 0;  // what the last accepted descriptions hold
    for (int steps = 0; r.n && steps < 64; ++steps) {
        switch (r.byte() % 8) {
            case 0:
            case 1: {
                opt.dwFlags = r.byte() | (uint32_t(r.byte()) << 8);
                if (opt.dwFlags & fofInFormat) image(r, opt.tInFormat);
                if (opt.dwFlags & fofOutFormat) image(r, opt.tOutFormat);
                opt.bLimitView = r.byte() & 1;
                opt.iCenterX = int32_t(dimension(r)) - 16;
                opt.iCenterY = int32_t(dimension(r)) - 16;
                opt.dwRadius = dimension(r);
                opt.iOffsetX = int8_t(r.byte());
                opt.iOffsetY = int8_t(r.byte());
                opt.iTilt = int8_t(r.byte());
                opt.iPan = int8_t(r.byte());
                opt.iRotate = int8_t(r.byte()) * 3;
                opt.dwZoom = dimension(r);
                opt.bUpsideDown = r.byte() & 1;
                opt.dwInterpolation = r.byte() & 3;
                opt.dwThreshold = r.byte();
                opt.bAcceleration = r.byte() & 1;
                const TFisheyeOptions asked = opt;
                const int32_t rc = Fisheye_SetOptions(h, &opt);
                // A host keeps the write-backs; what it may touch is what a successful call
                // described.
                if (rc == 0 && (asked.dwFlags & fofInFormat)) inBytes = bytesOf(opt.tInFormat);
                if (rc == 0 && (asked.dwFlags & fofOutFormat)) outBytes = bytesOf(opt.tOutFormat);
                break;
            }
            case 2: {
                void* p = nullptr;
                if (Fisheye_LockInBufferEx(h, &p, fblmWriteOnly) != 0) break;
                if (p && inBytes) std::memset(p, r.byte(), size_t(inBytes));
                Fisheye_UnlockInBuffer(h);
                break;
            }
            case 3:
            case 4:
                Fisheye_OneFrame(h);
                break;
            case 5: {
                void* p = nullptr;
                if (Fisheye_LockOutBuffer(h, &p) != 0) break;
                uint32_t sum = 0;
                if (p)
                    for (uint64_t i = 0; i < outBytes; i += 7)
                        sum += static_cast<const uint8_t*>(p)[i];
                if (p && outBytes) sum += static_cast<const uint8_t*>(p)[outBytes - 1];
                g_sink = sum;
                Fisheye_UnlockOutBuffer(h);
                break;
            }
            case 6: {
                TFisheyeRect rc{0, 0, int32_t(r.byte()), int32_t(r.byte())};
                Fisheye_Present(h, 0, (r.byte() & 1) ? &rc : nullptr);
                break;
            }
            default: {
                TFisheyeD3DOptions d{};
                d.dwFlags = r.byte();
                d.dwAdapter = r.byte() & 3;
                d.dwPresentationInterval = r.byte() & 3;
                d.bStereo = r.byte() & 1;
                d.dwStereoSeparation = r.byte();
                d.dwStereoMethod = r.byte() & 3;
                Fisheye_D3DSetOptions(h, &d);
                TFisheyeD3DCaps caps{};
                Fisheye_D3DGetCaps(h, &caps);
                break;
            }
        }
    }
    if (Fisheye_Release(&h) != 0 || h) std::abort();
    return 0;
}
