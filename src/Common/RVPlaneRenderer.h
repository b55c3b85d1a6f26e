#pragma once
// The passes of a colour converter: one program per output plane, each drawing the full
// quad (attributes "position" and "texcoord") into its own render target, sampling what is
// bound on the texture units (the input on unit 0 unless the caller binds more). Targets
// live from one set-up to the next; their contents are read back into the output planes.
// Used with its owner's context current and under its owner's lock.
#include <array>
#include <cstddef>
#include <vector>

#include "Common/RVGPUProcessorSupport.h"

class RVPlaneRenderer {
public:
    static constexpr size_t kMaxPasses = 3;

    // Programs from the quad's vertex shader and each fragment text ("tex" on unit 0), and
    // the quad's vertex buffer; what existed before is deleted.
    void setupPrograms(const std::vector<const char*>& fragmentTexts);
    GLuint program(size_t pass) const { return pass < programs_.size() ? programs_[pass] : 0; }
    size_t passCount() const { return programs_.size(); }

    // Target of pass j; returns the framebuffer status.
    GLenum setupTarget(size_t pass, const platform::gpu::ContextPtr& context, const RVTargetFormat& format, int width,
                       int height, const float (&clear)[4], bool packBuffer);
    const RVRenderTarget& target(size_t pass) const { return targets_[pass]; }
    bool hasTargets() const { return targets_[0].isValid(); }

    // Every pass into its target.
    void draw() const;

    void destroyTargets();
    // Targets, programs and the vertex buffer.
    void destroy();
    bool hasPrograms() const { return vbo_ != 0; }

private:
    std::vector<GLuint> programs_;
    std::array<RVRenderTarget, kMaxPasses> targets_;
    GLuint vbo_ = 0;
};
