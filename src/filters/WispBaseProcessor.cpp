/*
 * Runs camera effects on the GPU: it draws an input pixel buffer through a post-process program
 * into a normal output buffer, and can copy that into a mirror output and add a watermark. It also
 * converts RGB pixel buffers into Y and UV planes. All GL work runs synchronously on one dispatch
 * queue, making the context current for each call. setupWithAPI creates the caches, framebuffer
 * and programs, and releaseAllResources or the destructor frees them. Filter settings live in
 * atomics and the filter lists sit under a mutex, while application notifications switch
 * canProcess_, which each pass re-checks between steps.
 */
#include <tidecast/filters/WispBaseProcessor.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <type_traits>

#include "filters/WispFilterDescriptor.h"
#include "filters/WispStageGaussianBlur.h"
#include "filters/WispStageWatermark.h"
#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"
#include "platform/gpu/TextureCache.h"
#include "filters/WispProcessHelpers.h"
#include "filters/WispShaderStore.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/runtime/ConsoleLog.h"
#include <tidecast/platform/runtime/NotificationCenter.h>

using platform::consoleLog;

// Pointers to GLuint members such as &swapTexture_ are handed straight to glDeleteTextures and the
// helpers, so the two types must be identical for that to compile and be correct.
static_assert(std::is_same_v<GLuint, uint32_t>, "the header holds GL names as uint32_t");
using platform::gpu::TexturePtr;

namespace {

// Sampler uniforms of the post-process program, by texture unit.
constexpr const char* kSamplers[8] = {"original",       "gaussianLevel1", "gaussianLevel2", "gaussianLevel3",
                                      "gaussianLevel4", "lut",            "lens_auxilary",  "style_auxilary"};

// Clamps into [0, 1]: NaN and anything not above 0 become 0, and anything above 1 becomes 1. For
// example, 1.7 gives 1, -0.2 gives 0 and 0.4 stays 0.4.
float unitRange(float v) {
    if (std::isnan(v) || v <= 0.0f) return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// A strength as the picture uses it: anything that is not a number draws as 0.
float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Tests whatever framebuffer is bound at the time of the call (framebuffer_ on every path here)
// and logs the status in hex when it is incomplete.
bool framebufferComplete() {
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) return true;
    consoleLog("Failed to make complete framebuffer object %x", status);
    return false;
}

// By GL rules a name the program does not use gives -1, and glUniform calls with -1 do nothing, so
// the post-process program can be built without some of the uniforms set below.
GLint uniform(GLuint program, const char* name) { return glGetUniformLocation(program, name); }

}  // namespace

// Wraps a BGRA pixel buffer as an RGBA 2D texture of the buffer's size, flushing the cache first.
// A null cache or buffer gives the invalid-argument code; otherwise the cache's status comes back,
// and callers treat 0 as success.
int cacheTexture(const platform::gpu::TextureCachePtr& cache, const platform::PixelBufferPtr& buffer,
                 TexturePtr* texture) {
    if (!cache || !buffer) return platform::gpu::kTextureCacheErrorInvalidArgument;
    cache->flush();
    return cache->createTextureFromImage(buffer, GL_TEXTURE_2D, GL_RGBA, buffer->width(), buffer->height(),
                                         GL_BGRA_EXT, GL_UNSIGNED_BYTE, 0, texture);
}

// ---------------------------------------------------------------------------------------
// Life

WispBaseProcessor::WispBaseProcessor()
    : queue_(platform::DispatchQueue::create("ProcessingQueue")),
      stageGaussianBlur_(std::make_shared<WispStageGaussianBlur>()),
      stageWatermark_(std::make_shared<WispStageWatermark>()) {}

// weak_from_this only yields a live pointer once a shared_ptr owns the object, so the observers
// are added after construction rather than inside the constructor.
std::shared_ptr<WispBaseProcessor> WispBaseProcessor::create() {
    std::shared_ptr<WispBaseProcessor> p(new WispBaseProcessor());
    p->observeApplicationState();
    return p;
}

// Both observers hold a weak pointer, so they never keep the processor alive. Becoming active sets
// canProcess_ and entering the background clears it, and the render and convert passes stop early
// while it is false.
void WispBaseProcessor::observeApplicationState() {
    std::weak_ptr<WispBaseProcessor> weak = weak_from_this();
    auto& center = platform::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(platform::kApplicationDidBecomeActiveNotification,
                                            [weak](const platform::Notification&) {
                                                if (auto self = weak.lock()) self->canProcess_.store(true);
                                            }));
    observers_.push_back(center.addObserver(platform::kApplicationDidEnterBackgroundNotification,
                                            [weak](const platform::Notification&) {
                                                if (auto self = weak.lock()) self->canProcess_.store(false);
                                            }));
}

