#pragma once
// UTF-8 validation: well-formed sequences only (no overlong forms, no surrogates, nothing
// past U+10FFFF).
#include <string_view>

namespace platform {

bool isValidUtf8(std::string_view text);

}  // namespace platform
