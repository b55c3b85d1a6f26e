/*
 * Checks the texture cache that exposes pixel buffer planes as GL textures, on both an ES3 and an
 * ES2 context. Each test wraps planes as textures through `make`, draws one texture into another
 * with `CopyPass`, then calls `flushRenderTargets` so the rendered texels land back in the pixel
 * buffer's memory, which the test compares byte by byte against the source. The fixture makes the
 * context current before building `CopyPass`, because its constructor creates GL objects.
 * `TearDown` destroys `CopyPass` while the context is still current. The cache and context outlive
 * both and are released with the fixture.
 */
#include "platform/gpu/TextureCache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/gpu/ShaderProgram.h"

using platform::PixelBuffer;
using platform::PixelBufferPtr;
using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;
using platform::gpu::TextureCache;
using platform::gpu::TexturePtr;

namespace {

const platform::OSType kRGBA = platform::fourCharCode("RGBA");  // stored as an unknown 4-byte format

// Copies the texture on unit 0 over the whole bound framebuffer, texel for texel when sizes match.
class CopyPass {
public:
    // The program binds `aPos` to attribute 0, which is the index `run` feeds. The varying maps
    // clip space to texture space, so corner (-1,-1) samples (0,0) and corner (1,1) samples (1,1).
    CopyPass() {
        program_ = platform::gpu::buildProgram(
            "attribute vec2 aPos; varying vec2 v; void main() { v = aPos * 0.5 + 0.5; gl_Position = vec4(aPos, 0.0, 1.0); }",
            "precision mediump float; varying vec2 v; uniform sampler2D t; void main() { gl_FragColor = texture2D(t, v); }",
            {{0, "aPos"}});
        // Six vertices, two triangles, that together cover the whole clip square.
        const float quad[] = {-1, -1, 1, -1, -1, 1, 1, -1, 1, 1, -1, 1};
        glGenBuffers(1, &vbo_);
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        // The framebuffer starts with no attachment; `run` attaches the target each time, so one
        // pass can serve any number of targets.
        glGenFramebuffers(1, &fbo_);
    }
    ~CopyPass() {
        glDeleteFramebuffers(1, &fbo_);
        glDeleteBuffers(1, &vbo_);
        glDeleteProgram(program_);
    }
    // `to` must be renderable, because an incomplete framebuffer fails the assertion and returns
    // before drawing. The viewport is the target's size and the quad covers it, so every target
    // texel samples the source once.
    void run(const TexturePtr& from, const TexturePtr& to) {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        to->attachToFramebuffer();
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glUseProgram(program_);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, from->name());
        glUniform1i(glGetUniformLocation(program_, "t"), 0);
        glBindBuffer(GL_ARRAY_BUFFER, vbo_);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        glEnableVertexAttribArray(0);
        glViewport(0, 0, to->width(), to->height());
        glDrawArrays(GL_TRIANGLES, 0, 6);
        // Unbinding keeps later GL calls in the test from drawing into this framebuffer. The
        // program, texture and buffer stay bound.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

private:
    GLuint program_ = 0;
    GLuint vbo_ = 0;
    GLuint fbo_ = 0;
};

// Writes only width times bytes-per-pixel bytes of each row and leaves row padding untouched. Each
// byte is seed + 7x + 31y, truncated to 8 bits; for example seed 3, x 2, y 1 gives 3 + 14 + 31 =
// 48.
void fillPlane(const PixelBufferPtr& b, size_t plane, uint8_t seed) {
    const size_t rowBytes = static_cast<size_t>(b->widthOfPlane(plane)) * b->bytesPerPixelOfPlane(plane);
    for (int y = 0; y < b->heightOfPlane(plane); ++y) {
        for (size_t x = 0; x < rowBytes; ++x) {
            b->baseAddressOfPlane(plane)[static_cast<size_t>(y) * b->bytesPerRowOfPlane(plane) + x] =
                static_cast<uint8_t>(seed + x * 7 + static_cast<size_t>(y) * 31);
        }
    }
}

namespace {
// The API a case runs on; a type of this file's own, so its printed name stays readable.
struct OnApi {
    API api;
};
const char* apiName(const OnApi& p) { return p.api == API::kOpenGLES3 ? "ES3" : "ES2"; }
// gtest calls `PrintTo` when it prints a parameter, so failures show "ES3" or "ES2" instead of raw
// bytes.
void PrintTo(const OnApi& p, std::ostream* os) { *os << apiName(p); }
}  // namespace

class TextureCacheTest : public ::testing::TestWithParam<OnApi> {
protected:
    // A fatal failure here skips the test body, so tests can assume a live context, cache and
    // current context.
    void SetUp() override {
        context_ = Context::create(GetParam().api);
        ASSERT_TRUE(context_);
        cache_ = TextureCache::create(context_);
        current_ = std::make_unique<ScopedCurrent>(context_);
        copy_ = std::make_unique<CopyPass>();
    }
    // Order matters here: `CopyPass` deletes GL objects, so it must go before the context stops
    // being current.
    void TearDown() override {
        copy_.reset();
        current_.reset();
    }
    // `w` and `h` count texels of the view's format, not pixels of the buffer. The check is
    // non-fatal, so on failure this returns an empty pointer and the caller's assertion stops the
    // test.
    TexturePtr make(const PixelBufferPtr& b, GLint internalFormat, GLenum format, int w, int h, size_t plane) {
        TexturePtr t;
        EXPECT_EQ(cache_->createTextureFromImage(b, GL_TEXTURE_2D, internalFormat, w, h, format, GL_UNSIGNED_BYTE,
                                                 plane, &t),
                  platform::gpu::kTextureCacheSuccess);
        return t;
    }

