// The GL helpers on a real context (Mesa llvmpipe): program building and its failures,
// texture handles, images to textures and pixel buffers, and every shipped program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "filters/WispProcessHelpers.h"
#include "filters/WispShaderStore.h"
#include "platform/gpu/Context.h"

namespace {

namespace S = WispShaderStore;
using platform::gpu::API;
using platform::gpu::Context;

// A context of the given API, current on the test thread for the fixture's life.
class GLTest : public ::testing::TestWithParam<API> {
protected:
    void SetUp() override {
        context_ = Context::create(GetParam());
        // ASSERT in SetUp stops the test before its body runs if the context cannot be created or
        // made current.
        ASSERT_TRUE(context_);
        current_ = std::make_unique<platform::gpu::ScopedCurrent>(context_);
        ASSERT_TRUE(current_->ok());
    }
    void TearDown() override {
        // The scope is released before the context, so the context is still alive while it stops
        // being current.
        current_.reset();
        context_.reset();
    }
    // Chooses the ES3 variant of the post-process program.
    bool gles3() const { return GetParam() == API::kOpenGLES3; }

    platform::gpu::ContextPtr context_;
    std::unique_ptr<platform::gpu::ScopedCurrent> current_;
};

std::string apiName(const ::testing::TestParamInfo<API>& info) {
    // Names the two instances ES2 and ES3 in the test list.
    return info.param == API::kOpenGLES3 ? "ES3" : "ES2";
}

// Reads back a w x h RGBA texture.
std::vector<uint8_t> readTexture(GLuint texture, int w, int h) {
    // Attaches the texture to a temporary framebuffer and reads it back; row 0 of the result is
    // the texture's row 0.
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    // Pack alignment 1 keeps rows tightly packed at w × 4 bytes each, matching the vector's size.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    return out;
}

TEST_P(GLTest, EveryShippedProgramBuilds) {
    // An empty directory makes the store find the source tree's resources by itself, so the
    // shipped pieces are the ones built.
    S::setResourceDirectory("");
    const struct {
        const char* vsh;
        const char* fsh;
    } programs[] = {
        {S::vshPassThrough_GLES1, S::fshPassThrough_GLES1}, {S::vshPassThrough_GLES1, S::rgbToY},
        {S::vshPassThrough_GLES1, S::rgbToUV},              {S::vshPassThrough_GLES1, S::fshBlurX_GLES1},
        {S::vshPassThrough_GLES1, S::fshBlurY_GLES1},       {S::vshPassThrough_GLES1, S::fshWatermark_GLES1},
    };
    for (const auto& p : programs) {
        // The program name is 0 when building fails.
        GLuint program = WispProcessHelpers::loadShadersWithPathForEncryptedVsh(S::piece(p.vsh), S::piece(p.fsh));
        EXPECT_NE(program, 0u) << p.fsh;
        WispProcessHelpers::deleteProgram(&program);
    }
    // Covers all four combinations of beautify and tone mapping, with style and lens 0.
    for (int beautify = 0; beautify < 2; ++beautify) {
        for (int toneMapping = 0; toneMapping < 2; ++toneMapping) {
            GLuint program =
                WispProcessHelpers::loadPostProcessShaderWithfilterIndex(0, 0, beautify, toneMapping, gles3());
            EXPECT_NE(program, 0u) << "beautify " << beautify << " tone mapping " << toneMapping;
            // The post-process program's attribute locations are the fixed ones.
            EXPECT_EQ(glGetAttribLocation(program, "position"), 0);
            EXPECT_EQ(glGetAttribLocation(program, "texCoord"), 3);
            WispProcessHelpers::deleteProgram(&program);
        }
    }
}

// A program that fails to build is one error of the library's log carrying the compiler's
// message, once however often it is tried (the engine tries at every frame) until the
// store's directory is set anew; the console gets nothing else. An empty piece (missing,
// which the store reports) adds nothing.
TEST_P(GLTest, FailedBuildsAreReportedOnceAndLeaveNothing) {
    // Setting the directory also restarts the reporting of failed builds.
    S::setResourceDirectory("");
    const std::string vsh = S::piece(S::vshPassThrough_GLES1);
    const std::string fsh = S::piece(S::fshPassThrough_GLES1);
    // The leading space marks the text as plain, so it reaches the compiler as written.
    const std::string broken = " void main() { this is not GLSL }";
    struct Case {
        const char* name;
        std::string vsh, fsh;
        const char* expected;  // nullptr: nothing is logged
        const char* absent;
    } cases[] = {
        {"fragment", vsh, broken, "Failed to compile fragment shader:", "Failed to compile vertex shader"},
        {"vertex", broken, fsh, "Failed to compile vertex shader:", "Failed to compile fragment shader"},
        {"undeclared function", vsh, " varying vec2 vUV; void main() { gl_FragColor = vec4(missing(vUV)); }",
         "Failed to compile fragment shader:", "Failed to compile vertex shader"},
        // Shaders that compile but do not link (the stages disagree on a varying's type).
        {"link", vsh, " precision mediump float; varying vec3 vUV; void main() { gl_FragColor = vec4(vUV, 1.0); }",
         "Failed to link program:", "Failed to compile"},
        {"empty piece", "", fsh, nullptr, "Failed to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // LogCapture gathers the library's log entries and CaptureStderr gathers the console, for
        // this case alone.
        LogCapture log;
        ::testing::internal::CaptureStderr();
        // Two rounds of three attempts: one report per round shows both that repeats stay silent
        // and that resetting the directory reports anew.
        for (int round = 0; round < 2; ++round) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                EXPECT_EQ(WispProcessHelpers::loadShadersWithPathForEncryptedVsh(c.vsh, c.fsh), 0u);
            }
            // Counts error entries under the processing tag that hold the expected prefix; when
            // nothing should be logged, any "Failed to" entry counts against the case.
            EXPECT_EQ(log.count("[E]", c.expected ? c.expected : "Failed to", "Rova-Processing"), c.expected ? 1u : 0u)
                << "round " << round;
            // The other stage's or step's message must not appear, e.g. a fragment failure logs
            // nothing about the vertex shader.
            EXPECT_EQ(log.take(c.absent), 0u);
            S::setResourceDirectory("");  // reported again from here on
        }
        const std::string console = ::testing::internal::GetCapturedStderr();
        // Only the two log lines themselves (the console logger's copies), the compiler's
        // message inside them.
        size_t lines = 0;
        // Walks each occurrence of "Failed to", searching again from one character past the last
        // match.
        for (size_t at = console.find("Failed to"); at != std::string::npos; at = console.find("Failed to", at + 1)) {
            ++lines;
            const size_t end = console.find('\n', at);
            // A line must run more than 5 characters past the prefix, e.g. past 28 characters for
            // "Failed to link program:", which is where the compiler's message sits.
            if (c.expected) EXPECT_GT(end - at, std::string(c.expected).size() + 5) << "the compiler's message";
        }
        // Two rounds with one report each give two console lines.
        EXPECT_EQ(lines, c.expected ? 2u : 0u) << console;
    }
    // The failed builds must leave no GL error behind.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_P(GLTest, HandlesOfDeletedOrMissingObjects) {
    GLuint program = 0;
    // Deleting handle 0 does nothing and leaves it 0.
    WispProcessHelpers::deleteProgram(&program);
    EXPECT_EQ(program, 0u);
    program = WispProcessHelpers::loadShadersWithPathForEncryptedVsh(S::piece(S::vshPassThrough_GLES1),
                                                                     S::piece(S::fshPassThrough_GLES1));
    ASSERT_NE(program, 0u);
    const GLuint name = program;
    WispProcessHelpers::deleteProgram(&program);
    EXPECT_EQ(program, 0u);
    // The program is gone from GL and the handle is zeroed.
    EXPECT_FALSE(glIsProgram(name));
    // The old program at the address is replaced.
    GLuint replaced = WispProcessHelpers::loadShadersWithPathForEncryptedVsh(S::piece(S::vshPassThrough_GLES1),
                                                                             S::piece(S::fshPassThrough_GLES1));
    const GLuint first = replaced;
    // Given the address of an existing program, the new build replaces it.
    WispProcessHelpers::loadShadersWithPathForEncryptedVsh(S::piece(S::vshPassThrough_GLES1),
                                                           S::piece(S::fshWatermark_GLES1), &replaced);
    EXPECT_NE(replaced, 0u);
    // GL may reuse a deleted name, so this only fails when the old name still names a program
    // other than the new one.
    EXPECT_FALSE(glIsProgram(first) && first != replaced);
    WispProcessHelpers::deleteProgram(&replaced);

