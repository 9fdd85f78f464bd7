/*
 * gdi.cpp - the window-drawing calls on Xlib.
 *
 * Principle of operation:
 *  1. One X display connection per process, opened on first use from $DISPLAY (after
 *     XInitThreads). Every request on it runs under one mutex, so the error handler that
 *     this layer installs (chained to the previous one for other connections) can attribute
 *     an X error to the call that caused it: a vanished window fails that call instead of
 *     ending the process. A broken connection (the server went away) does not end the
 *     process either: from then on every call fails.
 *  2. A device context is the window, a graphics context and the window's visual; the
 *     client size is re-read at every draw, so a resized window is drawn correctly.
 *  3. StretchDIBits normalises mirrored extents, clips the destination to the client area,
 *     and builds per-column and per-row source maps once per call: nearest source pixel
 *     (pixel-centre rule), or for HALFTONE the exact area weights of each destination
 *     pixel (16-bit fixed point, summing to one). The visible part is resampled row by row
 *     into an XImage in the window's pixel format and sent with one request: through a
 *     reused MIT-SHM segment when the server accepts it, else with XPutImage.
 */
#include "gdi.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(VCA_GDI_HAVE_XSHM)
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

struct GdiDeviceContext {
    Window window;
    GC gc;
    Visual* visual;
    int depth;
    int mode;
};

namespace {

std::mutex g_mutex;  // serialises every request on the shared connection
std::once_flag g_openOnce;
Display* g_display = nullptr;
XErrorHandler g_previousHandler = nullptr;
XIOErrorHandler g_previousIOHandler = nullptr;
std::atomic<int> g_lastError{0};
std::atomic<bool> g_lost{false};  // the connection broke (server gone); every call fails

#if defined(VCA_GDI_HAVE_XSHM)
bool g_shmUsable = false;
XShmSegmentInfo g_shmInfo{};
size_t g_shmSize = 0;
#endif

// A broken connection: for ours, note it and return, so that Xlib calls the exit handler
// below instead of ending the process; other connections keep their previous handling.
int onIOError(Display* dpy) {
    if (dpy == g_display) {
        g_lost.store(true);
        return 0;
    }
    return g_previousIOHandler != nullptr ? g_previousIOHandler(dpy) : 0;
}

// Called instead of ending the process when our connection to the server breaks.
void onConnectionLost(Display*, void*) { g_lost.store(true); }

int onXError(Display* dpy, XErrorEvent* ev) {
    if (dpy == g_display) {
        g_lastError.store(ev->error_code != 0 ? ev->error_code : 1);
        return 0;
    }
    return g_previousHandler != nullptr ? g_previousHandler(dpy, ev) : 0;
}

Display* display() {
    std::call_once(g_openOnce, [] {
        XInitThreads();
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') return;
        Display* d = XOpenDisplay(name);
        if (d == nullptr) return;
        g_previousHandler = XSetErrorHandler(onXError);
        g_display = d;
        g_previousIOHandler = XSetIOErrorHandler(onIOError);
        XSetIOErrorExitHandler(d, onConnectionLost, nullptr);
#if defined(VCA_GDI_HAVE_XSHM)
        int major = 0, minor = 0;
        Bool pixmaps = False;
        // Shared memory only works on a local server; VCA_GDI_NO_SHM=1 turns it off (for
        // servers that announce it but cannot reach our segments, and to test the plain path).
        const char* off = std::getenv("VCA_GDI_NO_SHM");
        g_shmUsable = !(off != nullptr && std::strcmp(off, "1") == 0) &&
                      XShmQueryVersion(d, &major, &minor, &pixmaps) == True;
#endif
    });
    return g_lost.load() ? nullptr : g_display;
}

// Runs XSync and reports whether an X error arrived since the trap was armed.
bool syncFailed(Display* d) {
    XSync(d, False);
    return g_lastError.load() != 0 || g_lost.load();
}

bool windowSize(Display* d, Window w, int* width, int* height, XWindowAttributes* out = nullptr) {
    g_lastError.store(0);
    XWindowAttributes a;
    if (g_lost.load() || XGetWindowAttributes(d, w, &a) == 0 || g_lastError.load() != 0 || g_lost.load()) {
        return false;
    }
    *width = a.width;
    *height = a.height;
    if (out != nullptr) *out = a;
    return true;
}

#if defined(VCA_GDI_HAVE_XSHM)
void releaseShm(Display* d) {
    if (g_shmSize == 0) return;
    XShmDetach(d, &g_shmInfo);
    XSync(d, False);
    shmdt(g_shmInfo.shmaddr);
    g_shmInfo = XShmSegmentInfo{};
    g_shmSize = 0;
}

// Makes sure the shared segment holds at least need bytes; false when shared memory
// cannot be used (it is then not tried again).
bool ensureShm(Display* d, size_t need) {
    if (g_shmSize >= need) return true;
    releaseShm(d);
    const int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    g_shmInfo.shmid = id;
    g_shmInfo.shmaddr = static_cast<char*>(addr);
    g_shmInfo.readOnly = False;
    g_lastError.store(0);
    const bool attached = XShmAttach(d, &g_shmInfo) != 0 && !syncFailed(d);
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached) {
        shmdt(addr);
        g_shmInfo = XShmSegmentInfo{};
        g_shmUsable = false;
        return false;
    }
    g_shmSize = need;
    return true;
}
#endif

