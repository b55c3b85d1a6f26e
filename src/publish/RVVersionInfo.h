#pragma once
// The library's build identifier and the components version text that the RTMP connect
// option "flashver", onMetaData and the diagnosis reports carry.
#include <string>

inline constexpr const char* kRVBuildIdentifier = "git-2020-09-17-4d6c1534";

// "rivulet-<build identifier>;librtmp-<RTMP library version number>"
std::string RVComponentsVersionText();
