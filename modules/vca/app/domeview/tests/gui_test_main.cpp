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
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

// In thread-checker builds: Qt (and the system libraries under it) hand work between
// threads with their own futex-based locks, which the checker cannot see, so memory that
// they allocate on one thread and free on another looks unsynchronised. Only calls made
// from inside those prebuilt libraries are ignored; our own code stays checked.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libQt6XcbQpa.so.6\n"
           "called_from_lib:libQt6DBus.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libxcb.so.1\n"
           "called_from_lib:libdbus-1.so.3\n"
           "called_from_lib:libX11.so.6\n"
           "called_from_lib:libXrender.so.1\n"
           "called_from_lib:libXext.so.6\n"
           "called_from_lib:libXfixes.so.3\n"
           "called_from_lib:libXi.so.6\n"
           "called_from_lib:libXcursor.so.1\n"
           "called_from_lib:libXrandr.so.2\n"
           "called_from_lib:libXxf86vm.so.1\n"
           "called_from_lib:libxshmfence.so.1\n"
           "called_from_lib:libglapi.so.0\n"
           "called_from_lib:libGLX_mesa.so.0\n"
           "called_from_lib:libEGL_mesa.so.0\n"
           "called_from_lib:swrast_dri.so\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        std::fprintf(stderr,
                     "these tests need an X display; run them through scripts/with-display\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    int iArgs = 1;
    QApplication app(iArgs, argv);
    return RUN_ALL_TESTS();
}
