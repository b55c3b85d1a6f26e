/*
 * Holds one line name together with one of its addresses, both fixed at construction; create() is
 * a plain factory, and equality compares both strings.
 */
#pragma once
// A line name paired with one of its addresses.
#include <string>
#include <utility>

class CnameIp {
public:
    CnameIp(std::string cname, std::string ip) : cname_(std::move(cname)), ip_(std::move(ip)) {}
    static CnameIp create(std::string cname, std::string ip) { return CnameIp(std::move(cname), std::move(ip)); }

    const std::string& cname() const { return cname_; }
    const std::string& ip() const { return ip_; }

    bool operator==(const CnameIp&) const = default;

private:
    std::string cname_;
    std::string ip_;
};
