#include "platform/gpu/TextureLoader.h"

#include "platform/gpu/Context.h"
#include "platform/gpu/PixelTransfer.h"

namespace platform::gpu {

TextureInfo loadTexture(const Image& image, ErrorPtr* error) {
    auto fail = [&](const char* why) {
        if (error) *error = Error::make(kImageErrorDomain, kImageErrorGL, why);
        return TextureInfo{};
    };
    if (eglGetCurrentContext() == EGL_NO_CONTEXT) return fail("no GL context is current");
    // Errors of earlier work are not ours to report (bounded: a lost context repeats one).
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    const auto rgba = image.copyPixels(PixelOrder::kRGBA);
    TextureInfo info{0, GL_TEXTURE_2D, image.pixelWidth(), image.pixelHeight()};
    glGenTextures(1, &info.name);
    glBindTexture(GL_TEXTURE_2D, info.name);
    // Tight rows with unpack alignment 1: any width uploads without reading past a row.
    texImage2D(API::kOpenGLES2, GL_TEXTURE_2D, GL_RGBA, info.width, info.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data(),
               static_cast<size_t>(info.width) * 4, 4);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (!checkGLError("texture loader")) {
        glDeleteTextures(1, &info.name);
        return fail("GL refused the texture");
    }
    return info;
}

}  // namespace platform::gpu
