/*
 * fakecam: the loopback test camera program. Parses its options, serves the camera CGI
 * and the stream routes on 127.0.0.1, prints "fakecam listening on 127.0.0.1:PORT" as its
 * first line, and runs until SIGINT/SIGTERM (or the end of standard input when asked).
 * With --rtsp CODEC it is an RTSP camera instead (rtsp_camera.h): the same first line with
 * the RTSP port, then "fakecam rtsp://127.0.0.1:PORT/live.sdp".
 */
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "camera_cgi.h"
#include "fakecam_options.h"
#include "fakecam_server.h"
#include "stream_routes.h"
#ifdef FAKECAM_HAVE_RTSP
#include "rtsp_camera.h"
#endif

int main(int argc, char** argv) {
    FakecamOptions options;
    std::string error;
    if (!parseFakecamOptions(argc, argv, options, error)) {
        std::fputs(error.c_str(), stderr);
        if (!error.empty() && error.back() != '\n') std::fputc('\n', stderr);
        return error == fakecamUsage() ? 0 : 2;
    }

    // Every thread inherits the blocked set; the main thread takes the signals with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    fakecam::FakecamServer server(options);
    fakecam::CameraCgi cgi(options);
#ifdef FAKECAM_HAVE_RTSP
    fakecam::RtspCamera rtsp(options);
#endif
    const bool rtspMode = !options.rtspCodec.empty();
    if (rtspMode) {
#ifdef FAKECAM_HAVE_RTSP
        if (!rtsp.start(&error)) {
            std::fprintf(stderr, "fakecam: %s\n", error.c_str());
            return 1;
        }
        std::printf("fakecam listening on 127.0.0.1:%u\nfakecam rtsp://127.0.0.1:%u%s\n",
                    static_cast<unsigned>(rtsp.port()), static_cast<unsigned>(rtsp.port()),
                    fakecam::RtspCamera::path());
#else
        std::fputs("fakecam: built without RTSP\n", stderr);
        return 1;
#endif
    } else {
        cgi.registerRoutes(server);
        registerStreamRoutes(server, options);
        if (!server.start(&error)) {
            std::fprintf(stderr, "fakecam: cannot listen on 127.0.0.1:%u: %s\n",
                         static_cast<unsigned>(options.port), error.c_str());
            return 1;
        }
        std::printf("fakecam listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    }
    std::fflush(stdout);

    if (options.stopOnStdinEof) {
        std::thread([] {
            char byte;
            while (::read(STDIN_FILENO, &byte, 1) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    int received = 0;
    sigwait(&signals, &received);
    server.stop();
#ifdef FAKECAM_HAVE_RTSP
    rtsp.stop();
#endif
    return 0;
}
