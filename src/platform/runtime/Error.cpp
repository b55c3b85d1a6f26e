/*
 * Formats an error as one line holding its domain, its numeric code and its description in quotes.
 */
#include <tidecast/platform/runtime/Error.h>

namespace platform {

std::string Error::toString() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + description + "\"";
}

}  // namespace platform
