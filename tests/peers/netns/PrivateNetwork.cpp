/*
 * Makes and enters network namespaces. makeNetworkNamespace and runInNetworkNamespace change
 * namespace on a short-lived thread, so the caller's thread keeps its own. PrivateNetwork::enter
 * moves the calling thread itself, and its destructor moves it back. The class then runs `ip`
 * inside and adds policy-routing rules that black-hole TCP traffic to a loopback port.
 */
#include "PrivateNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace testpeers {

int makeNetworkNamespace(std::string* why) {
    int fd = -1;
    // The descriptor opened from /proc/thread-self keeps the new namespace alive after this
    // throwaway thread ends.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            *why = std::string("unshare failed: ") + std::strerror(errno);
            return;
        }
        fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *why = std::string("cannot open the new namespace: ") + std::strerror(errno);
            return;
        }
        // A fresh namespace starts with lo down; ip started from this thread runs inside it.
        if (testsupport::runProgram({"ip", "link", "set", "lo", "up"}) != 0) {
            *why = "cannot bring lo up";
            ::close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

void runInNetworkNamespace(int fd, const std::function<void()>& task) {
    std::string failure;
    std::exception_ptr error;
    std::thread([&] {
        // A fresh thread leaves the caller's namespace untouched; failures and exceptions are
        // carried back and thrown after join.
        if (::setns(fd, CLONE_NEWNET) != 0) {
            failure = std::string("setns failed: ") + std::strerror(errno);
            return;
        }
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    if (!failure.empty()) throw std::runtime_error(failure);
    if (error) std::rethrow_exception(error);
}

std::unique_ptr<PrivateNetwork> PrivateNetwork::enter(bool privateMounts, std::string* whyNot) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<PrivateNetwork> {
        if (whyNot) *whyNot = why;
        return nullptr;
    };
    if (!testsupport::isRoot()) return fail("needs root to make a private network namespace");
    if (!testsupport::programExists("ip")) return fail("needs the ip program (iproute2)");
    std::unique_ptr<PrivateNetwork> n(new PrivateNetwork());
    // Opened before unshare, so the destructor can return the thread here.
    n->originalNetFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (n->originalNetFd_ < 0) return fail(std::string("cannot open own namespace: ") + std::strerror(errno));
    int flags = CLONE_NEWNET | (privateMounts ? CLONE_NEWNS : 0);
    if (::unshare(flags) != 0) return fail(std::string("unshare failed: ") + std::strerror(errno));
    n->privateMounts_ = privateMounts;
    // Making mounts private keeps bindFile's binds from spreading back to the host's mount
    // namespace.
    if (privateMounts && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail(std::string("cannot make mounts private: ") + std::strerror(errno));
    }
    if (n->ip({"link", "set", "lo", "up"}) != 0) return fail("cannot bring lo up in the namespace");
    return n;
}

PrivateNetwork::~PrivateNetwork() {
    if (originalNetFd_ >= 0) {
        ::setns(originalNetFd_, CLONE_NEWNET);
        ::close(originalNetFd_);
    }
}

int PrivateNetwork::ip(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProgram(argv, out, std::chrono::seconds(30));
}

void PrivateNetwork::mustIp(const std::vector<std::string>& args) const {
    std::string out;
    if (ip(args, &out) != 0) {
        std::string cmd = "ip";
        for (auto& a : args) cmd += " " + a;
        throw std::runtime_error(cmd + " failed: " + out);
    }
}

void PrivateNetwork::dropTcpPackets(uint16_t port, bool drop) {
    // Local addresses are found in the first rule's table; a black-hole rule only sees
    // packets for them when it comes before that one.
    if (!localRuleMoved_) {
        // The local table is normally looked up at pref 0, before everything else. Re-adding it at
        // 100 and deleting pref 0 lets the pref 50 black hole match first. This is done once per
        // object.
        mustIp({"rule", "add", "pref", "100", "lookup", "local"});
        mustIp({"rule", "del", "pref", "0"});
        localRuleMoved_ = true;
    }
    mustIp({"rule", drop ? "add" : "del", "pref", "50", "to", "127.0.0.1", "ipproto", "tcp", "dport",
            std::to_string(port), "blackhole"});
}

bool PrivateNetwork::bindFile(const std::string& source, const std::string& target) const {
    // Always false without privateMounts.
    return privateMounts_ && ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace testpeers