// Observers go first so no notification runs during teardown. GL objects and the stages' GL state
// are freed only when the context can be made current; otherwise they are not touched.
WispBaseProcessor::~WispBaseProcessor() {
    observers_.clear();
    if (context_) {
        platform::gpu::ScopedCurrent current(context_);
        if (current.ok()) {
            releaseAllResources();
            stageGaussianBlur_->releaseGL();
            stageWatermark_->releaseGL();
        }
    }
}

// Runs on the processing queue and blocks. Only 2 (ES2) and 3 (ES3) create a context. Once a
// context exists, every later call answers false, including after a first call whose make-current
// or resource creation failed.
bool WispBaseProcessor::setupWithAPI(unsigned api) {
    auto self = shared_from_this();
    return queue_->syncValue([self, api] {
        if (self->context_) return false;
        self->releaseAllResources();
        if (api == 2 || api == 3) {
            self->context_ =
                platform::gpu::Context::create(api == 3 ? platform::gpu::API::kOpenGLES3 : platform::gpu::API::kOpenGLES2);
        }
        if (!self->context_) return false;
        self->api_.store(static_cast<int>(api));
        platform::gpu::ScopedCurrent current(self->context_);
        if (!current.ok()) return false;
        return self->createResources();
    });
}

// The four caches are made in order. The first failure logs its status and releases whatever was
// made before it, so no partial set is kept. The framebuffer stays bound for the stages' set-up,
// and all three programs share one pass-through vertex shader.
bool WispBaseProcessor::createResources() {
    if (!context_) return false;
    struct {
        platform::gpu::TextureCachePtr* cache;
        const char* message;
    } caches[] = {
        {&inputTexCache_, "Error at creating input texture cache %d"},
        {&outputTexNormalCache_, "Error at creating normal output texture cache %d"},
        {&outputTexMirrorCache_, "Error at creating mirror output texture cache %d"},
        {&yuvTexCache_, "Error at creating yuv texture cache %d"},
    };
    // Each entry pairs a member cache with its log message, so one loop makes all four.
    for (const auto& c : caches) {
        int status = 0;
        *c.cache = platform::gpu::TextureCache::create(context_, &status);
        if (!*c.cache) {
            consoleLog(c.message, status);
            releaseAllResources();
            return false;
        }
    }
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    stageGaussianBlur_->setupGL();
    stageWatermark_->setupGL();
    stageWatermark_->setDisplaryGrey(1.0f);
    trimmedTexVertices_ = std::make_unique<Vertices>(kFullTextureCoordinates);
    namespace S = WispShaderStore;
    const std::string vsh = S::piece(S::vshPassThrough_GLES1);
    programPassThrough_ = WispProcessHelpers::loadShadersWithPathForEncryptedVsh(vsh, S::piece(S::fshPassThrough_GLES1));
    programRGB2Y_ = WispProcessHelpers::loadShadersWithPathForEncryptedVsh(vsh, S::piece(S::rgbToY));
    programRGB2UV_ = WispProcessHelpers::loadShadersWithPathForEncryptedVsh(vsh, S::piece(S::rgbToUV));
    return true;
}

// Does nothing without a current context. All 16 texture units are unbound before any texture is
// deleted, and every name is reset to 0, so a repeated call skips what is already gone. Caches are
// flushed before they are dropped.
void WispBaseProcessor::releaseAllResources() {
    if (!context_) return;
    platform::gpu::ScopedCurrent current(context_);
    if (!current.ok()) return;
    for (int unit = 0; unit < 16; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glActiveTexture(GL_TEXTURE0);
    for (GLuint* t : {&lensAuxilaryTexture_, &styleAuxilaryTexture_, &style3DLUTTexture_, &swapTexture_}) {
        if (*t != 0) glDeleteTextures(1, t);
        *t = 0;
    }
    for (GLuint* p : {&programPostProcess_, &programPassThrough_, &programRGB2Y_, &programRGB2UV_}) {
        WispProcessHelpers::deleteProgram(p);
    }
    for (auto* cache : {&inputTexCache_, &outputTexNormalCache_, &outputTexMirrorCache_, &yuvTexCache_}) {
        if (*cache) (*cache)->flush();
        cache->reset();
    }
    if (framebuffer_ != 0) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &framebuffer_);
        framebuffer_ = 0;
    }
    trimmedTexVertices_.reset();
}

// ---------------------------------------------------------------------------------------
// Frames

bool WispBaseProcessor::renderPixelBuffer(const platform::PixelBufferPtr& input,
                                          const platform::PixelBufferPtr& outputNormal,
                                          const platform::PixelBufferPtr& outputMirror, bool mirror) {
    // An input and a normal output are required; the mirror output may be null. The lambda
    // captures by reference, which is sound only because syncValue blocks until it has run.
    if (!input || !outputNormal) return false;
    auto self = shared_from_this();
    return queue_->syncValue([&, self] { return self->renderOnQueue(input, outputNormal, outputMirror, mirror); });
}

