#pragma once
// A network namespace of the test's own: the calling thread moves into a fresh namespace
// with only a loopback interface (brought up), so interfaces, addresses and routes the test
// adds there are seen by code running on that thread (and by threads and programs it starts
// afterwards) and by nothing else on the machine. Traffic cannot leave it.
//
// The namespace lives only as long as something uses it: leaving (the destructor) or the
// test process ending, even by a crash, deletes it with everything the test made inside.
// With privateMounts, the thread also gets its own mount namespace, so files can be bound
// over system files (bindFile, e.g. /etc/resolv.conf); that one ends with the process.
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and the `ip` program; enter() explains why not
// otherwise, for GTEST_SKIP.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testpeers {

// A fresh network namespace with its loopback up, held by the returned descriptor (-1 when it
// cannot be made, with `why`). Needs root.
int makeNetworkNamespace(std::string* why);
// Runs `task` on a short-lived thread inside the namespace held by `fd` and waits for it;
// rethrows what it throws (std::runtime_error when the thread cannot enter the namespace).
void runInNetworkNamespace(int fd, const std::function<void()>& task);

class PrivateNetwork {
public:
    static std::unique_ptr<PrivateNetwork> enter(bool privateMounts, std::string* whyNot);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Runs `ip <args>` inside; returns its exit status (output in `out` when given).
    int ip(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // Same, but throws with the command's output when it fails.
    void mustIp(const std::vector<std::string>& args) const;
    // A link that drops every packet: while on, each packet sent to TCP `port` on this
    // namespace's loopback vanishes without an answer (the peer hears nothing, the sender's
    // queue fills and its sends wait), from open connections too; other traffic goes on.
    // Throws when the rule cannot be set.
    void dropTcpPackets(uint16_t port, bool drop);
    // Binds `source` over `target` (privateMounts only); false on failure.
    bool bindFile(const std::string& source, const std::string& target) const;

private:
    PrivateNetwork() = default;
    int originalNetFd_ = -1;
    bool privateMounts_ = false;
    bool localRuleMoved_ = false;
};

}  // namespace testpeers
