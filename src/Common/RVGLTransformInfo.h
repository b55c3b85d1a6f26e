#pragma once
// The drawing transform a compositor computed for one description: the source size it was
// computed for, the output pixels the source may write (scissor rectangle) and the vertex
// matrix from the full-frame quad to the output's normalised device coordinates.
#include <tidecast/platform/gpu/Matrix4.h>
#include <tidecast/platform/media/Geometry.h>

class RVGLTransformInfo {
public:
    const platform::Size& innerSourceFrameSize() const { return innerSourceFrameSize_; }
    void setInnerSourceFrameSize(const platform::Size& size) { innerSourceFrameSize_ = size; }
    const platform::Rect& innerScissorRect() const { return innerScissorRect_; }
    void setInnerScissorRect(const platform::Rect& rect) { innerScissorRect_ = rect; }
    const platform::gpu::Matrix4& innerMatrix4() const { return innerMatrix4_; }
    void setInnerMatrix4(const platform::gpu::Matrix4& matrix) { innerMatrix4_ = matrix; }

private:
    platform::Size innerSourceFrameSize_;
    platform::Rect innerScissorRect_;
    platform::gpu::Matrix4 innerMatrix4_;
};
