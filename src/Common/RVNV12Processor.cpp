#include "Common/RVNV12Processor.h"

#include <cstring>

#include "platform/gpu/ShaderProgram.h"
#include "platform/runtime/Log.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

namespace {

const char* const kLumaFragmentShader =
    "precision mediump float;\n"
    "varying vec2 vCoord;\n"
    "uniform sampler2D uTex0;\n"
    "void main() {\n"
    "    gl_FragColor = vec4(texture2D(uTex0, vCoord).r, 0.0, 0.0, 1.0);\n"
    "}\n";

const char* const kChromaFragmentShader =
    "precision mediump float;\n"
    "varying vec2 vCoord;\n"
    "uniform sampler2D uTex1;\n"
    "void main() {\n"
    "    vec4 c = texture2D(uTex1, vCoord);\n"
    "    gl_FragColor = vec4(c.r, c.g, 0.0, 1.0);\n"
    "}\n";

constexpr float kNeutralChroma = 128.0f / 255.0f;

GLuint buildProgram(const char* fragment) {
    return platform::gpu::buildProgram(kRVCompositorVertexShader, fragment,
                                       {{kRVCompositorPositionAttribute, "aPos"}, {kRVCompositorCoordAttribute, "aCoord"}});
}

void setTextureParameters() {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
}

}  // namespace

std::shared_ptr<RVNV12Processor> RVNV12Processor::create(const platform::Size& destFrameSize,
                                                         const RVVideoCompositionDescriptionList& descriptions) {
    std::shared_ptr<RVNV12Processor> p(new RVNV12Processor(destFrameSize, descriptions));
    p->addObservers();
    return p;
}

RVNV12Processor::RVNV12Processor(const platform::Size& destFrameSize,
                                 const RVVideoCompositionDescriptionList& descriptions)
    : videoCompositionDescriptions_(RVSortedCompositionDescriptions(descriptions)), destFrameSize_(destFrameSize) {
    context_ = Context::create(API::kOpenGLES2);
    if (!context_) RVLogError(kRVLogTagProcessing, "error:nv12 processor, Error! Unable to create an OpenGL ES 2.0 Context!");
    ScopedCurrent current(context_);
    int status = 0;
    textureCache_ = platform::gpu::TextureCache::create(context_, &status);
    if (!textureCache_) RVLogError(kRVLogTagProcessing, "error:nv12 processor, CVOpenGLESTextureCacheCreate failed %d", status);
    setupCVPixelBuffer();
    setupGL();
}

RVNV12Processor::~RVNV12Processor() {
    observation_.stop();
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    ScopedCurrent current(context_);
    destroyGL();
    if (vbo_ != 0 && current.ok()) glDeleteBuffers(1, &vbo_);
    vbo_ = 0;
    destPixelBuffer_.reset();
    if (textureCache_) textureCache_->flush();
    textureCache_.reset();
}

void RVNV12Processor::addObservers() {
    std::weak_ptr<RVNV12Processor> weak = weak_from_this();
    observation_ = RVApplicationStateObservation(
        [weak] {
            if (auto self = weak.lock()) self->handleApplicationDidEnterBackground();
        },
        [weak] {
            if (auto self = weak.lock()) self->handleApplicationDidBecomeActive();
        });
}

void RVNV12Processor::setupCVPixelBuffer() {
    if (destPixelBuffer_ && !isDirty_) return;
    destPixelBuffer_.reset();
    int status = 0;
    destPixelBuffer_ =
        platform::PixelBuffer::create(platform::kPixelFormat420YpCbCr8BiPlanarFullRange, RVPixelCount(destFrameSize_.width),
                                      RVPixelCount(destFrameSize_.height), {}, &status);
    if (!destPixelBuffer_) {
        RVLogError(kRVLogTagProcessing, "error:nv12 processor, Unable to create cvpixelbuffer %d", status);
        return;
    }
    // Neutral chroma until something is drawn (a zero-filled chroma plane would be green).
    std::memset(destPixelBuffer_->baseAddressOfPlane(1), 128,
                destPixelBuffer_->bytesPerRowOfPlane(1) * static_cast<size_t>(destPixelBuffer_->heightOfPlane(1)));
}

void RVNV12Processor::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    setupFBOs();
    setupShaders();
    setupBuffers();
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_SCISSOR_TEST);
    // Blending with factors one and zero replaces what lies under a source; leaving it off
    // draws the same and spares the software rasteriser its blend stage.
    glDisable(GL_BLEND);
    platform::gpu::checkGLError("nv12 processor set-up");
}

