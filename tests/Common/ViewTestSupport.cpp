/*
 * Builds the quadrant frame; width / 2 and height / 2 round down, so with odd sizes the middle
 * column goes right and the middle row goes to the bottom.
 */
#include "ViewTestSupport.h"

#include "CompositorTestSupport.h"

namespace viewtest {

platform::PixelBufferPtr quadrantFrame(int width, int height) {
    return compositortest::makeBuffer(platform::kPixelFormat32BGRA, width, height, [=](int x, int y, int c) {
        const BGRA& colour = y < height / 2 ? (x < width / 2 ? kRed : kGreen) : (x < width / 2 ? kBlue : kWhite);
        return static_cast<uint8_t>(colour[static_cast<size_t>(c)]);
    });
}

}  // namespace viewtest
