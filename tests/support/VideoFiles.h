#pragma once
// Video files for the camera tests, made at run time with ffmpeg: a short H.264 clip of
// ffmpeg's moving test source, and a copy of one whose pictures are damaged (the container's
// boxes intact, the samples' bytes replaced by noise), as a file a camera cannot decode.
#include <cstddef>
#include <string>

#include "TestSupport.h"

namespace testsupport {

// `pictures` pictures of ffmpeg's test source at `size` ("160x120") and `rate` a second, H.264
// in MP4, as dir/name; "" when ffmpeg cannot make it.
std::string makeVideoClip(const TempDir& dir, const std::string& name, const std::string& size, int rate,
                          int pictures);

// Writes `out`: `clip` with the bytes of its video samples from number `keep` on (in the
// file's order, as ffprobe lists them) replaced by noise. False when that fails.
bool writeSpoiledClip(const std::string& clip, const std::string& out, size_t keep);

// A clip of five pictures at `size` and `rate` with every picture spoiled, as dir/spoiled.mp4: a
// file a camera opens but cannot show. "" when ffmpeg cannot make it.
std::string makeUndecodableClip(const TempDir& dir, const std::string& size, int rate);

}  // namespace testsupport