    std::shared_ptr<Context> context_;
    std::shared_ptr<TextureCache> cache_;
    std::unique_ptr<ScopedCurrent> current_;
    std::unique_ptr<CopyPass> copy_;
};

}  // namespace

// A BGRA view puts red in .r: copied into an RGBA target the bytes come back as R, G, B, A;
// into a BGRA target they come back unchanged. Rows are padded and the width odd, and the
// padding of the target is never written.
TEST_P(TextureCacheTest, BGRAViewsAndPaddedWriteBack) {
    // Each row is 64 bytes but only 13 × 4 = 52 are pixels, so bytes 52 to 63 of every row are
    // padding.
    auto src = PixelBuffer::create(platform::kPixelFormat32BGRA, 13, 5, {64});
    fillPlane(src, 0, 3);
    auto rgba = PixelBuffer::create(kRGBA, 13, 5, {64});
    auto bgra = PixelBuffer::create(platform::kPixelFormat32BGRA, 13, 5, {64});
    // Filling the targets with 0xAB lets the checks below spot any byte the flush writes outside
    // the 52 pixel bytes of a row.
    for (const auto& b : {rgba, bgra}) std::memset(b->baseAddress(), 0xAB, b->dataSize());

    auto s = make(src, GL_RGBA, GL_BGRA_EXT, 13, 5, 0);
    auto toRGBA = make(rgba, GL_RGBA, GL_RGBA, 13, 5, 0);
    auto toBGRA = make(bgra, GL_RGBA, GL_BGRA_EXT, 13, 5, 0);
    ASSERT_TRUE(s && toRGBA && toBGRA);
    copy_->run(s, toRGBA);
    copy_->run(s, toBGRA);
    cache_->flushRenderTargets();

    for (int y = 0; y < 5; ++y) {
        const uint8_t* in = src->baseAddress() + y * src->bytesPerRow();
        const uint8_t* outRGBA = rgba->baseAddress() + y * rgba->bytesPerRow();
        const uint8_t* outBGRA = bgra->baseAddress() + y * bgra->bytesPerRow();
        for (int x = 0; x < 13; ++x) {
            // The RGBA target gets the red that the BGRA view read from byte 2 of each source
            // pixel. For example, source bytes B,G,R,A come back as R,G,B,A.
            ASSERT_EQ(outRGBA[4 * x + 0], in[4 * x + 2]) << x << "," << y;
            ASSERT_EQ(outRGBA[4 * x + 1], in[4 * x + 1]);
            ASSERT_EQ(outRGBA[4 * x + 2], in[4 * x + 0]);
            ASSERT_EQ(outRGBA[4 * x + 3], in[4 * x + 3]);
        }
        EXPECT_EQ(0, std::memcmp(outBGRA, in, 13 * 4));
        for (size_t x = 13 * 4; x < 64; ++x) {
            ASSERT_EQ(outRGBA[x], 0xAB) << "padding written at row " << y;
            ASSERT_EQ(outBGRA[x], 0xAB);
        }
    }
    EXPECT_TRUE(platform::gpu::checkGLError("BGRA views"));
}

// Views that count texels of another size: an RGBA view of a one-byte luma plane at a
// quarter of its width, and a two-byte view of an interleaved chroma plane.
TEST_P(TextureCacheTest, QuarterWidthAndChromaViews) {
    // The luma plane is 16 one-byte samples by 6 rows, and the chroma plane is 8 two-byte pairs by
    // 3 rows. So the 4-wide RGBA view and the 8-wide RG view each cover 16 bytes per row.
    auto src = PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 16, 6);
    auto dst = PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 16, 6);
    fillPlane(src, 0, 1);
    fillPlane(src, 1, 90);
    auto y = make(dst, GL_RGBA, GL_RGBA, 4, 6, 0);
    auto uv = make(dst, GL_RG_EXT, GL_RG_EXT, 8, 3, 1);
    copy_->run(make(src, GL_RGBA, GL_RGBA, 4, 6, 0), y);
    copy_->run(make(src, GL_RG_EXT, GL_RG_EXT, 8, 3, 1), uv);
    cache_->flushRenderTargets();
    // Compares 16 × 6 = 96 bytes from the start of the luma plane and 16 × 3 = 48 bytes from the
    // start of the chroma plane.
    EXPECT_EQ(0, std::memcmp(src->baseAddressOfPlane(0), dst->baseAddressOfPlane(0), 16 * 6));
    EXPECT_EQ(0, std::memcmp(src->baseAddressOfPlane(1), dst->baseAddressOfPlane(1), 16 * 3));
}

