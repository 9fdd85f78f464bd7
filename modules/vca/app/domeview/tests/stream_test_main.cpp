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

// Qt's platform plugin leaves a block of the D-Bus library to the end of the process;
// that is the system library's, so the leak checker is told to pass over it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}

// Qt is not built with ThreadSanitizer: its own threads (D-Bus, the X connection) hand
// objects over through atomics the checker cannot see, so what those libraries do among
// themselves is passed over. Races in our code still show.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6DBus.so.6\n"
           "called_from_lib:libQt6XcbQpa.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libxcb.so.1\n"
           "race:QCoreApplicationPrivate::sendPostedEvents\n";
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
