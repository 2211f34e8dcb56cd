// A small HTTP server on 127.0.0.1 that records every request and answers
// each with one status. One connection at a time, "Connection: close".
// A request is listed before its answer goes out (a client that got the
// answer finds it there), and waiters wake only after the answer went out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnlow::testing {

// One request exactly as the server read it; the body may fall short of its declared length if the
// client stopped sending.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The envelope's three lines: header, item header, event.
    nlohmann::ordered_json envelope_line(size_t i) const {
        // Skips i newlines from the start, so for i = 2 the line begins after the second '\n'. The
        // slice runs to the next '\n', or to the end when there is none, and the parse throws on
        // text that is not JSON.
        size_t begin = 0;
        for (size_t k = 0; k < i; k++) begin = body.find('\n', begin) + 1;
        return nlohmann::ordered_json::parse(body.substr(begin, body.find('\n', begin) - begin));
    }
    nlohmann::ordered_json event() const { return envelope_line(2); }
};

class LoopbackServer {
public:
    // Port 0 lets the kernel choose a free port, and getsockname reads the chosen port back. Every
    // request is answered with `status`.
    explicit LoopbackServer(int status = 200, int port = 0) : status_(status) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t len = sizeof addr;
        // One check covers failures from socket, bind, listen and getsockname. The backlog of 16
        // holds connections that arrive while another is being handled.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("loopback server: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        // The thread starts last, once the socket listens and port_ is set.
        thread_ = std::thread([this] { serve(); });
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    // serve checks stop_ after each 50 ms poll, so join waits for that poll and any request in
    // progress. The socket is closed only after join, so serve never polls a closed descriptor.
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string dsn() const { return dsn_for_port(port_); }
    // Static, so closed_port's callers can build an address without keeping a server alive.
    static std::string dsn_for_port(int port) {
        return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port) + "/42";
    }

    // Returns a copy taken under the lock, so the caller can inspect it while serve keeps
    // appending.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // True once at least `count` requests were answered within `timeout`.
    // The client may still be reading the answer: what it does on it (such
    // as deleting the event it sent) can be later.
    bool wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked under mutex_, and the call returns false if `count` is not
        // reached before the timeout.
        return answered_cv_.wait_for(lock, timeout, [&] { return answered_ >= count; });
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout lets the loop notice stop_ even when no client ever connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Clients are handled one at a time, and the others wait in the listen backlog.
            handle(client);
            ::close(client);
        }
    }

    // Waits up to 5 s for data. Returns false on timeout, read error or end of stream, and then
    // the caller stops reading.
    static bool read_more(int fd, std::string& data) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<size_t>(n));
        return true;
    }

    // A client that gave up has closed its end: no SIGPIPE for that.
    static void send_text(int fd, const std::string& text) {
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) return;
    }

    void handle(int fd) {
        std::string data;
        size_t head_end;
        // Reads until the blank line that ends the head. A client that stalls or closes first is
        // neither recorded nor answered.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more(fd, data)) return;
        }
        RecordedRequest request;
        parse_head(data.substr(0, head_end), request);
        // A request without Content-Length is taken to have no body.
        const size_t length = std::stoul(request.headers.count("content-length") ? request.headers["content-length"] : "0");
        // Clients that wait for the interim 100 reply before sending the body get it before the
        // body is read.
        if (request.headers["expect"] == "100-continue") send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        // The body starts with any bytes that arrived together with the head.
        std::string body = data.substr(head_end + 4);
        while (body.size() < length && read_more(fd, body)) {
        }
        request.body = body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(request));
        }
        // Every answer carries the configured status, the reason phrase "X", a two-byte "{}" body
        // and Retry-After: 60.
        send_text(fd, "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nRetry-After: 60\r\n"
                      "Connection: close\r\n\r\n{}");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // answered_ changes under the same mutex that wait_for's predicate reads, so no
            // wake-up is lost.
            answered_++;
        }
        answered_cv_.notify_all();
    }

    // Splits the request line at its first and last space, so "POST /a b HTTP/1.1" gives the
    // method "POST" and the target "/a b". Header names are lower-cased and leading spaces of a
    // value are skipped. A repeated header keeps its last value.
    static void parse_head(const std::string& head, RecordedRequest& request) {
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        request.method = first.substr(0, first.find(' '));
        request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        // Starts on the line after the request line, and the last line runs to the end of the
        // head. A line without a colon is skipped.
        while (line_end != std::string::npos) {
            const size_t begin = line_end + 2;
            line_end = head.find("\r\n", begin);
            const std::string line = head.substr(begin, line_end == std::string::npos ? std::string::npos : line_end - begin);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t value = line.find_first_not_of(' ', colon + 1);
            request.headers[name] = value == std::string::npos ? std::string() : line.substr(value);
        }
    }

    int status_;
    int fd_ = -1;
    int port_ = 0;
    // Written by the destructor's thread and read by serve, so it must be atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable so the const members requests and wait_for can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable answered_cv_;
    std::vector<RecordedRequest> requests_;
    // Guarded by mutex_, and counts answers sent, not requests received.
    size_t answered_ = 0;
};

// A loopback port where nothing listens.
inline int closed_port() {
    // The probe binds a port the kernel chooses, and its destructor closes the socket, so when the
    // port is returned nothing listens on it.
    LoopbackServer probe;
    return probe.port();
}

}  // namespace tarnlow::testing