// Attaches to the framebuffer bound at the time of the call. The completeness check decides
// whether the following draw goes ahead.
bool WispBaseProcessor::attachTarget(platform::gpu::Texture& texture) {
    texture.attachToFramebuffer(GL_COLOR_ATTACHMENT0);
    return framebufferComplete();
}

bool WispBaseProcessor::renderOnQueue(const platform::PixelBufferPtr& input,
                                      const platform::PixelBufferPtr& outputNormal,
                                      const platform::PixelBufferPtr& outputMirror, bool mirror) {
    // Checked before any GL work: without a context, or while in the background, nothing is drawn
    // and false comes back.
    if (!context_ || !canProcess_.load()) return false;
    const int inW = input->width();
    const int inH = input->height();
    const int outW = outputNormal->width();
    const int outH = outputNormal->height();
    platform::gpu::ScopedCurrent current(context_);
    if (!current.ok()) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    // The swap texture and blur stage follow the input size, so they must be resized before the
    // effect pass reads them.
    updateResourceWithWidth(inW, inH);

    TexturePtr inputTexture;
    TexturePtr normalTexture;
    TexturePtr mirrorTexture;
    bool result = false;
    // An immediately invoked lambda, so any early return from a failed step still reaches the
    // clean-up below and the cached textures are always released.
    [&] {
        if (int status = cacheTexture(inputTexCache_, input, &inputTexture); status != 0) {
            consoleLog("Cache input pixel buffer error: %d", status);
            return;
        }
        if (int status = cacheTexture(outputTexNormalCache_, outputNormal, &normalTexture); status != 0) {
            consoleLog("Cache output pixel buffer error: %d", status);
            return;
        }
        if (outputMirror) {
            if (int status = cacheTexture(outputTexMirrorCache_, outputMirror, &mirrorTexture); status != 0) {
                consoleLog("Cache output pixel buffer error: %d", status);
                return;
            }
        }
        // The mirror texture is null when no mirror output was given and is skipped. Each texture
        // is bound in turn so that the linear filtering parameters apply to it.
        for (const TexturePtr& t : {mirrorTexture, inputTexture, normalTexture}) {
            if (!t) continue;
            glBindTexture(t->target(), t->name());
            WispProcessHelpers::set2DTextureParametersLinear();
        }
        // The method's result is the effect pass alone; a failed mirror copy or watermark
        // afterwards does not change it.
        result = effectFilter(inputTexture->name(), inW, inH, swapTexture_, *normalTexture, outW, outH, 3, mirror,
                              false);
        const bool watermark = stageWatermark_->enabled();
        // The mirror output is a copy of the already drawn normal output made with the
        // pass-through program. The flipped quad is used when mirror is set, so the two outputs
        // differ only by that flip.
        if (mirrorTexture) {
            glViewport(0, 0, outW, outH);
            if (!attachTarget(*mirrorTexture)) return;
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            glUseProgram(programPassThrough_);
            if (programPassThrough_ != 0) {
                glUniform1i(uniform(programPassThrough_, "original"), 0);
                glActiveTexture(GL_TEXTURE0);
                glBindTexture(GL_TEXTURE_2D, normalTexture->name());
                WispProcessHelpers::renderWithSquareVertices((mirror ? kMirroredQuad : kNormalQuad).data(),
                                                             kFullTextureCoordinates.data());
            }
            if (watermark) stageWatermark_->processTex(mirrorTexture->name(), outW, outH, 3, false, false);
        }
        if (watermark) {
            // The watermark draws into the normal output: its pixels go back to the buffer
            // even when the effect pass did not draw.
            normalTexture->attachToFramebuffer(GL_COLOR_ATTACHMENT0);
            stageWatermark_->processTex(normalTexture->name(), outW, outH, 3, false, false);
        }
        glFlush();
    }();

    // Clean-up: what was drawn goes back into the buffers, then the textures are let go.
    if (outputTexNormalCache_) outputTexNormalCache_->flushRenderTargets();
    // Render targets are flushed before the texture references are dropped, and the caches are
    // flushed last, after nothing holds their textures.
    if (outputTexMirrorCache_) outputTexMirrorCache_->flushRenderTargets();
    inputTexture.reset();
    normalTexture.reset();
    mirrorTexture.reset();
    for (const auto& cache : {inputTexCache_, outputTexNormalCache_, outputTexMirrorCache_}) {
        if (cache) cache->flush();
    }
    return result;
}

// Work happens only when the size changes. For example, going from 1280x720 to 1920x1080
// regenerates the swap texture and resizes the blur levels, while repeated frames at one size
// return at once.
void WispBaseProcessor::updateResourceWithWidth(int width, int height) {
    if (width == swapTextureWidth_.load() && height == swapTextureHeight_.load()) return;
    stageGaussianBlur_->resizewithWidth(width, height);
    WispProcessHelpers::generateTexture(&swapTexture_, width, height, GL_RGBA);
    swapTextureWidth_.store(width);
    swapTextureHeight_.store(height);
}

