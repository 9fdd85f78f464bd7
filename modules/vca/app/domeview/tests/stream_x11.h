/*
 * stream_x11.h - a native window's pixels as the X server holds them (null on failure).
 * Kept apart from the tests because Xlib's macros clash with GoogleTest's names.
 */
#pragma once

#include <QImage>

QImage StreamReadWindow(unsigned long window, int w, int h);
