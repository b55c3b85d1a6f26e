#pragma once
// Image to GL texture (our GLKTextureLoader): uploads an image's bitmap as a 2D GL_RGBA
// texture on the context current on the calling thread, premultiplied as the image holds
// it, its first row at texture coordinate t = 0 (no flip), linear filtering, clamp-to-edge,
// no mipmaps. The caller owns the texture name and deletes it on the same share group.
#include "platform/gpu/GL.h"
#include <tidecast/platform/gpu/Image.h>

namespace platform::gpu {

struct TextureInfo {
    GLuint name = 0;  // 0: nothing was made
    GLenum target = GL_TEXTURE_2D;
    int width = 0;   // pixels
    int height = 0;
};

// Leaves the new texture bound to GL_TEXTURE_2D on the active unit. Without a current
// context, or when GL refuses, the result has name 0 and *error says why (kImageErrorGL).
TextureInfo loadTexture(const Image& image, ErrorPtr* error = nullptr);

}  // namespace platform::gpu