// Order matters: the program is updated first, then the blur levels are built from the input, then
// the output is attached and the uniforms set, and then the trimmed quad is drawn.
bool WispBaseProcessor::effectFilter(GLuint inputTexture, int inputWidth, int inputHeight, GLuint swapTexture,
                                     platform::gpu::Texture& outTexture, int outputWidth, int outputHeight,
                                     int64_t orientation, bool mirror, bool zoomed) {
    if (!context_ || !canProcess_.load()) return false;
    // The counter wraps: once it is above kFrameCountLimit it restarts at 0 and is then
    // incremented, so the shader sees 1 on that frame.
    if (frameCount_.load() > kFrameCountLimit) frameCount_.store(0);
    frameCount_.fetch_add(1);

    updateFilterProgramWithWidth(inputWidth, inputHeight);
    if (programPostProcess_ == 0) return false;

    float zoom = digitalZoom_.load();
    // A NaN, infinite or non-positive zoom is treated as 1, so invZoom below stays finite.
    if (!std::isfinite(zoom) || zoom <= 0.0f) zoom = 1.0f;
    const int32_t level = calculateBlurLevelWithWidth(inputWidth, inputHeight);
    stageGaussianBlur_->processLevel(level, inputTexture, inputWidth, inputHeight, zoom);
    // The blur pass can be long, so the background flag is read again before the output is drawn.
    if (!canProcess_.load()) return false;

    glViewport(0, 0, outputWidth, outputHeight);
    if (!attachTarget(outTexture)) return false;
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    const GLuint program = programPostProcess_;
    glUseProgram(program);
    // The order must match kSamplers: unit n is bound to the texture here and to the sampler named
    // at index n.
    const GLuint textures[8] = {inputTexture,
                                stageGaussianBlur_->level1GaussianTexture(),
                                stageGaussianBlur_->level2GaussianTexture(),
                                stageGaussianBlur_->level3GaussianTexture(),
                                stageGaussianBlur_->level4GaussianTexture(),
                                style3DLUTTexture_,
                                lensAuxilaryTexture_,
                                styleAuxilaryTexture_};
    for (int unit = 0; unit < 8; ++unit) {
        glUniform1i(uniform(program, kSamplers[unit]), unit);
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, textures[unit]);
    }
    glActiveTexture(GL_TEXTURE0);

    // Value uniforms.
    const auto& table = WispFilterDescriptor::sharedInstance();
    const int64_t style = currentStyleFilter_.load();
    const int64_t lens = currentLensFilter_.load();
    const bool gles3 = isGLES3();
    // ES3 programs take these flags as unsigned uniforms and ES2 programs as int ones, so the call
    // follows the context's API.
    auto setFlag = [&](const char* name, bool on) {
        if (gles3) {
            glUniform1ui(uniform(program, name), on ? 1u : 0u);
        } else {
            glUniform1i(uniform(program, name), on ? 1 : 0);
        }
    };
    setFlag("mirror", mirror);
    glUniform1f(uniform(program, "beautify"), unitRange(beautify_.load()));
    glUniform1f(uniform(program, "whiten"), finiteOrZero(whiten_.load()));
    glUniform1f(uniform(program, "redden"), finiteOrZero(redden_.load()));
    glUniform1f(uniform(program, "localtonemappingstrength"), unitRange(localToneMappingStrength_.load()));
    setFlag("stretchFace", stretchFace_.load());
    glUniform1i(uniform(program, "imageWidth"), inputWidth);
    glUniform1i(uniform(program, "blurlevel"), level);
    const int32_t forceHDR = table.getStyleFilterForceHDR(style);
    const int64_t toneMappingType = localToneMappingType_.load();
    // A style's forced tone mapping applies only while no type is set. For example, forceHDR 2
    // with type 0 sends 2, forceHDR 2 with type 1 sends 1, and forceHDR 0 always sends the type.
    const int64_t shownType = forceHDR != 0 && toneMappingType == 0 ? forceHDR : toneMappingType;
    glUniform1i(uniform(program, "localtonemappingtype"), static_cast<GLint>(shownType));
    // Each random pair is two independent picks in 0..3, drawn afresh every frame from the member
    // engine random_. They are drawn for style type 1 (three pairs) and lens type 2 (one pair).
    std::uniform_int_distribution<int> pick(0, 3);
    auto randomPair = [&](const char* name) {
        const float x = static_cast<float>(pick(random_));
        const float y = static_cast<float>(pick(random_));
        glUniform2f(uniform(program, name), x, y);
    };
    if (table.getStyleFilterType(style) == 1) {
        randomPair("tex1Idx");
        randomPair("tex2Idx");
        randomPair("tex3Idx");
    }
    if (table.getLensFilterType(lens) == 2) randomPair("lensTexIdx");
    // imagestep is one texel. wvh holds both aspect ratios, so 1920x1080 gives about (1.778,
    // 0.5625).
    glUniform2f(uniform(program, "imagestep"), 1.0f / static_cast<float>(inputWidth),
                1.0f / static_cast<float>(inputHeight));
    glUniform2f(uniform(program, "wvh"), static_cast<float>(inputWidth) / static_cast<float>(inputHeight),
                static_cast<float>(inputHeight) / static_cast<float>(inputWidth));
    glUniform1f(uniform(program, "frameCount"), static_cast<float>(frameCount_.load()));
    // Mirroring swaps direction 3 and 4; every other value passes through unchanged.
    int64_t direction = orientation;
    if (mirror && direction == 3) {
        direction = 4;
    } else if (mirror && direction == 4) {
        direction = 3;
    }
    glUniform1i(uniform(program, "direction"), static_cast<GLint>(direction));
    // A missing filter gives a zero centre, angle and radius. Under mirror the y centre is
    // flipped, so 0.3 is sent as 0.7.
    if (table.doesFilterRequrePosition(lensFilter_.load())) {
        const auto filter = findFilter(lens, 1);
        const platform::Point center = filter ? filter->center() : platform::Point{};
        const double y = mirror ? 1.0 - center.y : center.y;
        glUniform2f(uniform(program, "offset"), static_cast<float>(center.x), static_cast<float>(y));
        glUniform1f(uniform(program, "angle"), filter ? filter->angle() : 0.0f);
        glUniform1f(uniform(program, "radius"), filter ? filter->radius() : 0.0f);
    }
    glUniform1f(uniform(program, "commonInput"), getInternalValue1(lens, 1));
    // With zoomed set the shader gets 1; otherwise it gets the reciprocal, so a zoom of 2 sends
    // 0.5.
    glUniform1f(uniform(program, "invZoom"), zoomed ? 1.0f : 1.0f / zoom);
    if (!canProcess_.load()) return false;

    *trimmedTexVertices_ = calTrimmedTexVertices(inputWidth, inputHeight, outputWidth, outputHeight);
    WispProcessHelpers::renderWithSquareVertices((mirror ? kMirroredQuad : kNormalQuad).data(),
                                                 trimmedTexVertices_->data());
    glFlush();
    (void)swapTexture;
    return true;
}

