/*
 * Draws each source into its scissor box on the CPU, sampling it bilinearly at the points a GPU
 * would. processSourceBuffers holds the lock, makes the BGRA output when none exists and hands
 * each source to drawSource in list order. drawSource turns the transform into a per-axis origin
 * and step (samplingFor) and finds the rows and columns whose centres land inside the source
 * (coveredRange). It clears the rest of the box to opaque black and fills the covered rectangle
 * row by row through sampler_. Every call writes into and returns the same output_ until
 * rebuildForNewSize drops it.
 */
#include "Common/RVSoftwareCompositor.h"

#include <algorithm>
#include <cstring>

#include "platform/runtime/Log.h"

namespace {

// The pixel rows or columns [first, end) of the box whose centres the source's quad covers:
// source coordinate origin + (i + 0.5) x step inside [0, size).
void coveredRange(double origin, double step, double size, int boxFirst, int boxEnd, int* first, int* end) {
    *first = boxEnd;
    *end = boxFirst;
    // The range starts empty (first = boxEnd, end = boxFirst), so a source that covers no centre
    // gives first >= end. Example: origin -2, step 1, size 4 over box [0, 8): centres sample -1.5,
    // -0.5, 0.5 ... 5.5, and only i = 2..5 fall in [0, 4), giving [2, 6).
    for (int i = boxFirst; i < boxEnd; ++i) {
        const double x = origin + (i + 0.5) * step;
        if (x >= 0 && x < size) {
            *first = std::min(*first, i);
            *end = i + 1;
        }
    }
}

}  // namespace

std::shared_ptr<RVSoftwareCompositor> RVSoftwareCompositor::create(
    const platform::Size& destFrameSize, const RVVideoCompositionDescriptionList& descriptions) {
    // The constructor is private, so the object is made with new inside this class rather than by
    // std::make_shared.
    return std::shared_ptr<RVSoftwareCompositor>(new RVSoftwareCompositor(destFrameSize, descriptions));
}

RVSampling RVSoftwareCompositor::samplingFor(const RVGLTransformInfo& info, const platform::Size& sourceSize,
                                             const platform::Size& destSize) {
    // The quad's x in -1..1 spans the source's width; the matrix takes it to clip x
    // (m0 x + m12), which the viewport spreads over the output's width.
    const auto& m = info.innerMatrix4();
    // Only the scale and translation entries are read, so a source column depends only on the
    // output column and a source row only on the output row.
    const double ax = m.at(0, 0);
    const double bx = m.at(3, 0);
    const double ay = m.at(1, 1);
    const double by = m.at(3, 1);
    RVSampling s;
    // Pixel i's centre is clip c = (i + 0.5) x 2 / W - 1; solving c = ax q + bx for q and mapping
    // q from -1..1 onto 0..width gives this step and origin. Example: ax 1, bx 0, a 100-wide
    // source into 200 columns gives step 0.5 and origin 0, so column 0 samples x 0.25.
    s.stepX = sourceSize.width / (destSize.width * ax);
    s.originX = sourceSize.width / 2 * ((-1 - bx) / ax + 1);
    s.stepY = sourceSize.height / (destSize.height * ay);
    s.originY = sourceSize.height / 2 * ((-1 - by) / ay + 1);
    return s;
}

