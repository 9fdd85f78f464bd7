/*
 * stream_x11.cpp - reads a native window back from the X server (see stream_x11.h).
 */
#include "stream_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

QImage StreamReadWindow(unsigned long window, int w, int h)
{
    // A separate connection to the default display is opened for this read; without one the result
    // is a null image, the same as when the window cannot be read.
    Display* pDisplay = XOpenDisplay(nullptr);
    if (!pDisplay)
        return {};
    XSync(pDisplay, False);
    XImage* pImage = XGetImage(pDisplay, window, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                               AllPlanes, ZPixmap);
    QImage out;
    if (pImage) {
        out = QImage(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.setPixel(x, y, 0xFF000000u | (XGetPixel(pImage, x, y) & 0xFFFFFFu));
        XDestroyImage(pImage);
    }
    // The XImage and the connection are both freed before returning, whether or not the read
    // succeeded.
    XCloseDisplay(pDisplay);
    return out;
}