// Only render targets are written back, and only while someone holds them.
TEST_P(TextureCacheTest, FlushWritesBackRenderTargetsOnly) {
    auto src = PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 8, 2);
    auto dst = PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 8, 2);
    fillPlane(src, 0, 10);
    auto s = make(src, GL_RED_EXT, GL_RED_EXT, 8, 2, 0);
    auto d = make(dst, GL_RED_EXT, GL_RED_EXT, 8, 2, 0);
    // Only `d` is drawn into. `s` is just sampled, so the flush has no reason to touch `src`.
    copy_->run(s, d);
    // The CPU changes the source after its upload: a flush must not overwrite that.
    src->baseAddress()[0] = 0xEE;
    cache_->flushRenderTargets();
    EXPECT_EQ(src->baseAddress()[0], 0xEE);
    // Byte 1 is checked because byte 0 of the source was changed after the draw.
    EXPECT_EQ(dst->baseAddress()[1], src->baseAddress()[1]);
    // Both textures are counted while the test holds them, and the count drops to zero once both
    // pointers are released.
    EXPECT_EQ(cache_->liveTextureCount(), 2u);
    s.reset();
    d.reset();
    EXPECT_EQ(cache_->liveTextureCount(), 0u);
}

TEST_P(TextureCacheTest, RefusesViewsOutsideThePlane) {
    // The luma plane is 13 bytes by 5 rows. Chroma rounds up to 7 pairs by 3 rows, so 7 × 3 fits
    // and 8 × 3 does not.
    auto nv12 = PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, 13, 5);  // chroma 7 x 3 pairs
    TexturePtr t;
    struct Case {
        GLint internalFormat;
        GLenum format;
        int w;
        int h;
        size_t plane;
        int status;
    };
    const Case cases[] = {
        {GL_RGBA, GL_RGBA, 4, 5, 0, platform::gpu::kTextureCacheErrorInvalidArgument},     // 16 bytes > 13
        {GL_RED_EXT, GL_RED_EXT, 13, 6, 0, platform::gpu::kTextureCacheErrorInvalidArgument},  // 6 rows > 5
        {GL_RG_EXT, GL_RG_EXT, 8, 3, 1, platform::gpu::kTextureCacheErrorInvalidArgument},    // 8 pairs > 7
        {GL_RED_EXT, GL_RED_EXT, 1, 1, 2, platform::gpu::kTextureCacheErrorInvalidArgument},  // no plane 2
        {GL_RED_EXT, GL_RED_EXT, 0, 1, 0, platform::gpu::kTextureCacheErrorInvalidArgument},
        {GL_RGBA, GL_RED_EXT, 1, 1, 0, platform::gpu::kTextureCacheErrorUnsupportedFormat},
        {GL_RG_EXT, GL_RG_EXT, 7, 3, 1, platform::gpu::kTextureCacheSuccess},
        {GL_RED_EXT, GL_RED_EXT, 13, 5, 0, platform::gpu::kTextureCacheSuccess},
    };
    for (const auto& c : cases) {
        // Clearing `t` first keeps a texture left over from an earlier success case from
        // satisfying the emptiness check.
        t.reset();
        EXPECT_EQ(cache_->createTextureFromImage(nv12, GL_TEXTURE_2D, c.internalFormat, c.w, c.h, c.format,
                                                 GL_UNSIGNED_BYTE, c.plane, &t),
                  c.status)
            << c.w << "x" << c.h << " plane " << c.plane;
        // A refused view must leave the output pointer empty, and an accepted one must fill it.
        EXPECT_EQ(static_cast<bool>(t), c.status == platform::gpu::kTextureCacheSuccess);
    }
    // A null pixel buffer counts as an invalid argument, not a crash or a format error.
    EXPECT_EQ(cache_->createTextureFromImage(nullptr, GL_TEXTURE_2D, GL_RED_EXT, 1, 1, GL_RED_EXT, GL_UNSIGNED_BYTE, 0, &t),
              platform::gpu::kTextureCacheErrorInvalidArgument);
}

// The name generator gives each case the suffix "ES3" or "ES2".
INSTANTIATE_TEST_SUITE_P(APIs, TextureCacheTest, ::testing::Values(OnApi{API::kOpenGLES3}, OnApi{API::kOpenGLES2}),
                         [](const auto& info) { return std::string(apiName(info.param)); });