// How one 8-bit component lands in an X pixel value.
struct Channel {
    int shift;
    int bits;
    unsigned long place(uint32_t v) const {
        const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(v) << (bits - 8)
                                               : static_cast<unsigned long>(v) >> (8 - bits);
        return scaled << shift;
    }
};

Channel channelOf(unsigned long mask) {
    if (mask == 0) return {0, 0};
    return {std::countr_zero(mask), std::popcount(mask)};
}

// The source side of a draw: bitmap rows and the pixel size.
struct Source {
    const uint8_t* bits;
    size_t rowBytes;
    int width;
    int rows;
    bool topDown;
    int bytesPerPixel;
    const uint8_t* row(int logicalRow) const {
        const int memRow = topDown ? logicalRow : rows - 1 - logicalRow;
        return bits + static_cast<size_t>(memRow) * rowBytes;
    }
};

// One axis of the resampling: destination pixels [first, first + count) of a destination
// extent dn map onto source pixels starting at s0 (extent sn), mirrored or not, clamped to
// [0, limit).
struct Axis {
    int64_t s0, sn, dn;
    bool mirror;
    int limit;

    int64_t logical(int64_t j) const { return mirror ? dn - 1 - j : j; }
    int clampSrc(int64_t s) const {
        return static_cast<int>(std::clamp<int64_t>(s, 0, limit - 1));
    }
    int nearest(int64_t j) const {
        const int64_t t = logical(j);
        return clampSrc(s0 + (2 * t + 1) * sn / (2 * dn));
    }
};

// Area weights of one destination pixel: source pixels [first, first + n) with weights
// in 1/65536 summing to exactly 65536.
struct Span {
    uint32_t offset;  // into the weight and index arrays
    uint32_t count;
};

void buildSpans(const Axis& a, int64_t first, int64_t count, std::vector<Span>& spans,
                std::vector<int>& index, std::vector<uint32_t>& weight) {
    spans.clear();
    index.clear();
    weight.clear();
    for (int64_t j = first; j < first + count; ++j) {
        const int64_t t = a.logical(j);
        // Destination pixel t covers [t*sn, (t+1)*sn) in units of 1/dn source pixels.
        const int64_t lo = t * a.sn, hi = (t + 1) * a.sn;
        const int64_t i0 = lo / a.dn, i1 = (hi + a.dn - 1) / a.dn;  // [i0, i1)
        Span s{static_cast<uint32_t>(index.size()), 0};
        uint32_t sum = 0;
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t overlap = std::min(hi, (i + 1) * a.dn) - std::max(lo, i * a.dn);
            uint32_t w = static_cast<uint32_t>((overlap * 65536) / a.sn);
            if (i + 1 == i1) w = 65536 - sum;  // rounding remainder to the last pixel
            sum += w;
            index.push_back(a.clampSrc(a.s0 + i));
            weight.push_back(w);
            ++s.count;
        }
        spans.push_back(s);
    }
}

