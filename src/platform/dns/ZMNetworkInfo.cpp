/*
 * Turns an Auto stack into a concrete one from the snapshot's default routes; an explicit stack is
 * returned unchanged.
 */
#include "platform/dns/ZMNetworkInfo.h"

ZMNetworkInfo ZMNetworkInfo::resolved(const platform::NetworkState& state) const {
    if (stack != Stack::Auto) return *this;
    bool v4 = state.hasIPv4DefaultRoute;
    // IPv6 counts only with both a default route and a local IPv6 address.
    bool v6 = state.hasIPv6DefaultRoute && !state.localIPv6.empty();
    if (v4 && !v6) return withStack(Stack::IPv4);
    if (v6 && !v4) return withStack(Stack::IPv6);
    // Both families, or neither, give Dual, so without a network both families are asked for.
    return withStack(Stack::Dual);
}

ZMNetworkInfo ZMNetworkInfo::resolved() const {
    if (stack != Stack::Auto) return *this;
    return resolved(platform::NetworkInfo::current());
}
