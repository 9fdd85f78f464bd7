// A view record set up as the option procedure would, for the tests that drive the
// geometry and the kernels directly.
#ifndef VCA_FISHEYE_UNIT_VIEW_H
#define VCA_FISHEYE_UNIT_VIEW_H

#include <cstdint>

#include "fisheye_geometry.h"
#include "fisheye_view.h"

namespace fisheye_test {

// A record set up as the option procedure would: input, output and view.
inline TFisheyeView view(uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH, int32_t tilt,
                         int32_t pan, int32_t rotate, uint32_t zoom, uint32_t radius,
                         uint32_t interp = 0) {
    TFisheyeView p{};
    p.tInFormat.dwWidth = inW;
    p.tInFormat.dwHeight = inH;
    p.tOutFormat.dwWidth = outW;
    p.tOutFormat.dwHeight = outH;
    p.iCenterX = int32_t(inW / 2);
    p.iCenterY = int32_t(inH / 2);
    p.dwRadius = radius;
    p.fFocal = float(radius * 0.6366197723675814);
    p.dwZoom = zoom;
    p.iTilt = tilt;
    p.iPan = pan;
    p.iRotate = rotate;
    p.dwInterpolation = interp;
    Fisheye_CosSin(tilt, &p.fCosTilt, &p.fSinTilt);
    Fisheye_CosSin(pan, &p.fCosPan, &p.fSinPan);
    Fisheye_CosSin(rotate, &p.fCosRotate, &p.fSinRotate);
    Fisheye_UpdateProbePoints(&p);
    Fisheye_UpdateScale(&p);
    Fisheye_UpdateSourceLimits(&p);
    Fisheye_UpdateCoefficients(&p);
    return p;
}

}  // namespace fisheye_test

#endif