inline uint32_t loadBgr(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16;
}

// Nearest-pixel rows, as 0x00RRGGBB values.
template <int kBpp>
void nearestRow(const uint8_t* src, const int* cols, int n, uint32_t* out) {
    for (int i = 0; i < n; ++i) out[i] = loadBgr(src + static_cast<size_t>(cols[i]) * kBpp);
}

// Area-averaged row: vertical pass over the needed source columns, then horizontal. The
// vertical pass runs over the raw bytes of the row (every channel alike), so it is one
// straight multiply-add loop that the compiler vectorises.
void halftoneRow(const Source& s, const Span& vspan, const int* vindex, const uint32_t* vweight,
                 int colMin, int colMax, const std::vector<Span>& hspans, const int* hindex,
                 const uint32_t* hweight, std::vector<uint32_t>& acc, uint32_t* out) {
    const size_t bpp = static_cast<size_t>(s.bytesPerPixel);
    const size_t len = static_cast<size_t>(colMax - colMin + 1) * bpp;
    acc.assign(len, 0);
    uint32_t* a = acc.data();
    for (uint32_t k = 0; k < vspan.count; ++k) {
        const uint32_t w = vweight[vspan.offset + k];
        if (w == 0) continue;
        const uint8_t* row = s.row(vindex[vspan.offset + k]) + static_cast<size_t>(colMin) * bpp;
        for (size_t i = 0; i < len; ++i) a[i] += row[i] * w;
    }
    // Down to 8.8 fixed point so that the horizontal sum fits in 32 bits.
    for (size_t i = 0; i < len; ++i) a[i] >>= 8;
    for (size_t j = 0; j < hspans.size(); ++j) {
        const Span& h = hspans[j];
        uint32_t b = 0, g = 0, r = 0;
        for (uint32_t k = 0; k < h.count; ++k) {
            const uint32_t* c = a + static_cast<size_t>(hindex[h.offset + k] - colMin) * bpp;
            const uint32_t w = hweight[h.offset + k];
            b += c[0] * w;
            g += c[1] * w;
            r += c[2] * w;
        }
        constexpr uint32_t kHalf = 1u << 23;
        out[j] = ((b + kHalf) >> 24) | ((g + kHalf) >> 24) << 8 | ((r + kHalf) >> 24) << 16;
    }
}

// Writes a row of 0x00RRGGBB values into the image in its pixel format.
void emitRow(XImage* img, int y, const uint32_t* px, int n, bool direct, const Channel* ch) {
    if (direct) {
        std::memcpy(img->data + static_cast<size_t>(y) * img->bytes_per_line, px,
                    static_cast<size_t>(n) * 4);
        return;
    }
    for (int x = 0; x < n; ++x) {
        const uint32_t v = px[x];
        XPutPixel(img, x, y, ch[0].place((v >> 16) & 0xFF) | ch[1].place((v >> 8) & 0xFF) |
                                 ch[2].place(v & 0xFF));
    }
}

}  // namespace