platform::PixelBufferPtr RVSoftwareCompositor::processSourceBuffers(const RVPixelBufferList& sourceBuffers) {
    std::lock_guard<std::mutex> lock(lock_);
    RVCheckCompositionCount(sourceBuffers.size(), videoCompositionDescriptions_.size());
    // Made lazily, so after rebuildForNewSize resets output_ the next call makes one of the new
    // size; on failure nothing is drawn and null is returned.
    if (!output_) {
        int status = 0;
        output_ = platform::PixelBuffer::create(platform::kPixelFormat32BGRA, outputWidth(), outputHeight(), {}, &status);
        if (!output_) {
            RVLogError(kRVLogTagProcessing, "error:software compositor, Unable to create cvpixelbuffer %d", status);
            return nullptr;
        }
    }
    for (size_t i = 0; i < sourceBuffers.size(); ++i) {
        const auto& source = sourceBuffers[i] ? sourceBuffers[i]->pixelBuffer() : nullptr;
        // A skipped source leaves its box holding whatever the output held before.
        if (!source) {
            RVLogError(kRVLogTagProcessing, "error:software compositor, source %d holds no pixel buffer",
                       static_cast<int>(i));
            continue;
        }
        drawSource(source, transformFor(i, {static_cast<double>(source->width()), static_cast<double>(source->height())}));
    }
    return output_;
}

void RVSoftwareCompositor::drawSource(const platform::PixelBufferPtr& source, const RVGLTransformInfo& info) {
    const int W = output_->width();
    const int H = output_->height();
    const RVScissorBox box = RVScissorBoxOf(info.innerScissorRect());
    const int bx0 = std::clamp(box.x, 0, W);
    const int by0 = std::clamp(box.y, 0, H);
    // Clamping the far edge to at least the near edge keeps the width and height non-negative even
    // for a box that lies fully off the output.
    const int bx1 = std::clamp(box.x + box.width, bx0, W);
    const int by1 = std::clamp(box.y + box.height, by0, H);
    // An empty box returns before the output is locked or anything is cleared.
    if (bx0 == bx1 || by0 == by1) return;

    platform::PixelBuffer::ScopedLock outputLock(*output_, 0);
    const size_t outStride = output_->bytesPerRow();
    uint8_t* out = output_->baseAddress();
    // Whatever of the box the source does not cover is cleared (only that: a crop or a scale
    // that covers the whole box writes each pixel once).
    static constexpr uint8_t kOpaqueBlack[4] = {0, 0, 0, 255};
    auto clear = [&](int left, int top, int right, int bottom) {
        for (int y = top; y < bottom; ++y) {
            uint8_t* row = out + outStride * static_cast<size_t>(y) + static_cast<size_t>(left) * 4;
            for (int x = left; x < right; ++x, row += 4) std::memcpy(row, kOpaqueBlack, 4);
        }
    };
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    RVSampling s;
    const bool drawable =
        source->pixelFormatType() == platform::kPixelFormat32BGRA && source->width() > 0 && source->height() > 0;
    if (drawable) {
        const platform::Size sourceSize{static_cast<double>(source->width()), static_cast<double>(source->height())};
        s = samplingFor(info, sourceSize, {static_cast<double>(W), static_cast<double>(H)});
        coveredRange(s.originX, s.stepX, sourceSize.width, bx0, bx1, &x0, &x1);
        coveredRange(s.originY, s.stepY, sourceSize.height, by0, by1, &y0, &y1);
    }
    // A source that is not BGRA, is empty, or has no pixel centre inside it blackens its whole
    // box.
    if (!drawable || x0 >= x1 || y0 >= y1) {
        clear(bx0, by0, bx1, by1);
        return;
    }
    // Four strips: rows above y0, rows from y1, then the left and right parts of rows y0..y1, so
    // each box pixel outside the covered rectangle is cleared once.
    clear(bx0, by0, bx1, y0);
    clear(bx0, y1, bx1, by1);
    clear(bx0, y0, x0, y1);
    clear(x1, y0, bx1, y1);

    // The source is locked only once there is something to sample.
    platform::PixelBuffer::ScopedLock sourceLock(*source, platform::PixelBuffer::kLockReadOnly);
    sampler_.prepare(s, source->width(), source->height(), x0, x1, y0, y1);
    for (int y = y0; y < y1; ++y) {
        sampler_.sampleRow(source->baseAddress(), source->bytesPerRow(), y,
                           out + outStride * static_cast<size_t>(y) + static_cast<size_t>(x0) * 4);
    }
}
