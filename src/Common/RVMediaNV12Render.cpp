/*
 * Turns one pixel buffer into a luma texture and, when it has a second plane, a chroma texture
 * through a texture cache made on first use, and binds them with the matching colour matrix for
 * the view's program. renderCVPixelBuffer drops the previous frame's textures before making new
 * ones, picks the matrix from the buffer's YCbCr attachment, and leaves luma on unit 0 and chroma
 * on unit 1. prepareRender later rebinds both units, putting a neutral one-texel chroma texture in
 * place of a missing chroma plane. resolveUniforms must have run against the program in use, or
 * the sampler and matrix locations stay -1.
 */
#include "Common/RVMediaNV12Render.h"

#include "Common/RVCompositorSupport.h"
#include "platform/runtime/LogTags.h"
#include "platform/runtime/Log.h"

using platform::gpu::ScopedCurrent;

// Worked example: for Y = 235/255 with Cb = Cr = 0.5, every channel is (219/255) x 1.164, about
// 1.0, so video-range white comes out as full white. The zero in the fourth slot means Cb adds
// nothing to red.
const float kcolorConversionMatrix601[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.392f, 2.017f, 1.596f, -0.813f, 0.0f};
const float kcolorConversionMatrix709[9] = {1.164f, 1.164f, 1.164f, 0.0f, -0.213f, 2.112f, 1.793f, -0.533f, 0.0f};

namespace {

// The chroma plane is half the luma size, but normalised coordinates span both, so one v_texcoord
// samples both textures at the same picture position.
const char* const kFragmentShader =
    "precision highp float; varying highp vec2 v_texcoord; uniform sampler2D s_texture_y; uniform sampler2D "
    "s_texture_uv; uniform mat3 colorConversionMatrix; void main() { mediump vec3 yuv; lowp vec3 rgb; yuv.x = "
    "texture2D(s_texture_y, v_texcoord).r - (16.0/255.0); yuv.y = texture2D(s_texture_uv, v_texcoord).r - 0.5; "
    "yuv.z = texture2D(s_texture_uv, v_texcoord).g - 0.5; rgb = colorConversionMatrix * yuv; gl_FragColor = "
    "vec4(rgb, 1.0); }";

}  // namespace

std::shared_ptr<RVMediaNV12Render> RVMediaNV12Render::create(platform::gpu::ContextPtr context) {
    return std::shared_ptr<RVMediaNV12Render>(new RVMediaNV12Render(std::move(context)));
}

// The frame textures are dropped and the cache flushed before the cache itself is released. The
// neutral texture is deleted only if the context can be made current.
RVMediaNV12Render::~RVMediaNV12Render() {
    cleanVTBTexture();
    if (neutralChroma_ != 0) {
        ScopedCurrent current(context_);
        if (current.ok()) glDeleteTextures(1, &neutralChroma_);
    }
    videoTextureCache_.reset();
    context_.reset();
}

const char* RVMediaNV12Render::fragmentShader() { return kFragmentShader; }

bool RVMediaNV12Render::createTextureCacheWithEAGLContext(const platform::gpu::ContextPtr& context) {
    // Made once: after the first success, later calls return true and ignore their context
    // argument.
    if (videoTextureCache_) return true;
    int status = platform::gpu::kTextureCacheSuccess;
    videoTextureCache_ = platform::gpu::TextureCache::create(context, &status);
    if (!videoTextureCache_) {
        RVLogError(kRVLogTagRender, "error:Error at CVOpenGLESTextureCacheCreate %d", status);
        return false;
    }
    return true;
}

void RVMediaNV12Render::resolveUniforms(GLuint program) {
    uniformSamplers_[0] = glGetUniformLocation(program, "s_texture_y");
    uniformSamplers_[1] = glGetUniformLocation(program, "s_texture_uv");
    uniformColorConvertionMatrix_ = glGetUniformLocation(program, "colorConversionMatrix");
}

// The names go to 0 with the textures, so isValid and prepareRender report no frame until a later
// buffer succeeds.
void RVMediaNV12Render::cleanVTBTexture() {
    lumaTexture_.reset();
    chromaTexture_.reset();
    textures_[0] = textures_[1] = 0;
    if (videoTextureCache_) videoTextureCache_->flush();
}

