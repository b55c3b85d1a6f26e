#pragma once
// Helpers the session's source files share; not part of the public interface.
#include <optional>
#include <string>

#include "platform/foundation/URL.h"

// A URL as log lines show it: without the values of key, token and nonce; "(null)" for none.
inline std::string RVRedactedURLText(const std::optional<platform::URL>& url) {
    return url ? platform::redactURL(*url) : std::string("(null)");
}
