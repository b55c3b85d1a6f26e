/*
 * Checks whether a domain has the shape of a DNS name before any resolver sends it, counting each
 * label's length as it goes.
 */
#include "platform/dns/ZMResolverProtocol.h"

#include <cctype>

bool ZMResolverProtocol::isQueryableName(const std::string& domain) {
    std::string d = domain;
    if (!d.empty() && d.back() == '.') d.pop_back();
    if (d.empty() || d.size() > 253) return false;
    size_t label = 0;
    for (char c : d) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    // Zero here means the name still ended in a dot after one was stripped, as in "a..", which is
    // refused.
    return label > 0;
}