// Compares the requested style and lens with the ones last applied. The lens auxiliary is reloaded
// on a lens change, or when a max-min lens sees a new size. The program is rebuilt only when the
// style or lens changes, beautify or tone mapping switches on or off, or no program exists. A
// change in beautify strength alone only changes a uniform.
void WispBaseProcessor::updateFilterProgramWithWidth(int width, int height) {
    const int64_t style = styleFilter_.load();
    const int64_t lens = lensFilter_.load();
    const bool beautifyOn = beautify_.load() > 0.0f;
    const bool toneMappingOn = localToneMappingType_.load() != 0;
    const auto& table = WispFilterDescriptor::sharedInstance();

    const bool lensChanged = lens != currentLensFilter_.load();
    if (lensChanged || (table.doesFilterRequreMaxMin(lens) &&
                        (lensMinMaxWidth_.load() != width || lensMinMaxHeight_.load() != height))) {
        updateLensFilter(lens, width, height);
    }
    const bool styleChanged = style != currentStyleFilter_.load();
    if (styleChanged) updateStyleFilter(style);
    if (styleChanged || lensChanged || toneMappingOn != currentLocalToneMappingEnabled_.load() ||
        beautifyOn != currentBeautifyEnabled_.load() || programPostProcess_ == 0) {
        WispProcessHelpers::deleteProgram(&programPostProcess_);
        programPostProcess_ =
            WispProcessHelpers::loadPostProcessShaderWithfilterIndex(style, lens, beautifyOn, toneMappingOn, isGLES3());
    }
    // Stored after the rebuild, so the next frame compares against what the program was built for.
    currentStyleFilter_.store(style);
    currentLensFilter_.store(lens);
    currentBeautifyEnabled_.store(beautifyOn);
    currentLocalToneMappingEnabled_.store(toneMappingOn);
}

// A name with no resolvable path leaves that texture as it was, so the previous style's LUT or
// auxiliary image stays bound.
void WispBaseProcessor::updateStyleFilter(int64_t styleID) {
    const auto& table = WispFilterDescriptor::sharedInstance();
    auto load = [](const std::optional<std::string>& name, GLuint* texture) {
        const auto path = WispProcessHelpers::pathFromImage(name, std::nullopt);
        if (!path) return false;
        return WispProcessHelpers::loadImage(platform::gpu::Image::createFromPNGFile(*path), texture);
    };
    load(table.getStyleFilter3DLUTImageName(styleID), &style3DLUTTexture_);
    load(table.getStyleAuxilaryName(styleID), &styleAuxilaryTexture_);
}

