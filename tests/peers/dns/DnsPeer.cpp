/*
 * Builds and reads minimal DNS wire messages and provides two test DNS servers. Dnsmasq writes a
 * hosts file and a config into its own folder, forks and execs dnsmasq on them, then polls with an
 * A query for ingest.test until it answers or exits. stop() or the destructor terminates it.
 * FakeDnsServer binds two loopback UDP sockets, and a thread polls the first one together with an
 * eventfd. Each parsed question goes to the handler, whose responses are sent from either socket.
 * The destructor signals the eventfd, and the thread must end before the sockets close.
 */
#include "DnsPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testpeers {

namespace dnsmsg {

namespace {
// Writes big-endian (network order), high byte first.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
// Encodes a name as length-prefixed labels ending in a zero byte, so "ingest.test" becomes 6
// "ingest" 4 "test" 0. An empty name gives only the zero byte.
void putName(std::vector<uint8_t>& b, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
}  // namespace

// Header: the id, the flags, one question and zero answer, authority and additional records. Then
// comes the question, whose last field is class 1 (IN).
std::vector<uint8_t> query(uint16_t id, const std::string& name, uint16_t type) {
    std::vector<uint8_t> b;
    put16(b, id);
    put16(b, 0x0100);  // standard query, recursion desired
    put16(b, 1);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    putName(b, name);
    put16(b, type);
    put16(b, 1);
    return b;
}

// Accepts only messages with at least a 12-byte header and exactly one question. It walks the
// labels from offset 12 and rejects any label over 63 bytes (which also rejects compression
// pointers) or any label with no room for a byte after it.
std::optional<Question> parseQuestion(const uint8_t* data, size_t len) {
    if (len < 12 || get16(data + 4) != 1) return std::nullopt;
    Question q;
    q.id = get16(data);
    size_t pos = 12;
    while (pos < len && data[pos] != 0) {
        size_t l = data[pos];
        if (l > 63 || pos + 1 + l >= len) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        q.name.append(reinterpret_cast<const char*>(data + pos + 1), l);
        pos += 1 + l;
    }
    // pos is at the terminating zero, so type and class sit at pos+1 and pos+3, and pos+5 bytes
    // must be present.
    if (pos + 5 > len) return std::nullopt;
    q.type = get16(data + pos + 1);
    q.cls = get16(data + pos + 3);
    return q;
}

// Echoes the question, then adds one record per address. A colon in the address selects AAAA with
// 16 bytes; otherwise it is A with 4 bytes. Only the low four bits of rcode reach the flags. An
// unparsable address throws invalid_argument.
std::vector<uint8_t> answer(const Question& q, const std::vector<std::string>& addresses, uint32_t ttl, int rcode) {
    std::vector<uint8_t> b;
    put16(b, q.id);
    put16(b, static_cast<uint16_t>(0x8180 | (rcode & 0xf)));  // response, RD, RA
    put16(b, 1);
    put16(b, static_cast<uint16_t>(addresses.size()));
    put16(b, 0);
    put16(b, 0);
    putName(b, q.name);
    put16(b, q.type);
    put16(b, q.cls);
    for (auto& a : addresses) {
        b.push_back(0xc0);  // pointer to the question's name
        b.push_back(12);
        uint8_t raw[16];
        bool v6 = a.find(':') != std::string::npos;
        if (inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), raw) != 1) throw std::invalid_argument("bad address " + a);
        put16(b, v6 ? kTypeAAAA : kTypeA);
        put16(b, 1);
        put32(b, ttl);
        put16(b, v6 ? 16 : 4);
        b.insert(b.end(), raw, raw + (v6 ? 16 : 4));
    }
    return b;
}

// Returns -1 for a message shorter than a header or without the response bit set; otherwise it
// returns the answer count at offset 6.
int answerCount(const std::vector<uint8_t>& r) {
    if (r.size() < 12 || !(r[2] & 0x80)) return -1;
    return get16(r.data() + 6);
}

}  // namespace dnsmsg

