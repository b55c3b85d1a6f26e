/*
 * Geometry for the rotate processors: the matrix that turns or mirrors the drawn quad, whether a
 * mode swaps width and height, and the placement that scales and moves a source rectangle into a
 * destination rectangle inside the destination frame. RVRotatePlacementFor returns a clip-space
 * matrix plus the box the scissor keeps. The vertex shader applies the turn after the placement.
 */
#include <cmath>

#include <tidecast/Common/RVRotatePixelBufferProcessorProtocol.h>

namespace {

platform::gpu::Matrix4 zRotation(float radians) {
    auto m = platform::gpu::Matrix4::identity();
    const float c = std::cos(radians);
    const float s = std::sin(radians);
    // The matrix is column-major with the translation at m[12], so this maps (x, y) to (c x - s y,
    // s x + c y).
    m.m[0] = c;
    m.m[1] = s;
    m.m[4] = -s;
    m.m[5] = c;
    return m;
}

bool hasArea(double w, double h) { return std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0; }

}  // namespace

// Example: 1 | 2 and 3 | 2 both give 3, so modes 1 and 3 swap; 0 | 2 = 2, 2 | 2 = 2, 4 | 2 = 6 and
// 5 | 2 = 7, so modes 0, 2, 4 and 5 do not.
bool RVRotateModeSwapsSize(uint64_t rotateMode) { return (rotateMode | 2) == 3; }

platform::gpu::Matrix4 RVRotateMatrix(uint64_t rotateMode) {
    constexpr float kPi = 3.14159265358979323846f;
    auto m = platform::gpu::Matrix4::identity();
    // Modes 1 to 3 turn by a quarter, a half and three quarters. Mode 4 negates y and mode 5
    // negates x. Any other value leaves the quad as it is.
    switch (rotateMode) {
        case 1:
            return zRotation(kPi / 2);
        case 2:
            return zRotation(kPi);
        case 3:
            return zRotation(3 * kPi / 2);
        case 4:
            m.m[5] = -1;
            return m;
        case 5:
            m.m[0] = -1;
            return m;
        default:
            return m;
    }
}

RVRotatePlacement RVRotatePlacementFor(const platform::Size& sourceFrameSize, const platform::Rect& sourceRect,
                                       const platform::Rect& destRect, const platform::Size& destFrameSize,
                                       int32_t aspectMode, uint64_t rotateMode) {
    // Working coordinates: the turned frame in the swap modes.
    const bool swap = RVRotateModeSwapsSize(rotateMode);
    auto pick = [swap](double a, double b) { return swap ? b : a; };
    const double Fw = pick(destFrameSize.width, destFrameSize.height);
    const double Fh = pick(destFrameSize.height, destFrameSize.width);
    const double Sw = pick(sourceFrameSize.width, sourceFrameSize.height);
    const double Sh = pick(sourceFrameSize.height, sourceFrameSize.width);
    const double sx = pick(sourceRect.x, sourceRect.y), sy = pick(sourceRect.y, sourceRect.x);
    const double sw = pick(sourceRect.width, sourceRect.height), sh = pick(sourceRect.height, sourceRect.width);
    const double dx = pick(destRect.x, destRect.y), dy = pick(destRect.y, destRect.x);
    const double dw = pick(destRect.width, destRect.height), dh = pick(destRect.height, destRect.width);

    RVRotatePlacement placement;
    placement.matrix = platform::gpu::Matrix4::identity();
    // Everything below divides by these: a rectangle or frame without area is refused.
    if (!hasArea(sw, sh) || !hasArea(Sw, Sh) || !hasArea(Fw, Fh)) return placement;

    // kx and ky are the source frame's size over the destination frame's size; ax and ay are the
    // destination rectangle's size over the source rectangle's size.
    const double kx = Sw / Fw;
    const double ky = Sh / Fh;
    const double ax = dw / sw;
    const double ay = dh / sh;
    double Mx = 1, My = 1, bw = dw, bh = dh;
    // Mode 2 scales by the larger ratio, so the source rectangle covers the whole box and the
    // scissor crops the overflow. Mode 1 scales by the smaller ratio, so the rectangle fits, and
    // it shrinks the box on the other axis. Any other mode leaves the scale at 1 and only moves
    // the quad.
    if (aspectMode == 2) {
        const double s = std::max(ax, ay);
        Mx = kx * s;
        My = ky * s;
    } else if (aspectMode == 1) {
        double s = 0;
        // Example: a 1280 x 720 source rectangle into a 720 x 720 destination gives ax 0.5625 and
        // ay 1. So s = 0.5625 and bh = 720 * 720 / 1280 = 405, and below by = dy + 157.5 centres
        // the box.
        if (ax > ay) {
            s = ay;
            bw = sw * dh / sh;
        } else {
            s = ax;
            bh = sh * dw / sw;
        }
        Mx = kx * s;
        My = ky * s;
    }
    const double bx = dx + (dw - bw) / 2;
    const double by = dy + (dh - bh) / 2;
    // Translation column (Mx Tx, My Ty): the source rectangle's origin lands on the box's
    // origin. Written without dividing by the scales, which are 0 for an empty destination.
    const double mTx = 2 * ((bx - Fw / 2) / Fw - Mx * (sx - Sw / 2) / Sw);
    const double mTy = 2 * ((by - Fh / 2) / Fh - My * (sy - Sh / 2) / Sh);
    placement.matrix.m[0] = static_cast<float>(Mx);
    placement.matrix.m[5] = static_cast<float>(My);
    placement.matrix.m[12] = static_cast<float>(mTx);
    placement.matrix.m[13] = static_cast<float>(mTy);
    placement.box = {bx, by, bw, bh};
    placement.valid = true;
    return placement;
}
