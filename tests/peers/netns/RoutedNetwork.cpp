/*
 * Builds a chain of three more namespaces behind the device, joined by veth pairs. It configures
 * them by running `ip` and writing /proc/sys inside each one on short-lived threads. Each veth
 * pair is made in one namespace, and its peer is moved straight into the next through nsPath. fds_
 * holds the namespaces, indexed by Node's value, and closing them in the destructor releases them.
 */
#include "RoutedNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

namespace testpeers {

namespace {

// Command text for error messages: {"rule","show"} gives "ip rule show".
std::string join(const std::vector<std::string>& args) {
    std::string text = "ip";
    for (const auto& a : args) text += " " + a;
    return text;
}

}  // namespace

std::unique_ptr<RoutedNetwork> RoutedNetwork::build(const PrivateNetwork& device, std::string* whyNot) {
    std::unique_ptr<RoutedNetwork> n(new RoutedNetwork());
    std::string why;
    // Router1, Router2 and Destination each get a namespace. The first failure returns, and the
    // destructor closes those already made.
    for (int& fd : n->fds_) {
        fd = makeNetworkNamespace(&why);
        if (fd < 0) {
            if (whyNot) *whyNot = why;
            return nullptr;
        }
    }
    try {
        const auto r1 = Node::Router1, r2 = Node::Router2, dest = Node::Destination;
        // Runs on the device's thread, so d0 stays in the device namespace while r1a goes into
        // router1's.
        device.mustIp({"link", "add", "d0", "type", "veth", "peer", "name", "r1a", "netns", n->nsPath(r1)});
        n->mustIp(r1, {"link", "add", "r1b", "type", "veth", "peer", "name", "r2a", "netns", n->nsPath(r2)});
        n->mustIp(r2, {"link", "add", "r2b", "type", "veth", "peer", "name", "b0", "netns", n->nsPath(dest)});

        device.mustIp({"addr", "add", "198.18.1.2/24", "dev", "d0"});
        device.mustIp({"link", "set", "d0", "up"});
        device.mustIp({"route", "add", "default", "via", "198.18.1.1"});

        n->mustIp(r1, {"addr", "add", "198.18.1.1/24", "dev", "r1a"});
        n->mustIp(r1, {"addr", "add", "198.18.2.1/24", "dev", "r1b"});
        n->mustIp(r1, {"link", "set", "r1a", "up"});
        n->mustIp(r1, {"link", "set", "r1b", "up"});
        // router1 reaches the destination's subnet through router2, and router2 sends everything
        // else back through its default route.
        n->mustIp(r1, {"route", "add", "198.18.3.0/24", "via", "198.18.2.2"});
        n->mustIp(r1, {"route", "add", "blackhole", "198.18.9.0/24"});
        n->mustIp(r1, {"route", "add", "prohibit", "198.18.8.0/24"});

        n->mustIp(r2, {"addr", "add", "198.18.2.2/24", "dev", "r2a"});
        n->mustIp(r2, {"addr", "add", "198.18.3.1/24", "dev", "r2b"});
        n->mustIp(r2, {"link", "set", "r2a", "up"});
        n->mustIp(r2, {"link", "set", "r2b", "up"});
        n->mustIp(r2, {"route", "add", "default", "via", "198.18.2.1"});

        n->mustIp(dest, {"addr", "add", "198.18.3.2/24", "dev", "b0"});
        n->mustIp(dest, {"link", "set", "b0", "up"});
        n->mustIp(dest, {"route", "add", "default", "via", "198.18.3.1"});

        for (Node router : {r1, r2}) n->sysctl(router, "net/ipv4/ip_forward", "1");
        // The kernel otherwise answers at most about once a second per peer.
        for (Node node : {r1, r2, dest}) n->sysctl(node, "net/ipv4/icmp_ratelimit", "0");
        // Written from this thread, so in the device namespace. Reading it back as tab-separated
        // fields confirms the kernel took the value.
        testsupport::writeFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647");
        if (testsupport::readFile("/proc/sys/net/ipv4/ping_group_range") != "0\t2147483647\n") {
            throw std::runtime_error("cannot allow ICMP datagram sockets on the device");
        }
    } catch (const std::exception& e) {
        if (whyNot) *whyNot = e.what();
        return nullptr;
    }
    return n;
}

RoutedNetwork::~RoutedNetwork() {
    for (int fd : fds_) {
        if (fd >= 0) ::close(fd);
    }
}

std::string RoutedNetwork::nsPath(Node node) const {
    // /proc/<pid>/fd/<n> is a path to the node's namespace descriptor, handed to `ip ... netns` so
    // the veth peer lands there.
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fds_[static_cast<int>(node)]);
}

void RoutedNetwork::runIn(Node node, const std::function<void()>& task) const {
    runInNetworkNamespace(fds_[static_cast<int>(node)], task);
}

int RoutedNetwork::ip(Node node, const std::vector<std::string>& args, std::string* out) const {
    int status = -1;
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    runIn(node, [&] { status = testsupport::runProgram(argv, out, std::chrono::seconds(30)); });
    return status;
}

void RoutedNetwork::mustIp(Node node, const std::vector<std::string>& args) const {
    std::string out;
    if (ip(node, args, &out) != 0) throw std::runtime_error(join(args) + " failed: " + out);
}

void RoutedNetwork::sysctl(Node node, const std::string& key, const std::string& value) const {
    runIn(node, [&] {
        std::ofstream file("/proc/sys/" + key);
        file << value;
        // Flushed before the check, so a value the kernel refuses shows up as a stream error here.
        file.flush();
        if (!file) throw std::runtime_error("cannot write /proc/sys/" + key);
    });
}

void RoutedNetwork::setSilent(Node router, bool silent) const {
    // Locally made packets (iif lo) meet a black-hole rule; forwarded ones do not.
    if (!silent) {
        std::string rules;
        ip(router, {"rule", "show"}, &rules);
        // Deleting a missing rule would fail and throw, so when no "iif lo blackhole" rule shows,
        // silence is already off.
        if (rules.find("iif lo blackhole") == std::string::npos) return;
    }
    // "iif lo" matches packets the router makes itself, such as its ICMP errors. Forwarded packets
    // arrive on a veth and pass.
    mustIp(router, {"rule", silent ? "add" : "del", "iif", "lo", "blackhole"});
}

}  // namespace testpeers
