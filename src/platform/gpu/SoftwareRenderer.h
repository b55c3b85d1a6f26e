#pragma once
// Whether GL here is drawn by a software rasteriser: Mesa's llvmpipe, softpipe or swrast (its
// GL_RENDERER names one of them). On such a renderer every shader pass is CPU work spread over
// the rasteriser's threads and every read-back a copy, so a single-source crop or scale and a
// colour conversion are cheaper done directly on the CPU, which the callers then do.
//
// Answered once per process, without opening the EGL display where that can be avoided
// (opening it loads the driver and its shader compiler, tens of MiB): when the display is
// already open, or some EGL device is not Mesa's software device (or the devices cannot be
// listed), a context is made and its GL_RENDERER decides; when every device is the software
// device, that is the answer. Thread-safe.
#include <optional>
#include <string_view>

namespace platform::gpu {

bool isSoftwareRenderer();
// True when a GL_RENDERER string names a software rasteriser.
bool rendererNameIsSoftware(std::string_view renderer);

// Tests: the answer isSoftwareRenderer() gives from now on (nullopt: the machine's again).
void setSoftwareRendererForTesting(std::optional<bool> answer);

}  // namespace platform::gpu
