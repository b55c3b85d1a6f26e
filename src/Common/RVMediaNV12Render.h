#pragma once
// Turns one bi-planar 4:2:0 pixel buffer (NV12, '420v' or '420f') into a luma and a chroma
// texture through a texture cache, and supplies the fragment shader that converts them to
// RGB with the YCbCr matrix the buffer's attachment names: BT.601 when it says
// ITU_R_601_4, BT.709 for anything else (ITU_R_709_2, another value, none). Both matrices
// are video range: the shader always removes the 16/255 luma offset and applies the 1.164
// gain, whatever range the format is labelled with.
//
// A buffer without a second plane holds no chroma texture: its chroma name is 0 and the
// chroma sampler reads a neutral texel (Cb = Cr = 128), so the picture is its first plane as
// grey rather than the previous frame's colours.
//
// Used from its view's drawing path only, with the view's context current.
#include <memory>

#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"
#include "platform/gpu/TextureCache.h"
#include <tidecast/platform/media/PixelBuffer.h>

// Column-major as loaded into a mat3, applied to (Y - 16/255, Cb - 0.5, Cr - 0.5).
extern const float kcolorConversionMatrix601[9];
extern const float kcolorConversionMatrix709[9];

class RVMediaNV12Render {
public:
    // initWithEAGLContext: keeps the context, makes nothing else.
    static std::shared_ptr<RVMediaNV12Render> create(platform::gpu::ContextPtr context);
    ~RVMediaNV12Render();
    RVMediaNV12Render(const RVMediaNV12Render&) = delete;
    RVMediaNV12Render& operator=(const RVMediaNV12Render&) = delete;

    // True when the cache exists or was made now; false (logged) when it cannot be made.
    bool createTextureCacheWithEAGLContext(const platform::gpu::ContextPtr& context);
    // A luma texture is held.
    bool isValid() const { return textures_[0] != 0; }
    static const char* fragmentShader();
    // Looks up "s_texture_y", "s_texture_uv" and "colorConversionMatrix" in `program`.
    void resolveUniforms(GLuint program);
    // Makes the frame's textures (luma on unit 0, chroma on unit 1) and picks the matrix.
    void renderCVPixelBuffer(const platform::PixelBufferPtr& pixelBuffer);
    // Releases both textures and flushes the cache.
    void cleanVTBTexture();
    // Binds the textures and loads the uniforms into the program in use; false without a
    // luma texture.
    bool prepareRender();

    // The matrix in use (null before the first frame) and the texture names, for tests.
    const float* colorConversionMatrix() const { return colorConversionMatrix_; }
    GLuint textureName(int index) const { return index == 0 || index == 1 ? textures_[index] : 0; }

private:
    explicit RVMediaNV12Render(platform::gpu::ContextPtr context) : context_(std::move(context)) {}
    GLuint neutralChromaTexture();

    GLint uniformSamplers_[2] = {-1, -1};
    GLint uniformColorConvertionMatrix_ = -1;
    GLuint textures_[2] = {0, 0};
    const float* colorConversionMatrix_ = nullptr;
    platform::gpu::ContextPtr context_;
    platform::gpu::TextureCachePtr videoTextureCache_;
    platform::gpu::TexturePtr lumaTexture_;
    platform::gpu::TexturePtr chromaTexture_;
    GLuint neutralChroma_ = 0;
};
