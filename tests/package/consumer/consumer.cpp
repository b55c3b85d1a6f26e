// A program outside the build tree, compiled against the installed headers and library.
#include <cstdio>
#include <string>

#include "core/support/RVLogger.h"
#include "filters/WispShaderStore.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/URL.h"

extern "C" const char* tidecast_package_version();

int main() {
    RVLogger::setLogLevel(3);
    auto url = platform::URL::parse("rtmp://[::1]:1935/live/stream?key=secret");
    if (!url || url->host() != "::1" || url->port() != 1935) return 1;
    std::string redacted = platform::redactURL(*url);
    if (redacted != "rtmp://[::1]:1935/live/st\u2026?key=") return 2;
    if (platform::base64::encode(std::string_view("foobar")) != "Zm9vYmFy") return 3;
    RVLogWarn(kRVLogTagUtils, "consumer sees %s", redacted.c_str());
    // The run-time resources are found beside the installed library.
    if (!WispShaderStore::resourcePath("shaders/fshTail.glsl")) return 4;
    std::printf("resources %s\n", WispShaderStore::resourceDirectory().c_str());
    platform::log::flush();
    std::printf("tidecast %s ok\n", tidecast_package_version());
    return 0;
}
