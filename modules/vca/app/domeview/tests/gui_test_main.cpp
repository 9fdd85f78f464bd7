/*
 * gui_test_main.cpp - entry of the viewer's window tests: one QApplication on the xcb
 * platform for the whole program. Without an X display the tests fail at once (they are
 * registered to run under a private Xvfb).
 */
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        std::fprintf(stderr, "these tests need an X display; run them through scripts/with-display\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int iArgs = 1;
    QApplication app(iArgs, argv);
    return RUN_ALL_TESTS();
}
