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
