#pragma once
// The beauty filter's GL chores, all on the context current on the calling thread and with
// no state of their own: drawing a quad, building programs from resource files, from stored
// pieces or from the assembled post-process text, texture parameters, making, deleting and
// filling textures, and images to pixel buffers or textures.
//
// Conventions: attribute locations 0 "position", 3 "texCoord", 4 "texCoord1" (two floats per
// vertex, read from the caller's arrays); texture and program handles are passed by address
// and a helper that replaces one deletes the old object first; image bytes are RGBA,
// premultiplied, rows of width x 4 bytes, first row = top of the image. Failures answer
// false, 0 or null; nothing throws. Failures to build a program are errors of the library's
// log, each once until the shader store's directory is set again (WispShaderStore::
// reportFaultOnce), with the compiler's message on the same line; a piece that is missing is
// reported by the store alone. The image failures are written to the console.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tidecast/platform/gpu/BitmapContext.h>
#include "platform/gpu/GL.h"
#include <tidecast/platform/gpu/Image.h>
#include "platform/gpu/TextureCache.h"
#include <tidecast/platform/media/PixelBuffer.h>

inline constexpr GLuint kWispPositionAttribute = 0;
inline constexpr GLuint kWispTexCoordAttribute = 3;
inline constexpr GLuint kWispTexCoord1Attribute = 4;

// A bitmap context of the image's pixel size with RGBA bytes (alpha premultiplied, last),
// transparent; null when the image is empty or too large.
std::unique_ptr<platform::gpu::BitmapContext> CreateRGBABitmapContext(const platform::gpu::Image& image);
// The image's pixels as RGBA bytes (see above); empty for an empty image.
std::vector<uint8_t> RequestImagePixelData(const platform::gpu::Image& image);

class WispProcessHelpers {
public:
    // Drawing: a four-vertex triangle strip from 8-float arrays (x, y per vertex).
    static void renderWithSquareVertices(const float* squareVertices, const float* textureVertices);
    static void renderWithSquareVertices(const float* squareVertices, const float* textureVertices,
                                         const float* texture1Vertices);
    // Linear filtering and clamp-to-edge on the bound 2D (or 3D) texture. The "nearest"
    // variant sets the same linear filtering.
    static void set2DTextureParametersLinear();
    static void set2DTextureParametersNearest();
    static void set3DTextureParameters();

    // Compile steps: true with *shader set, or false with no shader left behind. The file
    // variant reads a UTF-8 file ("Failed to load shader" when it cannot); the stored-piece
    // variant compiles tShader() of the piece; the filter variant compiles the assembled
    // post-process text ("Failed to load vertex shader" when there is none). An empty text
    // is not compiled.
    static bool compileShader(GLuint* shader, GLenum type, const std::string& file);
    static bool compileEncryptedShader(GLuint* shader, GLenum type, std::string_view encryptedShader);
    static bool compileFilterShader(GLuint* shader, GLenum type, int64_t filterIndex, int64_t lensIndex,
                                    bool beautify, bool localToneMapping, bool isGLES3);
    static bool linkProgram(GLuint program);
    // Deletes a live program; the handle is 0 afterwards in every case.
    static void deleteProgram(GLuint* program);

    // Program builders: 0 on failure, with "Failed to compile vertex shader", "Failed to
    // compile fragment shader" or "Failed to link program: %d" followed by ": " and the
    // compiler's message; nothing is left behind.
    // Resource files `<vsh>.vsh` and `<fsh>.fsh` of the resource directory.
    static GLuint loadShadersWithPathForvsh(std::string_view vsh, std::string_view fsh);
    // Two stored pieces (texts, see WispShaderStore::piece).
    static GLuint loadShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh);
    static void loadShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh, GLuint* program);
    static GLuint load2TexCoordShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh);
    // No attribute locations are bound.
    static GLuint loadParticleShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh);
    // The post-process program for these switches (vertex piece of the GL version).
    static GLuint loadPostProcessShaderWithfilterIndex(int64_t filterIndex, int64_t lensIndex, bool beautify,
                                                       bool localToneMapping, bool isGLES3);
    // The blue-screen variant builds nothing.
    static GLuint loadPostProcessShaderWithfilterIndex(int64_t filterIndex, int64_t blueScreenIndex, bool beautify,
                                                       bool localToneMapping) {
        return 0;
    }

    // A 2D texture of width x height texels of `format` (unsigned bytes, no data), linear,
    // clamp-to-edge, unbound afterwards; the old texture at the address is deleted first.
    // Negative sizes count as 0.
    static void generateTexture(GLuint* texture, int64_t width, int64_t height, GLenum format);
    // Deletes a live texture and sets the handle to 0; a handle that names no texture is
    // left alone.
    static void deleteTexture(GLuint* texture);
    // Uploads the image (RGBA, premultiplied) into a new texture of its pixel size; false
    // for no image (the old texture stays) or when GL refuses.
    static bool loadImage(const platform::gpu::ImagePtr& image, GLuint* texture);
    // A 65 x 65 x 65 colour look-up from the named image of the "Textures" folder: its
    // first 274,625 pixels, 65 slices of 65 x 65, with red and blue exchanged. Needs an
    // OpenGL ES 3 context; a missing, unreadable or smaller image changes nothing.
    static void load3DLUT(const std::optional<std::string>& imageName, GLuint* texture);
    // The path of `name` (plus "." + type when given) in the resource directory's
    // "Textures" folder, or nullopt (no name, refused, or absent).
    static std::optional<std::string> pathFromImage(const std::optional<std::string>& name,
                                                    const std::optional<std::string>& type);
    // A 'BGRA' pixel buffer of the image's pixel size holding it ("Create local pixel buffer
    // error:%d" on failure); *pixelBuffer is replaced (null for no image or a failure).
    static void loadImage(const platform::gpu::ImagePtr& image, platform::PixelBufferPtr* pixelBuffer);
    // The image into *pixelBuffer and a texture of it from the cache into *texture (bound,
    // linear): "Create local pixel buffer error" or "Create texture from image for Ref
    // (error: %d)" on failure. The texture is a view of the image's size in points.
    static void loadImageToTexture(const platform::gpu::ImagePtr& image, platform::PixelBufferPtr* pixelBuffer,
                                   platform::gpu::TexturePtr* texture,
                                   const platform::gpu::TextureCachePtr& textureCache);
};
