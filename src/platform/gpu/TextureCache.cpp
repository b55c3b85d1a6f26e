/*
 * Creates GL textures from pixel-buffer planes and copies render targets back into them.
 * createTextureFromImage checks the view against the plane, resolves the format pair with
 * resolveFormat, takes a recycled name of equal target, format and size or generates one, then
 * uploads; the cache keeps a weak pointer to each result for flush and flushRenderTargets. When
 * the last holder releases a sampling texture, its destructor offers the name to recycle, which
 * keeps at most kMaxRecycled; render targets and the overflow are deleted with the cache's context
 * current. mutex_ guards textures_ and recycled_, and GL calls run outside it.
 */
#include "platform/gpu/TextureCache.h"

#include <algorithm>

#include "platform/gpu/PixelTransfer.h"
#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform::gpu {

namespace {

// readFormat 0 marks planes that writeBack refuses; bytesPerTexel sizes both the bounds check and
// the row transfer.
struct ResolvedFormat {
    GLint uploadInternalFormat = 0;
    GLenum uploadFormat = 0;
    GLenum readFormat = 0;  // 0: not readable
    size_t bytesPerTexel = 0;
};

// How a requested (internal format, format) pair is stored; false for pairs we do not take.
bool resolveFormat(const Context& context, GLint internalFormat, GLenum format, GLenum type, ResolvedFormat* r) {
    if (type != GL_UNSIGNED_BYTE) return false;
    switch (format) {
        case GL_BGRA_EXT:
            // BGRA storage needs the texture extension; reading back also needs the read
            // extension, else readFormat stays 0 and the texture can be sampled but not written
            // back.
            if (internalFormat != GL_RGBA && internalFormat != GL_BGRA_EXT) return false;
            if (!context.hasExtension("GL_EXT_texture_format_BGRA8888")) return false;
            *r = {GL_BGRA_EXT, GL_BGRA_EXT, context.hasExtension("GL_EXT_read_format_bgra") ? GLenum(GL_BGRA_EXT) : 0u,
                  4};
            return true;
        case GL_RGBA:
            if (internalFormat != GL_RGBA && internalFormat != GL_RGBA8) return false;
            *r = {internalFormat, GL_RGBA, GL_RGBA, 4};
            return true;
        case GL_RED_EXT:  // == GL_RED
            if (internalFormat != GL_RED_EXT && internalFormat != GL_R8) return false;
            *r = {internalFormat, GL_RED_EXT, GL_RED_EXT, 1};
            return true;
        case GL_RG_EXT:  // == GL_RG
            if (internalFormat != GL_RG_EXT && internalFormat != GL_RG8) return false;
            *r = {internalFormat, GL_RG_EXT, GL_RG_EXT, 2};
            return true;
        case GL_LUMINANCE:
            if (internalFormat != GL_LUMINANCE) return false;
            *r = {GL_LUMINANCE, GL_LUMINANCE, 0, 1};
            return true;
        case GL_LUMINANCE_ALPHA:
            if (internalFormat != GL_LUMINANCE_ALPHA) return false;
            *r = {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, 0, 2};
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Texture

Texture::~Texture() {
    if (name_ == 0 || !cache_) return;
    // A render target stays attached to its owner's framebuffer; only sampling textures are
    // handed on.
    if (!renderTarget_ && cache_->recycle(*this)) return;
    // Deleting needs the owner's context current; if it cannot be made current, the name is left
    // to die with the context.
    ScopedCurrent current(cache_->context_);
    if (current.ok()) glDeleteTextures(1, &name_);
}

void Texture::attachToFramebuffer(GLenum attachment) {
    glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, target_, name_, 0);
    // Only this flag makes flushRenderTargets copy the texture back, and it keeps the name out of
    // the recycle list.
    renderTarget_ = true;
}

bool Texture::writeBack() {
    if (!cache_ || !buffer_) return false;
    if (readFormat_ == 0) {
        RVLogError(kRVLogTagProcessing, "texture cache: plane %d of this format cannot be read back", static_cast<int>(plane_));
        return false;
    }
    ScopedCurrent current(cache_->context_);
    if (!current.ok()) return false;
    GLint previous = 0;
    // The caller's framebuffer binding is saved and restored, so a write-back in the middle of
    // drawing leaves its target bound.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_FRAMEBUFFER, cache_->readFramebuffer());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target_, name_, 0);
    bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok) {
        PixelBuffer::ScopedLock lock(*buffer_, 0);
        readPixels(cache_->context_->api(), width_, height_, readFormat_, GL_UNSIGNED_BYTE,
                   buffer_->baseAddressOfPlane(plane_), buffer_->bytesPerRowOfPlane(plane_), bytesPerTexel_);
    } else {
        RVLogError(kRVLogTagProcessing, "texture cache: cannot read back plane %d", static_cast<int>(plane_));
    }
    // Detaching before rebinding keeps the shared read framebuffer from still referring to this
    // texture.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target_, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    return checkGLError("texture write-back") && ok;
}

// ---------------------------------------------------------------------------------------
// TextureCache

std::shared_ptr<TextureCache> TextureCache::create(ContextPtr context, int* status) {
    if (!context) {
        if (status) *status = kTextureCacheErrorInvalidArgument;
        return nullptr;
    }
    if (status) *status = kTextureCacheSuccess;
    return std::shared_ptr<TextureCache>(new TextureCache(std::move(context)));
}

TextureCache::~TextureCache() {
    // Nothing GL was created, so no context needs to be made current.
    if (readFbo_ == 0 && recycled_.empty()) return;
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    if (readFbo_ != 0) glDeleteFramebuffers(1, &readFbo_);
    for (const auto& r : recycled_) glDeleteTextures(1, &r.name);
}

bool TextureCache::recycle(const Texture& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With four names already kept, the destructor deletes this one instead.
    if (recycled_.size() >= kMaxRecycled) return false;
    recycled_.push_back({t.name_, t.target_, t.uploadInternalFormat_, t.uploadFormat_, t.width_, t.height_});
    return true;
}

GLuint TextureCache::readFramebuffer() {
    // Generated on the first write-back, which runs with the context current.
    if (readFbo_ == 0) glGenFramebuffers(1, &readFbo_);
    return readFbo_;
}

int TextureCache::createTextureFromImage(const PixelBufferPtr& buffer, GLenum target, GLint internalFormat,
                                         GLsizei width, GLsizei height, GLenum format, GLenum type,
                                         size_t planeIndex, TexturePtr* out) {
    if (!buffer || !out || target != GL_TEXTURE_2D || planeIndex >= buffer->planeCount() || width <= 0 ||
        height <= 0) {
        return kTextureCacheErrorInvalidArgument;
    }
    ScopedCurrent current(context_);
    if (!current.ok()) return kTextureCacheErrorGL;
    ResolvedFormat rf;
    if (!resolveFormat(*context_, internalFormat, format, type, &rf)) return kTextureCacheErrorUnsupportedFormat;
    // The view must lie inside the plane.
    if (static_cast<size_t>(width) * rf.bytesPerTexel > buffer->bytesPerRowOfPlane(planeIndex) ||
        height > buffer->heightOfPlane(planeIndex)) {
        // Example: an RGBA view of a one-byte plane 1920 bytes wide may be at most 480 texels
        // wide, since 480 x 4 = 1920; width 481 ends here.
        return kTextureCacheErrorInvalidArgument;
    }
    std::shared_ptr<Texture> t(new Texture());
    // The texture holds the cache alive, so its destructor can still reach recycle and the
    // context.
    t->cache_ = shared_from_this();
    t->buffer_ = buffer;
    t->target_ = target;
    t->width_ = width;
    t->height_ = height;
    t->plane_ = planeIndex;
    t->uploadInternalFormat_ = rf.uploadInternalFormat;
    t->uploadFormat_ = rf.uploadFormat;
    t->readFormat_ = rf.readFormat;
    t->bytesPerTexel_ = rf.bytesPerTexel;
    bool reused = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A recycled name is reused only when target, internal format, upload format, width and
        // height all match, since texSubImage2D keeps the existing storage's size and format.
        auto it = std::find_if(recycled_.begin(), recycled_.end(), [&](const Recycled& r) {
            return r.target == target && r.internalFormat == rf.uploadInternalFormat && r.format == rf.uploadFormat &&
                   r.width == width && r.height == height;
        });
        if (it != recycled_.end()) {
            t->name_ = it->name;
            // Erased under the lock, so two concurrent creations cannot take the same name.
            recycled_.erase(it);
            reused = true;
        }
    }
    if (!reused) glGenTextures(1, &t->name_);
    glBindTexture(target, t->name_);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    {
        // The plane is only read here, so the buffer is locked read-only for the upload.
        PixelBuffer::ScopedLock lock(*buffer, PixelBuffer::kLockReadOnly);
        const uint8_t* rows = buffer->baseAddressOfPlane(planeIndex);
        const size_t stride = buffer->bytesPerRowOfPlane(planeIndex);
        if (reused) {
            // A reused name keeps its storage, so only its contents are replaced.
            texSubImage2D(context_->api(), target, width, height, rf.uploadFormat, type, rows, stride, rf.bytesPerTexel);
        } else {
            texImage2D(context_->api(), target, rf.uploadInternalFormat, width, height, rf.uploadFormat, type, rows,
                       stride, rf.bytesPerTexel);
        }
    }
    if (!checkGLError("texture upload")) return kTextureCacheErrorGL;  // `t` deletes the name
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Registered only after a successful upload, so flushRenderTargets never sees a texture
        // whose upload failed.
        textures_.push_back(t);
    }
    *out = std::move(t);
    return kTextureCacheSuccess;
}

void TextureCache::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    textures_.erase(std::remove_if(textures_.begin(), textures_.end(), [](const auto& w) { return w.expired(); }),
                    textures_.end());
}

void TextureCache::flushRenderTargets() {
    // Strong references are collected under the lock and written back after it, so GL read-backs
    // never run with mutex_ held and no texture dies mid-copy.
    std::vector<TexturePtr> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : textures_) {
            if (auto t = w.lock(); t && t->isRenderTarget()) targets.push_back(std::move(t));
        }
    }
    for (const auto& t : targets) t->writeBack();
}

size_t TextureCache::liveTextureCount() {
    // Expired entries are dropped first, so the count includes only textures someone still holds.
    flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return textures_.size();
}

}  // namespace platform::gpu
