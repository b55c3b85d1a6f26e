#pragma once
// Textures made from pixel-buffer planes (our CVOpenGLESTextureCache and CVOpenGLESTexture). There is no zero-copy path here: making a texture uploads the plane's
// bytes, and a texture attached to a framebuffer as a render target is copied back into its
// plane by flushRenderTargets(), which GPU objects call where they finish a frame. Until then
// the buffer holds what it held before.
//
// A texture is a view of one plane: its width and height are given by the caller and may be
// smaller than the plane, or count texels of another size (an RGBA view of a one-byte plane
// at a quarter of its width). The view must fit the plane: width x bytes-per-texel within
// the plane's bytes per row, height within its rows; anything else is refused with a status.
// Rows are moved with pack and unpack alignment 1 and the plane's own bytes per row, so odd
// widths and padded rows never read or write outside the plane.
//
// Formats (internal format / format, unsigned bytes): GL_RGBA / GL_BGRA_EXT and
// GL_BGRA_EXT / GL_BGRA_EXT (4 bytes, red in .r), GL_RGBA / GL_RGBA (4 bytes as stored),
// GL_RED_EXT or GL_R8 / GL_RED (1 byte), GL_RG_EXT or GL_RG8 / GL_RG (2 bytes),
// GL_LUMINANCE (1 byte, sampling only).
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"
#include <tidecast/platform/media/PixelBuffer.h>

namespace platform::gpu {

inline constexpr int kTextureCacheSuccess = 0;
inline constexpr int kTextureCacheErrorInvalidArgument = -6661;
inline constexpr int kTextureCacheErrorUnsupportedFormat = -6680;
inline constexpr int kTextureCacheErrorGL = -6683;

class TextureCache;

class Texture {
public:
    ~Texture();  // deletes the GL texture, with its context current for the moment
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    GLenum target() const { return target_; }
    GLuint name() const { return name_; }
    int width() const { return width_; }
    int height() const { return height_; }
    size_t planeIndex() const { return plane_; }
    const PixelBufferPtr& pixelBuffer() const { return buffer_; }

    // Attaches the texture to the framebuffer bound to GL_FRAMEBUFFER and marks it as a render
    // target of its buffer (the context must be current).
    void attachToFramebuffer(GLenum attachment = GL_COLOR_ATTACHMENT0);
    bool isRenderTarget() const { return renderTarget_; }
    // Copies the texture's pixels into its plane now; false (logged) when GL refuses.
    bool writeBack();

private:
    friend class TextureCache;
    Texture() = default;

    std::shared_ptr<TextureCache> cache_;
    PixelBufferPtr buffer_;
    GLenum target_ = GL_TEXTURE_2D;
    GLuint name_ = 0;
    int width_ = 0;
    int height_ = 0;
    size_t plane_ = 0;
    GLint uploadInternalFormat_ = 0;
    GLenum uploadFormat_ = 0;
    GLenum readFormat_ = 0;
    size_t bytesPerTexel_ = 0;
    bool renderTarget_ = false;
};

using TexturePtr = std::shared_ptr<Texture>;

class TextureCache : public std::enable_shared_from_this<TextureCache> {
public:
    // Null (status set) without a context.
    static std::shared_ptr<TextureCache> create(ContextPtr context, int* status = nullptr);
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // Makes a 2D texture of plane `planeIndex` of `buffer` on the cache's context, bound on
    // the active texture unit, linear filtering, clamp-to-edge. Returns a status; *out is
    // set only on success.
    int createTextureFromImage(const PixelBufferPtr& buffer, GLenum target, GLint internalFormat, GLsizei width,
                               GLsizei height, GLenum format, GLenum type, size_t planeIndex, TexturePtr* out);

    // Housekeeping: forgets textures that nobody holds any more. (The GL storage of a few
    // released sampling textures is kept and refilled by the next texture of the same size
    // and format, so a frame does not reallocate its source texture.)
    void flush();
    // Writes every live render-target texture back into its buffer.
    void flushRenderTargets();

    const ContextPtr& context() const { return context_; }
    // Live textures made by this cache (for tests and statistics).
    size_t liveTextureCount();

private:
    friend class Texture;
    explicit TextureCache(ContextPtr context) : context_(std::move(context)) {}
    GLuint readFramebuffer();
    // Keeps a released texture's storage for reuse; false when the cache is full.
    bool recycle(const Texture& texture);

    struct Recycled {
        GLuint name;
        GLenum target;
        GLint internalFormat;
        GLenum format;
        int width;
        int height;
    };
    static constexpr size_t kMaxRecycled = 4;

    ContextPtr context_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Texture>> textures_;
    std::vector<Recycled> recycled_;
    GLuint readFbo_ = 0;  // used only with the context current
};

using TextureCachePtr = std::shared_ptr<TextureCache>;

}  // namespace platform::gpu