void RVMediaNV12Render::renderCVPixelBuffer(const platform::PixelBufferPtr& pixelBuffer) {
    // Without a cache this returns before cleanVTBTexture, so the previous frame's textures stay
    // bound.
    if (!createTextureCacheWithEAGLContext(context_)) return;
    const int width = pixelBuffer ? pixelBuffer->width() : 0;
    const int height = pixelBuffer ? pixelBuffer->height() : 0;
    // Old textures are released before the new ones are made, so a failed creation leaves name 0,
    // not the last frame.
    cleanVTBTexture();
    const size_t planes = pixelBuffer ? pixelBuffer->planeCount() : 0;

    // A null buffer or a missing attachment gives nullopt and therefore the BT.709 matrix.
    const auto matrix = pixelBuffer ? pixelBuffer->attachment(platform::kPixelBufferYCbCrMatrixKey) : std::nullopt;
    colorConversionMatrix_ = matrix && *matrix == platform::kPixelBufferYCbCrMatrix_ITU_R_601_4
                                 ? kcolorConversionMatrix601
                                 : kcolorConversionMatrix709;

    glActiveTexture(GL_TEXTURE0);
    // Starts as an error so that a null buffer is logged like a failed creation and leaves the
    // luma name at 0.
    int status = platform::gpu::kTextureCacheErrorInvalidArgument;
    if (pixelBuffer) {
        status = videoTextureCache_->createTextureFromImage(pixelBuffer, GL_TEXTURE_2D, GL_RED_EXT, width, height,
                                                            GL_RED_EXT, GL_UNSIGNED_BYTE, 0, &lumaTexture_);
    }
    if (status != platform::gpu::kTextureCacheSuccess) {
        RVLogError(kRVLogTagRender, "error:Error at CVOpenGLESTextureCacheCreateTextureFromImage %d", status);
    }
    textures_[0] = lumaTexture_ ? lumaTexture_->name() : 0;
    glBindTexture(GL_TEXTURE_2D, textures_[0]);
    RVSetTextureParameters();

    // Chroma is made only for exactly two planes, at half size by shift: 1920x1080 gives 960x540,
    // 1921x1081 gives 960x540 as well.
    if (planes == 2) {
        glActiveTexture(GL_TEXTURE1);
        status = videoTextureCache_->createTextureFromImage(pixelBuffer, GL_TEXTURE_2D, GL_RG_EXT, width >> 1,
                                                            height >> 1, GL_RG_EXT, GL_UNSIGNED_BYTE, 1,
                                                            &chromaTexture_);
        if (status != platform::gpu::kTextureCacheSuccess) {
            RVLogError(kRVLogTagRender, "error:Error at CVOpenGLESTextureCacheCreateTextureFromImage %d", status);
        }
        textures_[1] = chromaTexture_ ? chromaTexture_->name() : 0;
        glBindTexture(GL_TEXTURE_2D, textures_[1]);
        RVSetTextureParameters();
    }
}

// Made once and reused. With 128 in both channels the shader's subtraction gives 128/255 - 0.5,
// about 0.002, so the chroma terms add almost nothing.
GLuint RVMediaNV12Render::neutralChromaTexture() {
    if (neutralChroma_ == 0) {
        const uint8_t texel[2] = {128, 128};
        glGenTextures(1, &neutralChroma_);
        glBindTexture(GL_TEXTURE_2D, neutralChroma_);
        // Each row is 2 bytes, so alignment 1 keeps the upload from expecting padding.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RG_EXT, 1, 1, 0, GL_RG_EXT, GL_UNSIGNED_BYTE, texel);
        RVSetTextureParameters();
    }
    return neutralChroma_;
}

// Returns false before touching GL state when there is no luma texture, so the caller can skip the
// draw.
bool RVMediaNV12Render::prepareRender() {
    if (textures_[0] == 0) return false;
    for (int i = 0; i < 2; ++i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        // Unit 1 gets the neutral texture only when the frame has no chroma name.
        const GLuint name = i == 1 && textures_[1] == 0 ? neutralChromaTexture() : textures_[i];
        glBindTexture(GL_TEXTURE_2D, name);
        glUniform1i(uniformSamplers_[i], i);
    }
    glUniformMatrix3fv(uniformColorConvertionMatrix_, 1, GL_FALSE, colorConversionMatrix_);
    return true;
}
