// Without an X display every call fails with its failure value; nothing crashes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gdi.h"

TEST(GdiWithoutDisplay, EveryCallFailsCleanly) {
    unsetenv("DISPLAY");  // before the layer's first call, which opens the display
    EXPECT_EQ(nullptr, GetDC(0x200001));
    RECT rc{1, 2, 3, 4};
    EXPECT_EQ(0, GetClientRect(0x200001, &rc));
    EXPECT_EQ(1, rc.left);  // untouched on failure
    EXPECT_EQ(0, SetStretchBltMode(nullptr, HALFTONE));
    EXPECT_EQ(0, ReleaseDC(0x200001, nullptr));
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = 1;
    bmi.bmiHeader.biHeight = 1;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    const uint32_t px = 0;
    EXPECT_EQ(0, StretchDIBits(nullptr, 0, 0, 1, 1, 0, 0, 1, 1, &px, &bmi, DIB_RGB_COLORS, SRCCOPY));
}