    GLuint notATexture = 12345;
    // The name 12345 was never generated, so deleteTexture leaves the handle as it is.
    WispProcessHelpers::deleteTexture(&notATexture);
    EXPECT_EQ(notATexture, 12345u);

    GLuint texture = 0;
    WispProcessHelpers::generateTexture(&texture, 8, 4, GL_RGBA);
    ASSERT_NE(texture, 0u);
    const GLuint old = texture;
    // Generating into a handle that already holds a texture replaces that texture.
    WispProcessHelpers::generateTexture(&texture, 16, 8, GL_RGBA);
    EXPECT_FALSE(glIsTexture(old) && old != texture);
    WispProcessHelpers::deleteTexture(&texture);
    EXPECT_EQ(texture, 0u);

    EXPECT_EQ(WispProcessHelpers::loadPostProcessShaderWithfilterIndex(0, 0, true, true), 0u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_P(GLTest, ImagesBecomeTexturesAndPixelBuffers) {
    // A 3 x 2 picture with distinct premultiplied pixels, first row on top.
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 6; ++i) {
        const uint8_t a = i == 5 ? 128 : 255;
        // Red is premultiplied by alpha in int before narrowing: for the last pixel, red is 5 × 40
        // × 128 / 255 = 100, green 200 - 150 = 50, blue 35 and alpha 128.
        rgba.insert(rgba.end(), {uint8_t(i * 40 * a / 255), uint8_t(200 - i * 30), uint8_t(i * 7), a});
    }
    // A stride of 12 is 3 pixels × 4 bytes, so the rows are tightly packed.
    const auto image = platform::gpu::Image::create(3, 2, platform::gpu::PixelOrder::kRGBA, rgba.data(), 12);
    ASSERT_TRUE(image);
    // The pixels come back byte for byte, still premultiplied and in RGBA order.
    EXPECT_EQ(RequestImagePixelData(*image), rgba);
    auto context = CreateRGBABitmapContext(*image);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->pixelWidth(), 3);
    EXPECT_EQ(context->order(), platform::gpu::PixelOrder::kRGBA);

