#pragma once
// The network description a DNS manager asks its resolvers for: which address families the
// answers may use. normal() follows the device: at every query it looks at the default
// routes and asks for IPv4 and IPv6 on a dual-stack network, only IPv6 on an IPv6-only one,
// only IPv4 on an IPv4-only one, and both when there is no network at all.
#include "platform/net/NetworkInfo.h"

struct ZMNetworkInfo {
    enum class Stack { Auto, IPv4, IPv6, Dual };
    Stack stack = Stack::Auto;

    static ZMNetworkInfo normal() { return {}; }
    static ZMNetworkInfo withStack(Stack stack) { return ZMNetworkInfo{stack}; }

    // A description with a concrete stack (Auto replaced by what `state` offers).
    ZMNetworkInfo resolved(const platform::NetworkState& state) const;
    ZMNetworkInfo resolved() const;  // for the current network
    bool wantsIPv4() const { return stack != Stack::IPv6; }
    bool wantsIPv6() const { return stack != Stack::IPv4; }

    bool operator==(const ZMNetworkInfo&) const = default;
};
