#pragma once
// The stream record an application receives from its own server, and the push URL it
// yields. A plain value: filled before it is handed to a session, only read afterwards.
//  - from JSON: each key is taken only when it has the expected type (strings; "disabled" a
//    boolean or a number; "profiles" an array; "hosts" an object); anything else is absent;
//  - archived to and from a keyed JSON object under the "rova.stream.*" keys;
//  - pushURLWithHost: "rtmp://<host>/<hub>/<title>" followed by "?key=<publishKey>"
//    (static security) or "?nonce=<unix seconds>&token=<token>" (dynamic security), where
//    the token signs "/<hub>/<title>?nonce=<seconds>" with the publish key. Hub, title and
//    key are percent-encoded (letters, digits, "-", "_" and "." stay as they are).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include <tidecast/Export.h>

class TIDECAST_API RVStream {
public:
    RVStream() = default;

    static RVStream streamWithJSON(const nlohmann::json& json);
    // Sets the eight properties from a server's stream object (not an object: all absent).
    void initWithJSON(const nlohmann::json& json);

    // Writes the properties into `coder` (made an object when it is not one); absent
    // properties are left out, "rova.stream.disabled" is always written as a boolean.
    void encodeWithCoder(nlohmann::json& coder) const;
    // Reads the properties back from an archive written by encodeWithCoder.
    void initWithCoder(const nlohmann::json& coder);

    // The push URL, or nullopt when the host is missing or not a valid URL authority
    // ("name", "name:port", "[v6]:port"), the security is neither "static" nor "dynamic"
    // (compared exactly), or the hub, title or publish key is missing or empty.
    std::optional<std::string> pushURLWithHost(const std::optional<std::string>& host) const;

    const std::optional<std::string>& streamID() const { return streamID_; }
    void setStreamID(std::optional<std::string> v) { streamID_ = std::move(v); }
    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> v) { title_ = std::move(v); }
    const std::optional<std::string>& hubName() const { return hubName_; }
    void setHubName(std::optional<std::string> v) { hubName_ = std::move(v); }
    const std::optional<std::string>& publishKey() const { return publishKey_; }
    void setPublishKey(std::optional<std::string> v) { publishKey_ = std::move(v); }
    const std::optional<std::string>& publishSecurity() const { return publishSecurity_; }
    void setPublishSecurity(std::optional<std::string> v) { publishSecurity_ = std::move(v); }
    bool isDisabled() const { return disabled_; }
    void setDisabled(bool v) { disabled_ = v; }
    // The server's profile list (an array) and host table (an object), held as they came.
    const std::optional<nlohmann::json>& profiles() const { return profiles_; }
    void setProfiles(std::optional<nlohmann::json> v) { profiles_ = std::move(v); }
    const std::optional<nlohmann::json>& hosts() const { return hosts_; }
    void setHosts(std::optional<nlohmann::json> v) { hosts_ = std::move(v); }

    bool operator==(const RVStream&) const = default;

private:
    void readKeys(const nlohmann::json& object, const char* const keys[8], bool numbersAreBooleans);

    std::optional<std::string> streamID_;
    std::optional<std::string> title_;
    std::optional<std::string> hubName_;
    std::optional<std::string> publishKey_;
    std::optional<std::string> publishSecurity_;
    bool disabled_ = false;
    std::optional<nlohmann::json> profiles_;
    std::optional<nlohmann::json> hosts_;
};
