// Test helper: a real, mapped X11 window on the test's own connection, and a read-back of
// its pixels with XGetImage. Fails the test loudly when there is no display.
#pragma once

// GoogleTest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

class X11TestWindow {
public:
    // Windows that must be visible at the same time need distinct positions (x, y).
    X11TestWindow(int width, int height, unsigned long background = 0x202020, int x = 0, int y = 0)
        : width_(width), height_(height) {
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') {
            ADD_FAILURE() << "no X display: these tests need one (run them through ctest, "
                             "which starts a private Xvfb)";
            return;
        }
        dpy_ = XOpenDisplay(name);
        if (dpy_ == nullptr) {
            ADD_FAILURE() << "cannot open X display " << name;
            return;
        }
        const int screen = DefaultScreen(dpy_);
        win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, 0, background);
        XSelectInput(dpy_, win_, StructureNotifyMask | ExposureMask);
        XMapWindow(dpy_, win_);
        // Wait until the window is on screen, so drawing into it is kept.
        XEvent ev;
        do {
            XNextEvent(dpy_, &ev);
        } while (ev.type != Expose);
        XSync(dpy_, False);
    }
    ~X11TestWindow() {
        if (dpy_ != nullptr) {
            if (win_ != 0) XDestroyWindow(dpy_, win_);
            XCloseDisplay(dpy_);
        }
    }
    X11TestWindow(const X11TestWindow&) = delete;
    X11TestWindow& operator=(const X11TestWindow&) = delete;

    bool ok() const { return win_ != 0; }
    uintptr_t id() const { return static_cast<uintptr_t>(win_); }
    Display* display() const { return dpy_; }
    int width() const { return width_; }
    int height() const { return height_; }

    void destroy() {
        XDestroyWindow(dpy_, win_);
        XSync(dpy_, False);
        win_ = 0;
    }

    // The window's pixels as 0xRRGGBB, row by row.
    std::vector<uint32_t> read() const {
        std::vector<uint32_t> px(static_cast<size_t>(width_) * height_, 0);
        XImage* img = XGetImage(dpy_, win_, 0, 0, static_cast<unsigned>(width_),
                                static_cast<unsigned>(height_), AllPlanes, ZPixmap);
        if (img == nullptr) {
            ADD_FAILURE() << "XGetImage failed";
            return px;
        }
        for (int y = 0; y < height_; ++y) {
            for (int x = 0; x < width_; ++x) {
                const unsigned long v = XGetPixel(img, x, y);
                px[static_cast<size_t>(y) * width_ + x] =
                    static_cast<uint32_t>(scale(v, img->red_mask) << 16 | scale(v, img->green_mask) << 8 |
                                          scale(v, img->blue_mask));
            }
        }
        XDestroyImage(img);
        return px;
    }

private:
    static unsigned long scale(unsigned long v, unsigned long mask) {
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0) ++shift;
        const unsigned long bits = mask >> shift;
        return ((v & mask) >> shift) * 255 / bits;
    }
    Display* dpy_ = nullptr;
    Window win_ = 0;
    int width_, height_;
};
