#pragma once
// Moving rows of pixels between main memory and GL on the current context, with pack and
// unpack alignment 1 so odd widths never touch a byte past a row. Rows are `stride` bytes
// apart in memory: OpenGL ES 3 passes that as the row length; OpenGL ES 2 moves tight rows
// directly and goes through a tight copy otherwise.
#include <cstddef>
#include <cstdint>

#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"

namespace platform::gpu {

// glTexImage2D of a w x h level from rows `stride` bytes apart.
void texImage2D(API api, GLenum target, GLint internalFormat, GLsizei width, GLsizei height, GLenum format,
                GLenum type, const uint8_t* data, size_t stride, size_t bytesPerTexel);
// glTexSubImage2D of the whole w x h level (storage already made) the same way.
void texSubImage2D(API api, GLenum target, GLsizei width, GLsizei height, GLenum format, GLenum type,
                   const uint8_t* data, size_t stride, size_t bytesPerTexel);

// glReadPixels of (0, 0, w, h) of the bound read framebuffer into rows `stride` apart.
void readPixels(API api, GLsizei width, GLsizei height, GLenum format, GLenum type, uint8_t* dst, size_t stride,
                size_t bytesPerTexel);

// OpenGL ES 3: the same read through a pixel-pack buffer of `packBufferSize` bytes (at least
// w x h x bytesPerTexel): read into it, map it for reading and copy the rows out. False when
// the buffer is too small or cannot be mapped.
bool readPixelsThroughPackBuffer(GLuint packBuffer, size_t packBufferSize, GLsizei width, GLsizei height,
                                 GLenum format, GLenum type, uint8_t* dst, size_t stride, size_t bytesPerTexel);

}  // namespace platform::gpu
