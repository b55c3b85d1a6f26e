/*
 * Formats the build identifier and RTMP library version as one text.
 */
#include "publish/RVVersionInfo.h"

#include <fmt/printf.h>

#include "rtmp/rtmp.h"

std::string RVComponentsVersionText() {
    return fmt::sprintf("rivulet-%s;librtmp-%d", kRVBuildIdentifier, ROVA_RTMP_Version());
}