void RVNV12Processor::setupFBOs() {
    destYTexture_.reset();
    destUVTexture_.reset();
    glDeleteFramebuffers(2, fbo_);
    glGenFramebuffers(2, fbo_);
    const int DW = RVPixelCount(destFrameSize_.width);
    const int DH = RVPixelCount(destFrameSize_.height);
    const int planeSizes[2][2] = {{DW, DH}, {RVPixelCount(DW * 0.5), RVPixelCount(DH * 0.5)}};
    const GLenum formats[2] = {GL_RED_EXT, GL_RG_EXT};
    platform::gpu::TexturePtr* textures[2] = {&destYTexture_, &destUVTexture_};
    const char* failures[2] = {"error:dest, CVOpenGLESTextureCacheCreateTextureFromImage nv12, y, failed.",
                               "error:dest, CVOpenGLESTextureCacheCreateTextureFromImage nv12, uv, failed."};
    for (int k = 0; k < 2; ++k) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(k));
        int status = platform::gpu::kTextureCacheErrorInvalidArgument;
        if (textureCache_) {
            status = textureCache_->createTextureFromImage(destPixelBuffer_, GL_TEXTURE_2D, static_cast<GLint>(formats[k]),
                                                           planeSizes[k][0], planeSizes[k][1], formats[k],
                                                           GL_UNSIGNED_BYTE, static_cast<size_t>(k), textures[k]);
        }
        if (status != platform::gpu::kTextureCacheSuccess) RVLogError(kRVLogTagProcessing, "%s", failures[k]);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_[k]);
        if (*textures[k]) {
            glBindTexture(GL_TEXTURE_2D, (*textures[k])->name());
            setTextureParameters();
            (*textures[k])->attachToFramebuffer(GL_COLOR_ATTACHMENT0);
        }
        const GLenum fbStatus = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (fbStatus != GL_FRAMEBUFFER_COMPLETE) {
            RVLogError(kRVLogTagProcessing, "error:failed to make complete framebuffer object %x", fbStatus);
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RVNV12Processor::setupShaders() {
    program_[0] = buildProgram(kLumaFragmentShader);
    glUseProgram(program_[0]);
    glUniform1i(glGetUniformLocation(program_[0], "uTex0"), 0);
    program_[1] = buildProgram(kChromaFragmentShader);
    glUseProgram(program_[1]);
    glUniform1i(glGetUniformLocation(program_[1], "uTex1"), 1);
}

void RVNV12Processor::setupBuffers() {
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kRVCompositorQuad), kRVCompositorQuad, GL_STATIC_DRAW);
    for (int k = 0; k < 2; ++k) matrixLocation_[k] = glGetUniformLocation(program_[k], "uMat");
    // Both programs bind aPos and aCoord to the same locations, so one set of pointers serves.
    glVertexAttribPointer(kRVCompositorPositionAttribute, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(kRVCompositorPositionAttribute);
    glVertexAttribPointer(kRVCompositorCoordAttribute, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
    glEnableVertexAttribArray(kRVCompositorCoordAttribute);
}

void RVNV12Processor::destroyGL() {
    ScopedCurrent current(context_);
    if (current.ok()) {
        glDeleteFramebuffers(2, fbo_);
        for (GLuint p : program_) {
            if (p != 0) glDeleteProgram(p);
        }
    }
    fbo_[0] = fbo_[1] = 0;
    program_[0] = program_[1] = 0;
    destYTexture_.reset();
    destUVTexture_.reset();
    srcYTexture_.reset();
    srcUVTexture_.reset();
    if (textureCache_) textureCache_->flush();
}

void RVNV12Processor::cleanUpTexture() {
    srcYTexture_.reset();
    srcUVTexture_.reset();
    if (textureCache_) textureCache_->flush();
}

platform::PixelBufferPtr RVNV12Processor::processSourceBuffers(const RVPixelBufferList& sourceBuffers) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    RVCheckCompositionCount(sourceBuffers.size(), videoCompositionDescriptions_.size());
    if (stopDisplay_.load()) return destPixelBuffer_;
    ScopedCurrent current(context_);
    if (!current.ok()) return destPixelBuffer_;

    const int DW = RVPixelCount(destFrameSize_.width);
    const int DH = RVPixelCount(destFrameSize_.height);
    for (size_t i = 0; i < sourceBuffers.size(); ++i) {
        cleanUpTexture();
        const auto& source = sourceBuffers[i] ? sourceBuffers[i]->pixelBuffer() : nullptr;
        if (!source) {
            RVLogError(kRVLogTagProcessing, "error:nv12 processor, source %d holds no pixel buffer", static_cast<int>(i));
            continue;
        }
        const platform::Size sourceSize{static_cast<double>(source->width()), static_cast<double>(source->height())};
        const auto& info = transformInfos_.transformFor(i, sourceSize, *videoCompositionDescriptions_[i], destFrameSize_);
        for (int k = 0; k < 2; ++k) {
            glUseProgram(program_[k]);
            glUniformMatrix4fv(matrixLocation_[k], 1, GL_FALSE, info.innerMatrix4().data());
        }

        if (textureCache_) {
            platform::PixelBuffer::ScopedLock sourceLock(*source, platform::PixelBuffer::kLockReadOnly);
            glActiveTexture(GL_TEXTURE0);
            if (textureCache_->createTextureFromImage(source, GL_TEXTURE_2D, GL_RED_EXT, source->width(),
                                                      source->height(), GL_RED_EXT, GL_UNSIGNED_BYTE, 0,
                                                      &srcYTexture_) != platform::gpu::kTextureCacheSuccess) {
                RVLogError(kRVLogTagProcessing, "error:CVOpenGLESTextureCacheCreateTextureFromImage nv12, y, failed.");
            }
            glBindTexture(GL_TEXTURE_2D, srcYTexture_ ? srcYTexture_->name() : 0);
            setTextureParameters();
            glActiveTexture(GL_TEXTURE1);
            if (textureCache_->createTextureFromImage(source, GL_TEXTURE_2D, GL_RG_EXT, source->width() / 2,
                                                      source->height() / 2, GL_RG_EXT, GL_UNSIGNED_BYTE, 1,
                                                      &srcUVTexture_) != platform::gpu::kTextureCacheSuccess) {
                RVLogError(kRVLogTagProcessing, "error:CVOpenGLESTextureCacheCreateTextureFromImage nv12, uv, failed.");
            }
            glBindTexture(GL_TEXTURE_2D, srcUVTexture_ ? srcUVTexture_->name() : 0);
            setTextureParameters();
        }

        // Luma pass.
        RVSetScissor(info.innerScissorRect());
        glUseProgram(program_[0]);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_[0]);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glViewport(0, 0, DW, DH);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 6);

        // Chroma pass: same matrix, half the scissor box and viewport.
        RVSetScissor(info.innerScissorRect(), 0.5);
        glUseProgram(program_[1]);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_[1]);
        glClearColor(kNeutralChroma, kNeutralChroma, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glViewport(0, 0, RVPixelCount(DW * 0.5), RVPixelCount(DH * 0.5));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 6);
    }
    glFlush();
    if (textureCache_) textureCache_->flushRenderTargets();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return destPixelBuffer_;
}

