#pragma once
// Video files for the camera tests, made at run time with ffmpeg: a short H.264 clip of
// ffmpeg's moving test source, and a copy of one whose pictures are damaged (the container's
// boxes intact, the samples' bytes replaced by noise), as a file a camera cannot decode, or
// whose pictures of a stretch cannot be decoded.
#include <cstddef>
#include <string>

#include "TestSupport.h"

namespace testsupport {

// `pictures` pictures of ffmpeg's test source at `size` ("160x120") and `rate` a second, H.264
// in MP4, as dir/name; "" when ffmpeg cannot make it.
std::string makeVideoClip(const TempDir& dir, const std::string& name, const std::string& size, int rate,
                          int pictures);

// `source` copied without decoding from `from` seconds on (for `seconds`, where given), as
// editors and phones trim a clip, as dir/name; "" when ffmpeg cannot. Cut at a picture that
// is not a key picture, an MP4 keeps the pictures from the key picture before to be decoded
// and dropped (its edit list).
std::string streamCopyFrom(const TempDir& dir, const std::string& source, const std::string& from,
                           const std::string& name, const std::string& seconds = "");

// Writes `out`: `clip` with the bytes of its video samples from number `keep` on, up to (not
// including) number `until` (in the file's order, as ffprobe lists them) replaced by noise.
// False when that fails.
bool writeSpoiledClip(const std::string& clip, const std::string& out, size_t keep,
                      size_t until = static_cast<size_t>(-1));

// Writes `out`: the raw H.264 stream `annexB` (one slice a picture) with the slice headers of
// its pictures `from` up to (not including) `until` made invalid (a slice type out of range):
// a parser still finds each of those pictures, so a container keeps their times, but a decoder
// refuses them. False when the stream has fewer pictures.
bool writeRefusedPictures(const std::string& annexB, const std::string& out, size_t from, size_t until);

// A clip of five pictures at `size` and `rate` with every picture spoiled, as dir/spoiled.mp4: a
// file a camera opens but cannot show. "" when ffmpeg cannot make it.
std::string makeUndecodableClip(const TempDir& dir, const std::string& size, int rate);

}  // namespace testsupport