namespace {

// One UDP exchange with a server; the response or empty after `timeout`.
std::vector<uint8_t> exchange(const std::string& address, uint16_t port, const std::vector<uint8_t>& msg,
                              std::chrono::milliseconds timeout) {
    // A colon in the address selects IPv6.
    bool v6 = address.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_storage ss{};
    socklen_t sl;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        sl = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        sl = sizeof *a;
    }
    std::vector<uint8_t> out;
    if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl) == static_cast<ssize_t>(msg.size())) {
        pollfd p{fd, POLLIN, 0};
        // An empty result stands for a timeout, a short or failed send, or an empty read alike.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            uint8_t buf[1500];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) out.assign(buf, buf + n);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

Dnsmasq::Dnsmasq(Options options) : options_(std::move(options)) {
    if (!testsupport::programExists("dnsmasq")) throw std::runtime_error("dnsmasq is not installed");
    // Port 0 in the options means a free port is picked here, before the config is written with
    // it.
    if (options_.port == 0) options_.port = testsupport::freePort(true);
    // dnsmasq may drop to "nobody"; let it read its files.
    ::chmod(dir_.path().c_str(), 0755);
    testsupport::writeFile(dir_.file("hosts.test"),
                           "127.0.0.1 ingest.test\n::1 ingest.test\n127.0.0.2 v4only.test\n::2 v6only.test\n");
    std::string conf;
    conf += "port=" + std::to_string(options_.port) + "\n";
    conf += "listen-address=" + options_.address + "\n";
    conf += "bind-interfaces\nno-resolv\nno-hosts\nno-poll\n";
    conf += "addn-hosts=" + dir_.file("hosts.test") + "\n";
    conf += "host-record=multi.test,127.0.0.3\nhost-record=multi.test,127.0.0.4\nhost-record=multi.test,127.0.0.5\n";
    for (int i = 2; i <= 6; ++i) conf += "host-record=five.test,127.0.0." + std::to_string(i) + "\n";
    conf += "cname=alias.test,ingest.test\n";
    conf += "local=/test/\n";
    conf += "local-ttl=" + std::to_string(options_.localTtl) + "\n";
    conf += "pid-file=\nlog-queries\nlog-facility=-\n";
    // As root it keeps root; otherwise it stays the calling user.
    conf += testsupport::isRoot() ? "user=root\n" : "user=\n";
    testsupport::writeFile(dir_.file("dnsmasq.conf"), conf);
    ::chmod(dir_.file("hosts.test").c_str(), 0644);
    ::chmod(dir_.file("dnsmasq.conf").c_str(), 0644);

    const std::string logPath = dir_.file("dnsmasq.log");
    const std::string confArg = "--conf-file=" + dir_.file("dnsmasq.conf");
    // Output goes to the log file so that a failed start can report dnsmasq's own words.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Dies with the test: a crashed test leaves no server (nor the namespace it holds).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", confArg.c_str(), static_cast<char*>(nullptr));
        // Runs only if exec failed. The readiness loop below then reaps the child and throws.
        _exit(127);
    }
    auto probe = dnsmsg::query(0x5151, "ingest.test", dnsmsg::kTypeA);
    // Each round sends the probe with a 100 ms reply wait, for up to 20 s. If the child has
    // exited, pid_ is reset so the check below fails immediately.
    bool ready = testsupport::waitFor(
        [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;  // died: reported below
            }
            return dnsmsg::answerCount(exchange(options_.address, options_.port, probe,
                                                std::chrono::milliseconds(100))) > 0;
        },
        std::chrono::seconds(20));
    // The log is read before stop() so its text goes into the exception.
    if (!ready || pid_ < 0) {
        std::string why = log();
        stop();
        throw std::runtime_error("dnsmasq did not start: " + why);
    }
}

Dnsmasq::~Dnsmasq() { stop(); }

// Sends SIGTERM, allows 10 s for exit, then SIGKILL with a blocking reap. Setting pid_ to -1 makes
// repeat calls and the destructor do nothing.
void Dnsmasq::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = testsupport::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                     std::chrono::seconds(10));
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

// IPv6 addresses are bracketed, as in "[::1]:5353".
std::string Dnsmasq::endpoint() const {
    if (options_.address.find(':') != std::string::npos)
        return "[" + options_.address + "]:" + std::to_string(options_.port);
    return options_.address + ":" + std::to_string(options_.port);
}

std::string Dnsmasq::log() const { return testsupport::readFile(dir_.file("dnsmasq.log")); }

FakeDnsServer::FakeDnsServer(Handler handler) : handler_(std::move(handler)) {
    auto open = [](uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("fake dns: bind failed");
        }
        return fd;
    };
    fd_ = open(0);
    // A second socket on its own port lets a handler send a reply from an unexpected source port
    // (fromOther).
    otherFd_ = open(0);
    sockaddr_in bound{};
    socklen_t bl = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bl);
    port_ = ntohs(bound.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] {
        uint8_t buf[1500];
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake event is checked first, so the destructor ends the thread even while
            // queries are pending.
            if (p[1].revents) return;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n <= 0) continue;
            auto q = dnsmsg::parseQuestion(buf, static_cast<size_t>(n));
            if (!q) continue;
            // Counts only messages that parsed as a question.
            ++seen_;
            // A handler may return no responses, which drops the query, or several. Each response
            // goes back to the sender's address.
            for (auto& r : handler_(*q)) {
                ::sendto(r.fromOther ? otherFd_ : fd_, r.bytes.data(), r.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
    });
}

// The thread is joined before the descriptors close, so it never polls or sends on a closed
// socket.
FakeDnsServer::~FakeDnsServer() {
    uint64_t one = 1;
    ssize_t w = ::write(wakeFd_, &one, sizeof one);
    (void)w;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(otherFd_);
    ::close(wakeFd_);
}

}  // namespace testpeers
