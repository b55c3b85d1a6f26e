/*
 * Decides once per process whether GL is drawn by a software rasteriser. isSoftwareRenderer
 * returns the value a test forced through gForced when one is set, and otherwise a function-local
 * static filled by askTheMachine. askTheMachine first tries the EGL device list, which needs no
 * display, and only then makes a GLES2 context and matches its renderer string with
 * rendererNameIsSoftware.
 */
#include "platform/gpu/SoftwareRenderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/gpu/Context.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform::gpu {

namespace {

// -1: ask the machine; 0 or 1: the answer a test set.
std::atomic<int> gForced{-1};

// Splits on whitespace and compares whole words, so a name that is only a prefix of a listed
// extension does not match; a null list counts as empty.
bool hasWord(const char* list, const char* word) {
    std::istringstream in(list ? list : "");
    std::string w;
    while (in >> w) {
        if (w == word) return true;
    }
    return false;
}

// True when EGL lists its devices and every one is Mesa's software device.
bool onlySoftwareDevices() {
    if (!hasWord(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_enumeration")) return false;
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto queryString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!queryDevices || !queryString) return false;
    EGLDeviceEXT devices[16];
    EGLint count = 0;
    // At most 16 devices are listed; with none, or a failed query, the context path below decides.
    if (!queryDevices(16, devices, &count) || count <= 0) return false;
    for (EGLint i = 0; i < count; ++i) {
        if (!hasWord(queryString(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software")) return false;
    }
    return true;
}

bool askTheMachine() {
    if (!Context::isDisplayOpen() && onlySoftwareDevices()) return true;
    auto context = Context::create(API::kOpenGLES2);
    if (!context) return false;  // no GL at all: nothing runs on a GPU either way
    ScopedCurrent current(context);
    const std::string renderer = current.ok() ? context->rendererString() : std::string();
    RVLogDebug(kRVLogTagProcessing, "GL renderer: %s", renderer);
    return rendererNameIsSoftware(renderer);
}

}  // namespace

bool rendererNameIsSoftware(std::string_view renderer) {
    for (const char* name : {"llvmpipe", "softpipe", "swrast"}) {
        if (renderer.find(name) != std::string_view::npos) return true;
    }
    return false;
}

bool isSoftwareRenderer() {
    const int forced = gForced.load();
    if (forced >= 0) return forced == 1;
    // The static is initialised once even with concurrent callers; the forced value is checked
    // first, so a test that forces an answer never triggers the probe.
    static const bool answer = askTheMachine();
    return answer;
}

void setSoftwareRendererForTesting(std::optional<bool> answer) { gForced.store(answer ? (*answer ? 1 : 0) : -1); }

}  // namespace platform::gpu
