#pragma once
// Helpers the probes share: name resolution to one IPv4 address, the Internet checksum,
// the statistics of a series of times, elapsed time, and the stop signal every probe waits
// on.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tidecast/Export.h>

namespace zmn {

// `host` as an IPv4 address: a dotted quad is used as given (`literal` set), any other text
// is looked up with the system resolver (getaddrinfo: hosts file and DNS, bounded in time)
// and its first IPv4 address taken. nullopt when it does not resolve.
TIDECAST_API std::optional<in_addr> resolveIPv4(const std::string& host, bool* literal = nullptr);
TIDECAST_API std::string dotted(in_addr address);

// RFC 1071 over `bytes`; an odd last byte counts as the high byte of a final word.
TIDECAST_API uint16_t internetChecksum(std::span<const uint8_t> bytes);

// Maximum, minimum, mean and population deviation of `times`; all zero for no times.
struct TIDECAST_API TimeStats {
    double max = 0;
    double min = 0;
    double avg = 0;
    double stddev = 0;
};
TIDECAST_API TimeStats timeStats(std::span<const double> times);

// Milliseconds on the library's monotonic clock since `startNs` (Clock::monotonicNs()).
TIDECAST_API double elapsedMs(uint64_t startNs);

// The stop flag of one probe with a wake-up for its waits. raise() is safe from any thread
// and any number of times; waits that began before or after it return Stopped.
class TIDECAST_API StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }

    enum class Wait { Ready, TimedOut, Stopped, Failed };
    // Waits until `fd` reports one of `events` (POLLERR and POLLHUP are always reported),
    // the timeout passes or the signal is raised. Failed leaves errno set.
    Wait wait(int fd, short events, std::chrono::milliseconds timeout, short* revents = nullptr) const;
    // Pauses for `duration`; false when the signal cut it short.
    bool pause(std::chrono::milliseconds duration) const;

private:
    std::atomic<bool> raised_{false};
    int eventFd_ = -1;
};

// Closes a descriptor when it goes out of scope.
class TIDECAST_API ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace zmn
