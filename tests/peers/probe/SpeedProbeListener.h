#pragma once
// A TCP listener on one loopback address that takes HTTP uploads the way an ingest's speed
// probe service does, with a scripted answer:
//   Reply           after `delay`, "HTTP/1.1 200 OK" with a body, then close;
//   CloseAfterBody  close as soon as the whole upload arrived, without a reply;
//   Silent          keep the connection open and say nothing until stop().
// Every connection is recorded: its request line, Host header, Content-Length and how many
// body bytes came (and whether they were all zero). Several listeners can share one port on
// different addresses (127.0.0.2, 127.0.0.3, ...; "::1" works too): startOn() picks a port
// free on all of them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testpeers {

class SpeedProbeListener {
public:
    enum class Behaviour { Reply, CloseAfterBody, Silent };
    struct Options {
        std::string address = "127.0.0.2";
        uint16_t port = 0;  // 0: a free port
        Behaviour behaviour = Behaviour::Reply;
        std::chrono::milliseconds delay{0};
    };
    struct Probe {
        std::string requestLine;
        std::string host;
        std::optional<uint64_t> contentLength;
        uint64_t bodyBytes = 0;
        bool bodyAllZero = true;
    };

    explicit SpeedProbeListener(Options options);  // listening on return; throws when it cannot
    ~SpeedProbeListener();
    SpeedProbeListener(const SpeedProbeListener&) = delete;
    SpeedProbeListener& operator=(const SpeedProbeListener&) = delete;

    // One listener per entry (its address and behaviour), all on one port free on every
    // address; the entries' ports are ignored.
    static std::vector<std::unique_ptr<SpeedProbeListener>> startOn(std::vector<Options> listeners);
    static std::vector<std::unique_ptr<SpeedProbeListener>> startOn(const std::vector<std::string>& addresses,
                                                                   Options options);

    const std::string& address() const { return options_.address; }
    uint16_t port() const { return options_.port; }
    size_t connectionCount() const;
    std::vector<Probe> probes() const;  // uploads that arrived whole
    bool waitForProbes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    bool waitReadable(int fd, int timeoutMs) const;

    Options options_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::thread> connections_;
    std::vector<Probe> probes_;
    size_t connectionCount_ = 0;
    bool stopped_ = false;
};

}  // namespace testpeers
