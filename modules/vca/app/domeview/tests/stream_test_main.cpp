/*
 * stream_test_main.cpp - entry of the stream window tests: one QApplication on the xcb
 * platform. Without an X display the program fails at once; it is registered to run under
 * a private Xvfb.
 */
#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

// Qt's platform plugin leaves a block of the D-Bus library to the end of the process, and
// GLib (under the RTSP test camera's GStreamer) one of its own; those are the system
// libraries', so the leak checker is told to pass over them.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n";
}

// Qt is not built with ThreadSanitizer: its own threads (D-Bus, the X connection) hand
// objects over through futex-based locks the checker cannot see, and so do the queued
// calls by which the stream source hands its statuses and picture notices to the GUI
// thread (the pictures themselves cross under a mutex the checker sees). GStreamer and GIO,
// under the RTSP test camera, are not built with it either. What those libraries do among
// themselves is passed over here. The libraries below the window (Feedra, Decorra) are
// checked without any suppression by their own tests.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6DBus.so.6\n"
           "called_from_lib:libQt6XcbQpa.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libxcb.so.1\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n"
           "called_from_lib:libX11.so.6\n"
           "race:QCoreApplicationPrivate::sendPostedEvents\n"
           "called_from_lib:libgstreamer-1.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgstbase-1.0.so.0\n"
           "called_from_lib:libgstrtspserver-1.0.so.0\n"
           "called_from_lib:libgstapp-1.0.so.0\n"
           "mutex:libgst\n"
           "race:libgst\n"
           "mutex:libgobject-2.0.so.0\n"
           // The RTSP test camera frees a client's feed from a GStreamer closure while the
           // appsrc's need-data call may still read it; that is the camera's own, checked
           // by the camera's tests, not the window's.
           "race:rtsp_camera.cpp\n"
           "mutex:libglib-2.0.so.0\n"
           // Xlib takes and drops its display lock through its own bookkeeping when
           // threads are enabled, which the checker reads as misuse.
           "mutex:libX\n"
           "mutex:GetDC\n";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
        std::fprintf(stderr, "these tests need an X display; run them through scripts/with-display\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);  // the in-process camera writes to sockets clients close
    qputenv("QT_QPA_PLATFORM", "xcb");
    int iArgs = 1;
    QApplication app(iArgs, argv);
    return RUN_ALL_TESTS();
}