extern "C" HDC GetDC(HWND hWnd) {
    Display* d = display();
    if (d == nullptr || hWnd == 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    const Window w = static_cast<Window>(hWnd);
    XWindowAttributes a;
    int width = 0, height = 0;
    if (!windowSize(d, w, &width, &height, &a)) return nullptr;
    // Only true-colour windows: the bitmap is drawn as direct RGB values.
    if (a.visual == nullptr || (a.visual->c_class != TrueColor && a.visual->c_class != DirectColor)) {
        return nullptr;
    }
    g_lastError.store(0);
    GC gc = XCreateGC(d, w, 0, nullptr);
    if (gc == nullptr || syncFailed(d)) {
        if (gc != nullptr) XFreeGC(d, gc);
        return nullptr;
    }
    auto* dc = new (std::nothrow) GdiDeviceContext{w, gc, a.visual, a.depth, BLACKONWHITE};
    if (dc == nullptr) {
        XFreeGC(d, gc);
        XFlush(d);
    }
    return dc;
}

extern "C" int ReleaseDC(HWND hWnd, HDC hdc) {
    if (hdc == nullptr || hdc->window != static_cast<Window>(hWnd)) return 0;
    if (g_display != nullptr) {
        // Also after a lost connection: the request then goes nowhere, but Xlib's side of
        // the graphics context is freed.
        std::lock_guard<std::mutex> lock(g_mutex);
        XFreeGC(g_display, hdc->gc);
        XFlush(g_display);
    }
    delete hdc;
    return 1;
}

extern "C" int GetClientRect(HWND hWnd, RECT* lpRect) {
    Display* d = display();
    if (d == nullptr || hWnd == 0 || lpRect == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    int width = 0, height = 0;
    if (!windowSize(d, static_cast<Window>(hWnd), &width, &height)) return 0;
    *lpRect = RECT{0, 0, width, height};
    return 1;
}

extern "C" int SetStretchBltMode(HDC hdc, int mode) {
    if (hdc == nullptr || mode < BLACKONWHITE || mode > HALFTONE) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    const int previous = hdc->mode;
    hdc->mode = mode;
    return previous;
}

extern "C" int StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc,
                             int ySrc, int SrcWidth, int SrcHeight, const void* lpBits,
                             const BITMAPINFO* lpbmi, unsigned int iUsage, uint32_t rop) {
    if (hdc == nullptr || lpBits == nullptr || lpbmi == nullptr) return 0;
    if (iUsage != DIB_RGB_COLORS || rop != SRCCOPY) return 0;
    const BITMAPINFOHEADER& h = lpbmi->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biWidth <= 0 || h.biHeight == 0 ||
        h.biHeight == INT32_MIN || h.biCompression != BI_RGB ||
        (h.biBitCount != 24 && h.biBitCount != 32)) {
        return 0;
    }
    if (DestWidth == 0 || DestHeight == 0 || SrcWidth == 0 || SrcHeight == 0) return 0;
    Display* d = display();
    if (d == nullptr) return 0;

    Source src{};
    src.bits = static_cast<const uint8_t*>(lpBits);
    src.bytesPerPixel = h.biBitCount / 8;
    src.rowBytes = ((static_cast<size_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4;
    src.width = h.biWidth;
    src.rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    src.topDown = h.biHeight < 0;

    // Normalise mirrored extents: a negative extent covers the pixels from the start back
    // towards lower coordinates. Mirroring on both sides cancels out.
    auto normalise = [](int64_t start, int64_t extent, int64_t* first, int64_t* n) {
        if (extent < 0) {
            *first = start + extent + 1;
            *n = -extent;
            return true;
        }
        *first = start;
        *n = extent;
        return false;
    };
    int64_t dx0, dw, dy0, dh, sx0, sw, sy0, sh;
    const bool mirrorX = normalise(xDest, DestWidth, &dx0, &dw) != normalise(xSrc, SrcWidth, &sx0, &sw);
    const bool mirrorY = normalise(yDest, DestHeight, &dy0, &dh) != normalise(ySrc, SrcHeight, &sy0, &sh);
    const int drawn = SrcHeight < 0 ? -SrcHeight : SrcHeight;
    // The source rectangle must lie inside the bitmap: there are no pixels outside it, and
    // this bounds the work of a draw by the bitmap's size.
    if (sx0 < 0 || sy0 < 0 || sx0 + sw > src.width || sy0 + sh > src.rows) return 0;

    std::lock_guard<std::mutex> lock(g_mutex);
    int winW = 0, winH = 0;
    if (!windowSize(d, hdc->window, &winW, &winH)) return 0;
    // Visible part of the destination, in destination-rectangle coordinates.
    const int64_t jx0 = std::max<int64_t>(0, -dx0), jx1 = std::min<int64_t>(dw, winW - dx0);
    const int64_t jy0 = std::max<int64_t>(0, -dy0), jy1 = std::min<int64_t>(dh, winH - dy0);
    if (jx0 >= jx1 || jy0 >= jy1) return drawn;  // entirely outside the client area
    const int visW = static_cast<int>(jx1 - jx0), visH = static_cast<int>(jy1 - jy0);

    const Axis ax{sx0, sw, dw, mirrorX, src.width};
    const Axis ay{sy0, sh, dh, mirrorY, src.rows};
    // At 1:1 every destination pixel covers exactly one source pixel, so area averaging
    // gives the nearest pixel: take the cheap path.
    const bool halftone = hdc->mode == HALFTONE && !(sw == dw && sh == dh);

    XImage* img = nullptr;
    bool shared = false;
#if defined(VCA_GDI_HAVE_XSHM)
    if (g_shmUsable) {
        img = XShmCreateImage(d, hdc->visual, static_cast<unsigned>(hdc->depth), ZPixmap, nullptr,
                              &g_shmInfo, static_cast<unsigned>(visW), static_cast<unsigned>(visH));
        if (img != nullptr) {
            const size_t need = static_cast<size_t>(img->bytes_per_line) * img->height;
            if (ensureShm(d, need)) {
                img->data = g_shmInfo.shmaddr;
                shared = true;
            } else {
                XDestroyImage(img);
                img = nullptr;
            }
        }
    }
#endif
    if (img == nullptr) {
        img = XCreateImage(d, hdc->visual, static_cast<unsigned>(hdc->depth), ZPixmap, 0, nullptr,
                           static_cast<unsigned>(visW), static_cast<unsigned>(visH), 32, 0);
        if (img == nullptr) return 0;
        img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * visH));
        if (img->data == nullptr) {
            XDestroyImage(img);
            return 0;
        }
    }

    const bool littleEndianHost = std::endian::native == std::endian::little;
    const bool direct = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 &&
                        img->green_mask == 0xFF00 && img->blue_mask == 0xFF &&
                        (img->byte_order == LSBFirst) == littleEndianHost;
    const Channel ch[3] = {channelOf(img->red_mask), channelOf(img->green_mask), channelOf(img->blue_mask)};

    bool ok = true;
    try {
        std::vector<uint32_t> rowPixels(static_cast<size_t>(visW));
        if (!halftone) {
            std::vector<int> cols(static_cast<size_t>(visW));
            for (int i = 0; i < visW; ++i) cols[i] = ax.nearest(jx0 + i);
            for (int y = 0; y < visH; ++y) {
                const uint8_t* row = src.row(ay.nearest(jy0 + y));
                if (src.bytesPerPixel == 4) {
                    nearestRow<4>(row, cols.data(), visW, rowPixels.data());
                } else {
                    nearestRow<3>(row, cols.data(), visW, rowPixels.data());
                }
                emitRow(img, y, rowPixels.data(), visW, direct, ch);
            }
        } else {
            std::vector<Span> hspans, vspans;
            std::vector<int> hindex, vindex;
            std::vector<uint32_t> hweight, vweight, acc;
            buildSpans(ax, jx0, visW, hspans, hindex, hweight);
            buildSpans(ay, jy0, visH, vspans, vindex, vweight);
            const auto [mn, mx] = std::minmax_element(hindex.begin(), hindex.end());
            for (int y = 0; y < visH; ++y) {
                halftoneRow(src, vspans[y], vindex.data(), vweight.data(), *mn, *mx, hspans,
                            hindex.data(), hweight.data(), acc, rowPixels.data());
                emitRow(img, y, rowPixels.data(), visW, direct, ch);
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }

    if (ok) {
        g_lastError.store(0);
        const int x = static_cast<int>(dx0 + jx0), y = static_cast<int>(dy0 + jy0);
#if defined(VCA_GDI_HAVE_XSHM)
        if (shared) {
            XShmPutImage(d, hdc->window, hdc->gc, img, 0, 0, x, y, static_cast<unsigned>(visW),
                         static_cast<unsigned>(visH), False);
        } else
#endif
        {
            XPutImage(d, hdc->window, hdc->gc, img, 0, 0, x, y, static_cast<unsigned>(visW),
                      static_cast<unsigned>(visH));
        }
        // Synchronous, so the shared segment is free for the next draw and the pixels are
        // on the window when the call returns.
        ok = !syncFailed(d);
    }
    if (shared) img->data = nullptr;  // the segment stays for the next draw
    XDestroyImage(img);  // for a shared image this frees only the header
    return ok ? drawn : 0;
}
