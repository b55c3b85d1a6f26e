#pragma once
// Shared pieces of the dispatch tests: the settings record for one test, the application's
// Documents folder in a private directory, and reading captured JSON bodies.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HttpsTestServer.h"
#include "TestSupport.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/foundation/Settings.h>
#include <tidecast/platform/foundation/URL.h>

namespace dispatchtest {

// Sets the settings record for the test's lifetime (all empty again afterwards).
class ScopedSettings {
public:
    explicit ScopedSettings(platform::Settings settings) { platform::Settings::setCurrent(std::move(settings)); }
    ~ScopedSettings() { platform::Settings::setCurrent({}); }
};

// The application's Documents folder, private to the test.
class ScopedDocuments {
public:
    ScopedDocuments() { platform::Application::shared()->setDocumentsDirectory(dir_.path()); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    testsupport::TempDir dir_{"tidecast-documents"};
};

inline nlohmann::json body(const testpeers::CapturedRequest& request) {
    return nlohmann::json::parse(request.body, nullptr, false);
}

// The "serverIP" of each entry of a speed report, in order.
inline std::vector<std::string> serverIPs(const nlohmann::json& report) {
    std::vector<std::string> out;
    for (const auto& s : report.at("speeds")) out.push_back(s.at("serverIP").get<std::string>());
    return out;
}

// A URL the test knows to be valid.
inline platform::URL url(const std::string& text) { return *platform::URL::parse(text); }

inline testpeers::HttpReply jsonReply(const std::string& text, int status = 200) {
    return {status, {{"Content-Type", "application/json"}}, text};
}

}  // namespace dispatchtest
