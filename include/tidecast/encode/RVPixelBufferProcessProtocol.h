#pragma once
// What every compositor offers (the facade RVPixelBufferProcessor and the four concrete
// compositors): draw N sources into one output of a fixed size, source i through
// description i of the list sorted by z-order.
//
// The result of a processing call is the compositor's own output, reused and overwritten by
// the next call; a caller that keeps a platform buffer longer keeps its reference (and must
// not expect its pixels to stay), and one that keeps an I420 record copies it. The platform
// buffer compositors serve processSourceBuffers and the I420 compositor
// processI420SourceBuffers; the other call gives nothing.
//
// A processing call given a number of sources other than the number of descriptions throws
// platform::Exception RVInvalidArgumentException before drawing anything.
#include <memory>

#include <tidecast/Export.h>
#include <tidecast/encode/RVI420PixelBuffer.h>
#include <tidecast/encode/RVPixelBuffer.h>
#include <tidecast/encode/RVVideoCompositionDescription.h>
#include <tidecast/platform/media/Geometry.h>
#include <tidecast/platform/media/PixelBuffer.h>

class TIDECAST_API RVPixelBufferProcessProtocol {
public:
    virtual ~RVPixelBufferProcessProtocol() = default;

    virtual platform::PixelBufferPtr processSourceBuffers(const RVPixelBufferList& sourceBuffers) = 0;
    virtual RVI420PixelBuffer* processI420SourceBuffers(const RVPixelBufferList& sourceBuffers) = 0;
    virtual RVVideoCompositionDescriptionList videoCompositionDescriptions() const = 0;
    virtual void setVideoCompositionDescriptions(const RVVideoCompositionDescriptionList& descriptions) = 0;
    virtual platform::Size destFrameSize() const = 0;
    virtual void setDestFrameSize(const platform::Size& size) = 0;
};
