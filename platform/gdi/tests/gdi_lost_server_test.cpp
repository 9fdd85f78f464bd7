// When the X server goes away, the layer's calls fail and the process goes on (Xlib's
// default would end the process). The test runs its own Xvfb so it can stop it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gdi.h"

namespace {

// Starts Xvfb on a free display number; returns its pid and the display name.
pid_t startXvfb(std::string* name) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = 0, got = 0;
    while (got < static_cast<ssize_t>(sizeof buf) - 1 && (n = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0) {
        got += n;
        if (buf[got - 1] == '\n') break;
    }
    close(fds[0]);
    if (got <= 0) return -1;
    if (buf[got - 1] == '\n') buf[got - 1] = '\0';
    *name = std::string(":") + buf;
    return pid;
}

void ignoreLoss(Display*, void*) {}
int returnFromLoss(Display*) { return 0; }

TEST(GdiLostServer, CallsFailAndTheProcessGoesOn) {
    std::string name;
    const pid_t server = startXvfb(&name);
    ASSERT_GT(server, 0) << "cannot start Xvfb (scripts/install-deps installs it)";
    setenv("DISPLAY", name.c_str(), 1);

    Display* dpy = XOpenDisplay(name.c_str());
    ASSERT_NE(nullptr, dpy);
    // The test's own connection dies too; it must not end the test either.
    XSetIOErrorHandler(returnFromLoss);
    XSetIOErrorExitHandler(dpy, ignoreLoss, nullptr);
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 64, 64, 0, 0, 0);
    XSelectInput(dpy, win, ExposureMask);
    XMapWindow(dpy, win);
    XEvent ev;
    do {
        XNextEvent(dpy, &ev);
    } while (ev.type != Expose);

    std::vector<uint32_t> px(8 * 8, 0x00FF00);
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 8, -8, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    HDC dc = GetDC(win);
    ASSERT_NE(nullptr, dc);
    EXPECT_EQ(8, StretchDIBits(dc, 0, 0, 16, 16, 0, 0, 8, 8, px.data(), &bmi, DIB_RGB_COLORS, SRCCOPY));

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);

    EXPECT_EQ(0, StretchDIBits(dc, 0, 0, 16, 16, 0, 0, 8, 8, px.data(), &bmi, DIB_RGB_COLORS, SRCCOPY));
    EXPECT_EQ(0, StretchDIBits(dc, 0, 0, 16, 16, 0, 0, 8, 8, px.data(), &bmi, DIB_RGB_COLORS, SRCCOPY));
    RECT rc{};
    EXPECT_EQ(0, GetClientRect(win, &rc));
    EXPECT_EQ(nullptr, GetDC(win));
    EXPECT_EQ(1, ReleaseDC(win, dc));
    XCloseDisplay(dpy);  // reports the loss to the test's own handlers, then frees
}

}  // namespace
