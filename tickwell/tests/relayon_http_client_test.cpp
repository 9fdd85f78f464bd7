/*
 * CRelayonHttpClientCtrl against the loopback camera in-process: the response buffer
 * grows only when a read fills it, bodies arrive whole, and a request over its limit is
 * cancelled and waited for before the wrapper goes away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakecam_server.h"
#include "relayon_http_client.h"

using tickwell::CRelayonHttpClientCtrl;

namespace {

// Letters A to Z repeating, so a body that is cut, shifted or duplicated no longer matches; size 0
// gives an empty string.
std::string pattern(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('A' + i % 26);
    return body;
}

}  // namespace

TEST(RelayonHttpClient, BufferGrowsOnlyWhenAReadFillsIt) {
    fakecam::FakecamServer server(FakecamOptions{});
    server.addRoute("/body", [](const fakecam::HttpRequest& request, fakecam::ResponseWriter& writer) {
        writer.send(200, "text/plain", pattern(std::stoul(request.query)));
    }, false);
    ASSERT_TRUE(server.start());
    // Capacity starts at 20480 and doubles only when a read fills the buffer: 20479 bytes leave it
    // at 20480, exactly 20480 fill it and double it to 40960, and 1000000 bytes fill 20480, 40960
    // and so on up to 655360, ending at 1310720.
    struct Case {
        std::size_t size;
        int32_t capacity;
    } cases[] = {
        {0, 20480},       {20479, 20480},  {20480, 40960},
        {40961, 81920},   {102400, 163840}, {1000000, 1310720},
    };
    for (const Case& c : cases) {
        // A new client per case, so every case starts from the initial capacity.
        CRelayonHttpClientCtrl client("127.0.0.1", server.port(), "", "");
        // Pre-filled so the empty body of size 0 proves the response is replaced rather than
        // appended to.
        std::string response(5, 'x');
        std::string query = std::to_string(c.size);
        query.insert(0, 1, '?');
        ASSERT_EQ(client.Request("/body", query, 10000, response), 0) << c.size;
        EXPECT_EQ(response, pattern(c.size));
        EXPECT_EQ(client.capacity(), c.capacity) << c.size;
    }
}

TEST(RelayonHttpClient, StatusRulesAndTimeOut) {
    FakecamOptions options;
    options.password = "pw";
    fakecam::FakecamServer server(options);
    // The handler never answers and returns only when the server stops, so the request can end
    // only through its limit.
    server.addRoute("/stall", [](const fakecam::HttpRequest&, fakecam::ResponseWriter& writer) {
        writer.server().waitForStop();
    }, false);
    server.addRoute("/ok", [](const fakecam::HttpRequest&, fakecam::ResponseWriter& writer) {
        writer.send(200, "text/plain", "fine");
    });
    ASSERT_TRUE(server.start());

    CRelayonHttpClientCtrl client("127.0.0.1", server.port(), "root", "pw");
    std::string response;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Request("/stall", "", 300, response), tickwell::kRequestTimedOut);
    // Request waits out the whole limit before returning the time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    // The same wrapper carries on: a good request, then a refused one.
    EXPECT_EQ(client.Request("/ok", "", 5000, response), 0);
    EXPECT_EQ(response, "fine");
    CRelayonHttpClientCtrl wrong("127.0.0.1", server.port(), "root", "nope");
    EXPECT_EQ(wrong.Request("/ok", "", 5000, response), -1);
    EXPECT_EQ(response, "fine");  // untouched on failure
    // A path of 1025 characters and a query of 1024 are refused with -1, while a query of 1023
    // goes through.
    std::string longPath = "/" + std::string(1024, 'p');
    EXPECT_EQ(client.Request(longPath.c_str(), "", 5000, response), -1);
    EXPECT_EQ(client.Request("/ok", "?" + std::string(1023, 'q'), 5000, response), -1);
    EXPECT_EQ(client.Request("/ok", "?" + std::string(1022, 'q'), 5000, response), 0);
    // Stopping the server releases the stalled handler.
    server.stop();
}