RVVideoCompositionDescriptionList RVNV12Processor::videoCompositionDescriptions() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return videoCompositionDescriptions_;
}

void RVNV12Processor::setVideoCompositionDescriptions(const RVVideoCompositionDescriptionList& descriptions) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    videoCompositionDescriptions_ = RVSortedCompositionDescriptions(descriptions);
}

platform::Size RVNV12Processor::destFrameSize() const {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    return destFrameSize_;
}

void RVNV12Processor::setDestFrameSize(const platform::Size& size) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    destFrameSize_ = size;
    ScopedCurrent current(context_);
    destroyGL();
    destPixelBuffer_.reset();
    setupCVPixelBuffer();
    setupGL();
    RVMarkCompositionDescriptionsDirty(videoCompositionDescriptions_);
}

void RVNV12Processor::handleApplicationDidEnterBackground() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(true);
    RVLogDebug(kRVLogTagProcessing, "nv12 processor, applicationDidEnterBackground");
    ScopedCurrent current(context_);
    destroyGL();
    if (current.ok()) glFinish();
}

void RVNV12Processor::handleApplicationDidBecomeActive() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    stopDisplay_.store(false);
    if (fbo_[0] == 0 || fbo_[1] == 0) {
        RVLogDebug(kRVLogTagProcessing, "nv12 processor, applicationDidBecomeActive");
        setupGL();
        isDirty_ = true;
    }
}
