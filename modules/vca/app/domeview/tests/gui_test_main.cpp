/*
 * gui_test_main.cpp - entry of the viewer's window tests: one QApplication on the xcb
 * platform for the whole program. Without an X display the tests fail at once (they are
 * registered to run under a private Xvfb).
 */
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// In sanitizer builds: the system's D-Bus library, which Qt's platform plugin loads, keeps
// one buffer until exit. That is not ours to free; everything else must be.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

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
