#pragma once
// Error values (domain, code, description, userInfo) passed as ErrorPtr (null = no error),
// and named exceptions (name, reason) for misuse and fatal set-up failures.
#include <any>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <tidecast/Export.h>

namespace platform {

struct TIDECAST_API Error {
    std::string domain;
    long code = 0;
    std::string description;
    std::map<std::string, std::any> userInfo;

    static std::shared_ptr<const Error> make(std::string domain, long code, std::string description = {},
                                             std::map<std::string, std::any> userInfo = {}) {
        auto e = std::make_shared<Error>();
        e->domain = std::move(domain);
        e->code = code;
        e->description = std::move(description);
        e->userInfo = std::move(userInfo);
        return e;
    }
    // "Error Domain=<domain> Code=<code> \"<description>\""
    std::string toString() const;
};

using ErrorPtr = std::shared_ptr<const Error>;

class TIDECAST_API Exception : public std::exception {
public:
    Exception(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {
        what_ = name_ + ": " + reason_;
    }
    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string name_;
    std::string reason_;
    std::string what_;
};

}  // namespace platform
