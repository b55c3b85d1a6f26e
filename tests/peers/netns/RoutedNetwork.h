#pragma once
// A small routed IPv4 network around a test's private namespace (PrivateNetwork), which
// plays the device:
//
//   device .1.2 ── .1.1 router1 .2.1 ── .2.2 router2 .3.1 ── .3.2 destination   (198.18.x.y)
//
// router1, router2 and the destination are namespaces of their own, held only by this
// object: they vanish with it (or with the process, even on a crash). The routers forward
// and, like the destination, send ICMP errors without rate limit. router1 also routes
// 198.18.9.0/24 into a black hole (packets vanish without an answer: a silent destination)
// and answers 198.18.8.0/24 with "administratively prohibited" (an unreachable one).
// The device may open ICMP datagram sockets (its ping_group_range covers every group).
//
// build() must run on the thread that entered the PrivateNetwork; threads it starts
// afterwards share the device namespace. Needs root, like PrivateNetwork.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrivateNetwork.h"

namespace testpeers {

class RoutedNetwork {
public:
    enum class Node { Router1 = 0, Router2 = 1, Destination = 2 };

    static constexpr const char* kDevice = "198.18.1.2";
    static constexpr const char* kRouter1 = "198.18.1.1";     // as the device sees it
    static constexpr const char* kRouter2 = "198.18.2.2";     // its side towards the device
    static constexpr const char* kDestination = "198.18.3.2";
    static constexpr const char* kSilentAddress = "198.18.9.1";
    static constexpr const char* kUnreachableAddress = "198.18.8.1";

    static std::unique_ptr<RoutedNetwork> build(const PrivateNetwork& device, std::string* whyNot);
    ~RoutedNetwork();
    RoutedNetwork(const RoutedNetwork&) = delete;
    RoutedNetwork& operator=(const RoutedNetwork&) = delete;

    // Runs `task` on a short-lived thread inside the node's namespace and waits for it.
    void runIn(Node node, const std::function<void()>& task) const;
    // `ip <args>` inside the node: exit status (output in `out`), or throws (mustIp).
    int ip(Node node, const std::vector<std::string>& args, std::string* out = nullptr) const;
    void mustIp(Node node, const std::vector<std::string>& args) const;
    // Writes /proc/sys/<key> inside the node ("net/ipv4/ip_forward").
    void sysctl(Node node, const std::string& key, const std::string& value) const;

    // A router that still forwards but sends no ICMP of its own (no time-exceeded): a hop
    // that stays silent in a traceroute.
    void setSilent(Node router, bool silent) const;

private:
    RoutedNetwork() = default;
    std::string nsPath(Node node) const;
    int fds_[3] = {-1, -1, -1};
};

}  // namespace testpeers
