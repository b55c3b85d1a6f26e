/*
 * Uploads and reads back pixel rows whose stride in memory can differ from the tight width x
 * bytesPerTexel rows GL assumes at alignment 1. Upload and readPixels choose among three paths:
 * tight rows go straight through, OpenGL ES 3 describes the stride through the row-length state
 * and resets it to 0 afterwards, and any other case copies through a tight temporary vector.
 * readPixelsThroughPackBuffer reads into a bound pack buffer, maps it, copies the rows out and
 * unbinds it.
 */
#include "platform/gpu/PixelTransfer.h"

#include <cstring>
#include <vector>

namespace platform::gpu {

namespace {

// Only rowBytes of each row are written, so padding between destination rows keeps its old bytes.
// Both strides must be at least rowBytes.
void copyRows(const uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, size_t rowBytes, GLsizei rows) {
    for (GLsizei y = 0; y < rows; ++y) {
        std::memcpy(dst + dstStride * static_cast<size_t>(y), src + srcStride * static_cast<size_t>(y), rowBytes);
    }
}

}  // namespace

namespace {

// Runs `upload(pointer)` with rows `stride` apart made readable as GL expects them.
template <class Upload>
void withUnpackedRows(API api, GLsizei width, GLsizei height, const uint8_t* data, size_t stride,
                      size_t bytesPerTexel, const Upload& upload) {
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerTexel;
    // Alignment 1 is set and left set. For example, 3 texels of 3 bytes make a 9-byte row, which
    // the default alignment of 4 would pad to 12.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // A null pointer goes through untouched, so glTexImage2D only allocates storage.
    if (!data || stride == rowBytes) {
        upload(data);
        return;
    }
    // Row length is counted in texels, so the stride must be a whole number of them. With 4-byte
    // texels, a stride of 5120 gives 1280, while 5122 takes the copy path. The reset keeps later
    // uploads from inheriting it.
    if (api == API::kOpenGLES3 && stride % bytesPerTexel == 0) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / bytesPerTexel));
        upload(data);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        return;
    }
    // The copy path holds the whole tight image, width x bytesPerTexel x height bytes, at once.
    std::vector<uint8_t> tight(rowBytes * static_cast<size_t>(height));
    copyRows(data, stride, tight.data(), rowBytes, rowBytes, height);
    upload(tight.data());
}

}  // namespace

void texImage2D(API api, GLenum target, GLint internalFormat, GLsizei width, GLsizei height, GLenum format,
                GLenum type, const uint8_t* data, size_t stride, size_t bytesPerTexel) {
    withUnpackedRows(api, width, height, data, stride, bytesPerTexel, [&](const uint8_t* rows) {
        glTexImage2D(target, 0, internalFormat, width, height, 0, format, type, rows);
    });
}

void texSubImage2D(API api, GLenum target, GLsizei width, GLsizei height, GLenum format, GLenum type,
                   const uint8_t* data, size_t stride, size_t bytesPerTexel) {
    // Unlike texImage2D, a null pointer does nothing here, since the storage already exists.
    if (!data) return;
    withUnpackedRows(api, width, height, data, stride, bytesPerTexel, [&](const uint8_t* rows) {
        glTexSubImage2D(target, 0, 0, 0, width, height, format, type, rows);
    });
}

void readPixels(API api, GLsizei width, GLsizei height, GLenum format, GLenum type, uint8_t* dst, size_t stride,
                size_t bytesPerTexel) {
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerTexel;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (stride == rowBytes) {
        glReadPixels(0, 0, width, height, format, type, dst);
        return;
    }
    if (api == API::kOpenGLES3 && stride % bytesPerTexel == 0) {
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(stride / bytesPerTexel));
        glReadPixels(0, 0, width, height, format, type, dst);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        return;
    }
    // GL reads tight rows into the temporary, and the rows are then spread out to the caller's
    // stride.
    std::vector<uint8_t> tight(rowBytes * static_cast<size_t>(height));
    glReadPixels(0, 0, width, height, format, type, tight.data());
    copyRows(tight.data(), rowBytes, dst, stride, rowBytes, height);
}

bool readPixelsThroughPackBuffer(GLuint packBuffer, size_t packBufferSize, GLsizei width, GLsizei height,
                                 GLenum format, GLenum type, uint8_t* dst, size_t stride, size_t bytesPerTexel) {
    const size_t rowBytes = static_cast<size_t>(width) * bytesPerTexel;
    const size_t bytes = rowBytes * static_cast<size_t>(height);
    // The pack buffer must hold the tight image. The function fails before touching any GL state
    // when the buffer is too small or is 0.
    if (bytes > packBufferSize || packBuffer == 0) return false;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
    // With a pack buffer bound, the last argument is an offset into it, here 0.
    glReadPixels(0, 0, width, height, format, type, nullptr);
    bool ok = false;
    // A zero-byte read has nothing to map, so it succeeds without mapping.
    if (bytes == 0) {
        ok = true;
    } else if (const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes),
                                                     GL_MAP_READ_BIT)) {
        copyRows(static_cast<const uint8_t*>(mapped), rowBytes, dst, stride, rowBytes, height);
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        ok = true;
    }
    // This unbind runs after every bind, including a failed map, so later reads write to client
    // memory again.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return ok;
}

}  // namespace platform::gpu
