/*
 * x11_readback.h - a window's content as the X server holds it (null image on failure).
 */
#ifndef DOMEVIEW_X11_READBACK_H
#define DOMEVIEW_X11_READBACK_H

#include <QImage>

QImage ReadX11Window(unsigned long window, int w, int h);

#endif