// Loading an image zeroes the stored max-min size, so a lens that needs max-min then always
// regenerates lensAuxilaryTexture_ at the frame size, replacing the loaded image. For example, a
// 1280x720 frame stores 1280x720 afterwards, and later frames of that size skip both steps.
void WispBaseProcessor::updateLensFilter(int64_t lensID, int width, int height) {
    const auto& table = WispFilterDescriptor::sharedInstance();
    if (const auto path = WispProcessHelpers::pathFromImage(table.getLensAuxilaryName(lensID), std::nullopt)) {
        WispProcessHelpers::loadImage(platform::gpu::Image::createFromPNGFile(*path), &lensAuxilaryTexture_);
        lensMinMaxWidth_.store(0);
        lensMinMaxHeight_.store(0);
    }
    if (table.doesFilterRequreMaxMin(lensID) &&
        (lensMinMaxWidth_.load() != width || lensMinMaxHeight_.load() != height)) {
        WispProcessHelpers::generateTexture(&lensAuxilaryTexture_, width, height, GL_RGBA);
        lensMinMaxWidth_.store(width);
        lensMinMaxHeight_.store(height);
    }
}

// Starts from the lens's own level and raises it to 3 on ES3 or 2 on ES2 for beautify, and to 4
// for big frames or 3 otherwise for tone mapping. Small frames are then capped at 3. For example,
// 1920x1080 on ES2 with beautify only gives 2, a lens level of 5 gives 3 on 1920x1080 but 5 on
// 3000x2000, and tone mapping at 2560 wide gives 4.
int32_t WispBaseProcessor::calculateBlurLevel(int width, int height, float beautify, int64_t localToneMappingType,
                                              bool isGLES3, int32_t lensBlur, int32_t forceHDR) {
    const bool big = width > 2400 || height > 2400;
    int32_t level = lensBlur;
    if (beautify > 0.0f) level = std::max(level, isGLES3 ? 3 : 2);
    if (localToneMappingType != 0 || forceHDR != 0) level = std::max(level, big ? 4 : 3);
    return big || level < 3 ? level : 3;
}

int32_t WispBaseProcessor::calculateBlurLevelWithWidth(int width, int height) const {
    const auto& table = WispFilterDescriptor::sharedInstance();
    return calculateBlurLevel(width, height, beautify_.load(), localToneMappingType_.load(), isGLES3(),
                              table.getFilterRequreBlur(currentLensFilter_.load()),
                              table.getStyleFilterForceHDR(currentStyleFilter_.load()));
}

// Centre-crops the full coordinates to the output's aspect. A wider input moves the even entries
// inward and a taller input moves the odd entries; equal ratios leave the coordinates untouched.
// For example, 1920x1080 into 720x1280 gives a = 1.778 and b = 0.5625, so g = (1 - 0.3164) * 0.5 ≈
// 0.342 and the even entries span 0.342..0.658.
WispBaseProcessor::Vertices WispBaseProcessor::calTrimmedTexVertices(int inputWidth, int inputHeight, int outputWidth,
                                                                     int outputHeight) {
    Vertices v = kFullTextureCoordinates;
    const float a = static_cast<float>(inputWidth) / static_cast<float>(inputHeight);
    const float b = static_cast<float>(outputWidth) / static_cast<float>(outputHeight);
    if (a > b) {
        const float g = (1.0f - b / a) * 0.5f;
        v[0] = g;
        v[2] = 1.0f - g;
        v[4] = g;
        v[6] = 1.0f - g;
    } else if (a < b) {
        const float g = (1.0f - a / b) * 0.5f;
        v[1] = g;
        v[3] = g;
        v[5] = 1.0f - g;
        v[7] = 1.0f - g;
    }
    return v;
}

// ---------------------------------------------------------------------------------------
// Conversion

bool WispBaseProcessor::converRGB32PixelBuffer(const platform::PixelBufferPtr& rgb,
                                               const platform::PixelBufferPtr& yuv) {
    // Both buffers are required. Exceptions thrown on the queue are logged there and turned into
    // false, so none reach the caller.
    if (!rgb || !yuv) return false;
    auto self = shared_from_this();
    return queue_->syncValue([&, self] {
        try {
            return self->convertOnQueue(rgb, yuv);
        } catch (const std::exception& e) {
            consoleLog("RGB to YUV conversion failed: %s", e.what());
            return false;
        }
    });
}