    GLuint texture = 0;
    // An empty image is refused and the handle stays 0.
    EXPECT_FALSE(WispProcessHelpers::loadImage(platform::gpu::ImagePtr(), &texture));
    EXPECT_EQ(texture, 0u);
    ASSERT_TRUE(WispProcessHelpers::loadImage(image, &texture));
    EXPECT_EQ(readTexture(texture, 3, 2), rgba);  // texture row 0 = the image's first row
    const GLuint kept = texture;
    // A null image is refused without deleting the texture already in the handle.
    EXPECT_FALSE(WispProcessHelpers::loadImage(nullptr, &texture));
    EXPECT_EQ(texture, kept);
    WispProcessHelpers::deleteTexture(&texture);

    platform::PixelBufferPtr buffer = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, 2, 2);
    // The 2 × 2 buffer is replaced by one of the image's size.
    WispProcessHelpers::loadImage(image, &buffer);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width(), 3);
    // 32BGRA stores blue first and red third.
    EXPECT_EQ(buffer->baseAddress()[0], rgba[2]);  // blue first
    EXPECT_EQ(buffer->baseAddress()[2], rgba[0]);
    WispProcessHelpers::loadImage(nullptr, &buffer);
    // Loading a null image empties the buffer pointer.
    EXPECT_FALSE(buffer);

    auto cache = platform::gpu::TextureCache::create(context_);
    platform::gpu::TexturePtr view;
    // The image goes through the pixel buffer into a texture from the cache, with the same content
    // as a direct load.
    WispProcessHelpers::loadImageToTexture(image, &buffer, &view, cache);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->width(), 3);
    EXPECT_EQ(readTexture(view->name(), 3, 2), rgba);
    ::testing::internal::CaptureStderr();
    // A null image logs an error to the console and empties both the view and the buffer.
    WispProcessHelpers::loadImageToTexture(nullptr, &buffer, &view, cache);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Create local pixel buffer error"), std::string::npos);
    EXPECT_FALSE(view);
    EXPECT_FALSE(buffer);
}

TEST_P(GLTest, TexturesFolderLookups) {
    testsupport::TempDir dir;
    // look.png holds a single byte, so it is present but is not a usable image.
    std::filesystem::create_directories(dir.file("Textures"));
    testsupport::writeFile(dir.file("Textures/look.png"), "x");
    S::setResourceDirectory(dir.path());
    EXPECT_FALSE(WispProcessHelpers::pathFromImage(std::nullopt, "png").has_value());
    // The extension argument is appended to the name.
    EXPECT_TRUE(WispProcessHelpers::pathFromImage("look", "png").has_value());
    EXPECT_TRUE(WispProcessHelpers::pathFromImage("look.png", std::nullopt).has_value());
    // Without an extension, the bare name does not match look.png.
    EXPECT_FALSE(WispProcessHelpers::pathFromImage("look", std::nullopt).has_value());
    // A name that climbs out of Textures is refused even though it leads back to the same file.
    EXPECT_FALSE(WispProcessHelpers::pathFromImage("../Textures/look", "png").has_value());
    // An image too small for a look-up leaves the texture alone.
    GLuint lut = 0;
    WispProcessHelpers::load3DLUT("look.png", &lut);
    EXPECT_EQ(lut, 0u);
    // Restores the store's own search for later tests.
    S::setResourceDirectory("");
}

// Every GLTest runs once per API, named through apiName.
INSTANTIATE_TEST_SUITE_P(API, GLTest, ::testing::Values(API::kOpenGLES2, API::kOpenGLES3), apiName);

}  // namespace
