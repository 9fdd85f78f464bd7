/*
 * FakecamProcess (see fakecam_process.h).
 */
#include "fakecam_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// On a failing pipe2 the constructor returns with m_pid -1 and m_port 0, so running() is false and
// the destructor does nothing; O_CLOEXEC keeps these pipe ends out of the camera program except
// where dup2 copies them.
FakecamProcess::FakecamProcess(const std::vector<std::string>& arguments) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    // Port 0 lets the child take a free port and report it on its first line; with
    // --stop-on-stdin-eof the child ends once the write end kept in m_stdin closes.
    std::vector<std::string> all = {FAKECAM_PATH, "--port", "0", "--stop-on-stdin-eof"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    // In the child the pipe ends become stdin and stdout; exit code 127 reports an execv that
    // failed.
    if (m_pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_stdin = toChild[1];
    if (m_pid < 0) {
        ::close(fromChild[0]);
        return;
    }
    // "fakecam listening on 127.0.0.1:PORT"
    std::string line;
    // One byte per read, so nothing after the first newline is consumed; output that ends before a
    // newline, as after a failed exec, leaves a line without the prefix and m_port at 0.
    char c;
    while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fromChild[0]);
    std::size_t colon = line.rfind(':');
    if (line.rfind("fakecam listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos)
        m_port = std::atoi(line.c_str() + colon + 1);
}

// SIGTERM then waitpid, so the child is reaped before the stdin pipe closes.
FakecamProcess::~FakecamProcess() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_stdin >= 0) ::close(m_stdin);
}

std::string FakecamProcess::get(const std::string& target) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return {};
    }
    // Connection: close makes the camera end the stream, which ends the recv loop; the body is
    // everything after the first blank line, whatever the status.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t end = all.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : all.substr(end + 4);
}

std::string FakecamProcess::param(const std::string& name) const { return get("/fakecam/param?" + name); }

int FakecamProcess::requests(const std::string& cgi) const {
    std::string counts = get("/fakecam/requests");
    std::size_t at = counts.find(cgi + "=");
    // -1 when the name followed by '=' is absent, else the number after it, so "setparam=2" gives
    // 2.
    return at == std::string::npos ? -1 : std::atoi(counts.c_str() + at + cgi.size() + 1);
}