// A zero width or height is logged and rejected before any GL work.
bool WispBaseProcessor::convertOnQueue(const platform::PixelBufferPtr& rgb, const platform::PixelBufferPtr& yuv) {
    const int w = rgb->width();
    const int h = rgb->height();
    if (w == 0 || h == 0) {
        consoleLog("RGB Pixel buffer size error:(%d, %d)", w, h);
        return false;
    }
    if (!context_) return false;
    platform::gpu::ScopedCurrent current(context_);
    if (!current.ok()) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);

    TexturePtr rgbTexture;
    TexturePtr lumaTexture;
    TexturePtr chromaTexture;
    // Each YUV plane is wrapped as an RGBA texture a quarter of the width wide, so one texel holds
    // four 8-bit samples. For example, a 1280x720 input gives a 320x720 Y plane (index 0) and a
    // 320x360 UV plane (index 1).
    auto plane = [&](size_t index, int height, TexturePtr* out) {
        if (!yuvTexCache_) return platform::gpu::kTextureCacheErrorInvalidArgument;
        yuvTexCache_->flush();
        return yuvTexCache_->createTextureFromImage(yuv, GL_TEXTURE_2D, GL_RGBA, w / 4, height, GL_RGBA,
                                                    GL_UNSIGNED_BYTE, index, out);
    };
    bool result = false;
    [&] {
        if (int status = cacheTexture(inputTexCache_, rgb, &rgbTexture); status != 0) {
            consoleLog("Cache input pixel buffer error: %d", status);
            return;
        }
        if (int status = plane(0, h, &lumaTexture); status != 0) {
            consoleLog("Cache Y-plane pixel buffer error: %d", status);
            return;
        }
        if (int status = plane(1, h / 2, &chromaTexture); status != 0) {
            consoleLog("Cache UV-plane pixel buffer error: %d", status);
            return;
        }
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, rgbTexture->name());
        WispProcessHelpers::set2DTextureParametersLinear();
        // The RGB texture stays on unit 0 for both passes. Only the target, its height and the
        // program change between them.
        if (!canProcess_.load()) return;
        const struct {
            TexturePtr* target;
            int height;
            GLuint program;
        } passes[] = {{&lumaTexture, h, programRGB2Y_}, {&chromaTexture, h / 2, programRGB2UV_}};
        for (const auto& pass : passes) {
            if (!canProcess_.load()) return;
            // The viewport matches the plane texture, w / 4 wide. inv_width uses the full RGB
            // width so the shader can step across the source pixels that each texel packs.
            glViewport(0, 0, w / 4, pass.height);
            if (!attachTarget(**pass.target)) return;
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            glUseProgram(pass.program);
            if (pass.program == 0) return;
            glUniform1i(uniform(pass.program, "original"), 0);
            glUniform1f(uniform(pass.program, "inv_width"), 1.0f / static_cast<float>(w));
            WispProcessHelpers::renderWithSquareVertices(kNormalQuad.data(), kFullTextureCoordinates.data());
        }
        glFlush();
        // Reached only after both planes have been drawn; any failed cache, attach, missing
        // program or backgrounding before that leaves false.
        result = true;
    }();

    // The planes' render targets are flushed into the YUV buffer before the texture references are
    // dropped and the caches flushed.
    if (yuvTexCache_) yuvTexCache_->flushRenderTargets();
    rgbTexture.reset();
    lumaTexture.reset();
    chromaTexture.reset();
    if (inputTexCache_) inputTexCache_->flush();
    if (yuvTexCache_) yuvTexCache_->flush();
    return result;
}

// ---------------------------------------------------------------------------------------
// Parameters

void WispBaseProcessor::setWatermarkImage(const platform::gpu::ImagePtr& image) {
    // These setters pass straight to the watermark stage; none of them runs on the processing
    // queue.
    stageWatermark_->setWatermarkImage(image);
}

void WispBaseProcessor::setWatermarkDisplaySize(const platform::Size& size, const platform::Point& position) {
    stageWatermark_->setDisplaySize(size);
    stageWatermark_->setDisplayPos(position);
}

void WispBaseProcessor::setWatermarkGreyness(float grey) { stageWatermark_->setDisplaryGrey(grey); }

// Stored clamped into [0, 1], so 1.5 is kept as 1 and a negative value as 0.
void WispBaseProcessor::setBeautify(float v) {
    if (v != beautify_.load()) beautify_.store(unitRange(v));
}

void WispBaseProcessor::setLocalToneMappingStrength(float v) {
    if (v != localToneMappingStrength_.load()) localToneMappingStrength_.store(unitRange(v));
}

// Under its own mutex. A negative current type is never replaced, and setting the same type does
// nothing.
void WispBaseProcessor::setLocalToneMappingType(int64_t type) {
    std::lock_guard<std::mutex> lock(localToneMappingTypeMutex_);
    const int64_t current = localToneMappingType_.load();
    if (type != current && current >= 0) localToneMappingType_.store(type);
}

// Zoom counts only outside 0.9999..1.0001, so 1.00005 needs no pass but 1.2 does; a zoom of 0
// counts as well.
bool WispBaseProcessor::needEffectFilter() const {
    const float zoom = digitalZoom_.load();
    return beautify_.load() > 0.0f || stretchFace_.load() || styleFilter_.load() != 0 || lensFilter_.load() != 0 ||
           zoom <= 0.9999f || zoom > 1.0001f || localToneMappingType_.load() != 0;
}

// Like needEffectFilter, but the lens filter and zoom are not counted.
bool WispBaseProcessor::needMoreEffect() const {
    return beautify_.load() > 0.0f || stretchFace_.load() || styleFilter_.load() != 0 ||
           localToneMappingType_.load() != 0;
}

