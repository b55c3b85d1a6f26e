/*
 * Converts BGRA frames into multi-plane outputs, on the GPU through a plane renderer, or on the
 * CPU when the renderer is software. process takes the recursive render lock and tracks the input
 * size. After a size change or a return from the background, it remakes the pooled outputs and
 * render targets. It then wraps the input as a texture, draws every pass and reads each target
 * into the matching plane of the next pooled output. Set-up and teardown run under the same lock,
 * with the converter's context current.
 */
#include "Common/RVRGBConverter.h"

#include "Common/RVColorConversionShaders.h"
#include "Common/RVCompositorSupport.h"

#include "platform/gpu/SoftwareRenderer.h"

using platform::gpu::ScopedCurrent;

bool RVRGBConverter::convertsOnTheCPU() {
    // The renderer check runs on the first call only; later calls return the cached answer.
    if (!software_) software_ = platform::gpu::isSoftwareRenderer();
    return *software_;
}

void RVRGBConverter::initialiseGL() {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    ScopedCurrent current(context_);
    int status = 0;
    textureCache_ = platform::gpu::TextureCache::create(context_, &status);
    // A missing cache is reported, but set-up still goes on to build the programs.
    if (!textureCache_) report(Event::kTextureCacheFailed, status);
    setupGL();
}

void RVRGBConverter::teardown() {
    // Observers are removed before the lock is taken and the GL objects are deleted.
    removeObservers();
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    {
        ScopedCurrent current(context_);
        if (current.ok()) destroyGL();
        // The texture cache is released inside the current-context scope even when the GL objects
        // could not be deleted.
        textureCache_.reset();
    }
    outputs_.clear();
    context_.reset();
}

void RVRGBConverter::setupGL() {
    ScopedCurrent current(context_);
    if (!current.ok()) return;
    renderer_.setupPrograms(fragmentTexts());
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    platform::gpu::checkGLError("converter set-up");
}

void RVRGBConverter::setupFBOs() {
    renderer_.destroyTargets();
    const int W = outputWidth(width_);
    const int H = height_;
    const auto formats = targetFormats();
    for (size_t j = 0; j < formats.size(); ++j) {
        // Example: a 1281 x 721 output gives a 1281 x 721 luma target and, by
        // RVDrawnChromaSamples, 640 x 360 chroma targets.
        const int w = j == 0 ? W : RVDrawnChromaSamples(W);
        const int h = j == 0 ? H : RVDrawnChromaSamples(H);
        const GLenum status =
            renderer_.setupTarget(j, context_, formats[j], w, h, j == 0 ? kRVLumaClear : kRVChromaClear, usesPackBuffers());
        if (status != GL_FRAMEBUFFER_COMPLETE) report(Event::kFramebufferIncomplete, static_cast<int>(status), static_cast<int>(j));
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void RVRGBConverter::cleanUpTexture() {
    // Drops the previous frame's input view and flushes the cache before each new view.
    rgbTexture_.reset();
    if (textureCache_) textureCache_->flush();
}

void RVRGBConverter::destroyGL() {
    renderer_.destroy();
    cleanUpTexture();
}

void RVRGBConverter::rebuildAfterBackground() {
    setupGL();
    // Programs return at once; targets and outputs wait for the next process call, which sees
    // isDirty_.
    isDirty_ = true;
}

platform::PixelBufferPtr RVRGBConverter::processOnTheCPU(const platform::PixelBufferPtr& input) {
    // Outputs are remade on a size change, or when the pool has not been set up yet.
    if (input->width() != width_ || input->height() != height_ || !outputs_.isConfigured()) {
        width_ = input->width();
        height_ = input->height();
        int status = 0;
        if (!outputs_.reset(outputFormat(), outputWidth(width_), height_, &status)) report(Event::kOutputFailed, status);
    }
    // A non-BGRA input is reported and gets the last output, or a new empty one.
    if (input->pixelFormatType() != platform::kPixelFormat32BGRA) {
        report(Event::kInputViewFailed);
        return outputs_.lastOrNew();
    }
    int status = 0;
    auto output = outputs_.next(&status);
    if (!output) {
        report(Event::kOutputFailed, status);
    } else if (!softwareConverter_.convert(*input, *output)) {
        report(Event::kInputViewFailed);
    }
    return output;
}

platform::PixelBufferPtr RVRGBConverter::process(const platform::PixelBufferPtr& input) {
    std::lock_guard<std::recursive_mutex> lock(renderLock_);
    if (!input) return outputs_.last();
    // value_or(false) sends the call down the GPU path when convertsOnTheCPU never ran.
    if (software_.value_or(false)) return processOnTheCPU(input);
    if (input->width() != width_ || input->height() != height_) isDirty_ = true;
    width_ = input->width();
    height_ = input->height();
    if (isDirty_) {
        // While dirty every call makes new outputs, drawn or not.
        int status = 0;
        if (!outputs_.reset(outputFormat(), outputWidth(width_), height_, &status)) report(Event::kOutputFailed, status);
    }
    // While stopped, isDirty_ stays set, so the targets are remade once drawing resumes.
    if (stopDisplay_.load()) return outputs_.lastOrNew();
    ScopedCurrent current(context_);
    if (!current.ok() || !renderer_.hasPrograms()) return outputs_.lastOrNew();
    cleanUpTexture();
    // Targets are remade only once the context is current and the programs exist.
    if (isDirty_) {
        setupFBOs();
        isDirty_ = false;
    }
    glActiveTexture(GL_TEXTURE0);
    if (RVMakeBGRAView(textureCache_.get(), input, &rgbTexture_) != platform::gpu::kTextureCacheSuccess) {
        // Nothing is drawn: the previous output comes back as it was.
        report(Event::kInputViewFailed);
        return outputs_.lastOrNew();
    }
    renderer_.draw();

    int status = 0;
    auto output = outputs_.next(&status);
    if (!output) {
        report(Event::kOutputFailed, status);
    } else {
        // Flags 0 lock the output for writing while every target is read back.
        platform::PixelBuffer::ScopedLock outputLock(*output, 0);
        for (size_t j = 0; j < renderer_.passCount(); ++j) {
            const auto& target = renderer_.target(j);
            target.readInto(output->baseAddressOfPlane(j), output->bytesPerRowOfPlane(j));
            // Where a chroma plane is wider or taller than its drawn samples (odd sizes), the edge
            // repeats the last drawn sample.
            if (j > 0) RVFillUndrawnChromaEdge(*output, j, target.width(), target.height());
        }
    }
    glFlush();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return output;
}
