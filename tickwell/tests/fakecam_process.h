/*
 * The loopback test camera as a child process: started with port 0, its port read from
 * its first output line, stopped (and reaped) by the destructor. The child also exits
 * when this process goes away (its standard input closes).
 */
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class FakecamProcess {
public:
    explicit FakecamProcess(const std::vector<std::string>& arguments);
    ~FakecamProcess();
    FakecamProcess(const FakecamProcess&) = delete;
    FakecamProcess& operator=(const FakecamProcess&) = delete;

    bool running() const { return m_port > 0; }
    int port() const { return m_port; }
    // Body of an unauthenticated GET of `target` ("" on failure).
    std::string get(const std::string& target) const;
    // A camera parameter's value, and a count from /fakecam/requests.
    std::string param(const std::string& name) const;
    int requests(const std::string& cgi) const;

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};
