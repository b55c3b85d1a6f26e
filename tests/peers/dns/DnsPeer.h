#pragma once
// DNS peers for tests: a real dnsmasq on a loopback port with fixed test names, and a small
// scripted UDP server for replies a real server never sends (forged ids, wrong questions,
// answers from another address, silence).
//
// Names served by Dnsmasq (zone "test", nothing is ever forwarded):
//   ingest.test  A 127.0.0.1, AAAA ::1
//   v4only.test  A 127.0.0.2 (AAAA: no data)
//   v6only.test  AAAA ::2    (A: no data)
//   multi.test   A 127.0.0.3, 127.0.0.4, 127.0.0.5
//   five.test    A 127.0.0.2, 127.0.0.3, 127.0.0.4, 127.0.0.5, 127.0.0.6
//   alias.test   CNAME ingest.test
//   anything else under .test: NXDOMAIN; other names: REFUSED
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace testpeers {

namespace dnsmsg {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;

struct Question {
    uint16_t id = 0;
    std::string name;
    uint16_t type = 0;
    uint16_t cls = 1;
};

std::vector<uint8_t> query(uint16_t id, const std::string& name, uint16_t type);
std::optional<Question> parseQuestion(const uint8_t* data, size_t len);
// A response to `q` (its id, name and type echoed unless changed in `q`) with the given
// address records (IPv4 or IPv6 texts, matching q.type), rcode 0 unless given.
std::vector<uint8_t> answer(const Question& q, const std::vector<std::string>& addresses, uint32_t ttl = 60,
                            int rcode = 0);
// The answer count of a response, or -1 when it is no response.
int answerCount(const std::vector<uint8_t>& response);

}  // namespace dnsmsg

class Dnsmasq {
public:
    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: a free loopback port
        int localTtl = 0;
    };
    Dnsmasq() : Dnsmasq(Options{}) {}
    explicit Dnsmasq(Options options);  // starts it and waits until it answers; throws on failure
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    const std::string& address() const { return options_.address; }
    uint16_t port() const { return options_.port; }
    std::string endpoint() const;  // "127.0.0.1:port" / "[::1]:port"
    std::string log() const;
    void stop();

private:
    Options options_;
    testsupport::TempDir dir_{"tidecast-dnsmasq"};
    pid_t pid_ = -1;
};

// A UDP DNS server on 127.0.0.1 whose replies a test scripts. The handler gets each parsed
// question and returns the datagrams to send back, in order; a datagram marked `fromOther`
// is sent from a second socket (another source port).
class FakeDnsServer {
public:
    struct Reply {
        std::vector<uint8_t> bytes;
        bool fromOther = false;
    };
    using Handler = std::function<std::vector<Reply>(const dnsmsg::Question&)>;

    explicit FakeDnsServer(Handler handler);
    ~FakeDnsServer();
    uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    int queriesSeen() const { return seen_.load(); }

private:
    Handler handler_;
    int fd_ = -1;
    int otherFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> seen_{0};
    std::thread thread_;
};

}  // namespace testpeers