// Type 0 searches the style list, type 1 the lens list, and any other type gives null. The first
// filter with the ID wins. The shared pointer returned outlives the lock.
WispFilterPtr WispBaseProcessor::findFilter(int64_t filterID, int64_t filterType) const {
    if (filterType != 0 && filterType != 1) return nullptr;
    std::lock_guard<std::mutex> lock(filtersMutex_);
    for (const auto& f : filterType == 0 ? styleFilters_ : lensFilters_) {
        if (f && f->filterID() == filterID) return f;
    }
    return nullptr;
}

// Each setter finds the filter by ID and type and does nothing when none matches.
void WispBaseProcessor::setAngle(float v, int64_t id, int64_t type) {
    if (auto f = findFilter(id, type)) f->setAngle(v);
}
void WispBaseProcessor::setRadius(float v, int64_t id, int64_t type) {
    if (auto f = findFilter(id, type)) f->setRadius(v);
}
void WispBaseProcessor::setCenter(const platform::Point& v, int64_t id, int64_t type) {
    if (auto f = findFilter(id, type)) f->setCenter(v);
}
void WispBaseProcessor::setValue1(float v, int64_t id, int64_t type) {
    if (auto f = findFilter(id, type)) f->setValue1(v);
}
void WispBaseProcessor::setValue2(float v, int64_t id, int64_t type) {
    if (auto f = findFilter(id, type)) f->setValue2(v);
}
void WispBaseProcessor::setValue3(float v, int64_t id, int64_t type) {
    if (auto f = findFilter(id, type)) f->setValue3(v);
}
// Each getter gives 0, or a default point, when no filter matches.
float WispBaseProcessor::getAngleOfFilter(int64_t id, int64_t type) const {
    auto f = findFilter(id, type);
    return f ? f->angle() : 0.0f;
}
float WispBaseProcessor::getRadiusOfFilter(int64_t id, int64_t type) const {
    auto f = findFilter(id, type);
    return f ? f->radius() : 0.0f;
}
platform::Point WispBaseProcessor::getCenterOfFilter(int64_t id, int64_t type) const {
    auto f = findFilter(id, type);
    return f ? f->center() : platform::Point{};
}
float WispBaseProcessor::getValue1(int64_t id, int64_t type) const {
    auto f = findFilter(id, type);
    return f ? f->value1() : 0.0f;
}
float WispBaseProcessor::getValue2(int64_t id, int64_t type) const {
    auto f = findFilter(id, type);
    return f ? f->value2() : 0.0f;
}
float WispBaseProcessor::getValue3(int64_t id, int64_t type) const {
    auto f = findFilter(id, type);
    return f ? f->value3() : 0.0f;
}
// The same as getValue1; the effect pass sends it as commonInput for the lens filter.
float WispBaseProcessor::getInternalValue1(int64_t id, int64_t type) const { return getValue1(id, type); }

// Returns a copy taken under the lock, so callers can walk it while the lists are being replaced.
std::vector<WispFilterPtr> WispBaseProcessor::styleFilters() const {
    std::lock_guard<std::mutex> lock(filtersMutex_);
    return styleFilters_;
}
void WispBaseProcessor::setStyleFilters(std::vector<WispFilterPtr> filters) {
    std::lock_guard<std::mutex> lock(filtersMutex_);
    styleFilters_ = std::move(filters);
}
std::vector<WispFilterPtr> WispBaseProcessor::lensFilters() const {
    std::lock_guard<std::mutex> lock(filtersMutex_);
    return lensFilters_;
}
void WispBaseProcessor::setLensFilters(std::vector<WispFilterPtr> filters) {
    std::lock_guard<std::mutex> lock(filtersMutex_);
    lensFilters_ = std::move(filters);
}

// Read on the processing queue, so the value seen comes after any queued set-up or release; self
// keeps the processor alive until the read is done.
platform::gpu::ContextPtr WispBaseProcessor::context() const {
    auto self = shared_from_this();
    return queue_->syncValue([self] { return self->context_; });
}
GLuint WispBaseProcessor::programPostProcess() const {
    auto self = shared_from_this();
    return queue_->syncValue([self] { return self->programPostProcess_; });
}
GLuint WispBaseProcessor::programPassThrough() const {
    auto self = shared_from_this();
    return queue_->syncValue([self] { return self->programPassThrough_; });
}
GLuint WispBaseProcessor::programRGB2Y() const {
    auto self = shared_from_this();
    return queue_->syncValue([self] { return self->programRGB2Y_; });
}
GLuint WispBaseProcessor::programRGB2UV() const {
    auto self = shared_from_this();
    return queue_->syncValue([self] { return self->programRGB2UV_; });
}
GLuint WispBaseProcessor::swapTexture() const {
    auto self = shared_from_this();
    return queue_->syncValue([self] { return self->swapTexture_; });
}
GLuint WispBaseProcessor::framebuffer() const {
    auto self = shared_from_this();
    return queue_->syncValue([self] { return self->framebuffer_; });
}
