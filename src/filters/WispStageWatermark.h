#pragma once
// Draws a watermark image over a finished output texture at a position and size given in
// output pixels, blended as premultiplied alpha (source factor one, destination factor one
// minus source alpha), its colour scaled by a grey level.
//
// The image is padded to a texture size of at least 256 x 128 whose sides are multiples of
// 32 (renderSizeOfSize), and only the image's part of that texture is sampled. It is
// uploaded at the next draw after it changed. Placement follows the orientation (1 to 4)
// and the two mirror flags; the processor draws with orientation 3 and no flags, which puts
// the image's first row at row displayPos.y and its first column at column displayPos.x of
// the output buffer.
//
// The setters may be called from any thread; drawing runs with the owner's context current.
// The stage deletes its GL objects on the context it was set up on when it is destroyed.
#include <array>
#include <cstdint>
#include <mutex>

#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"
#include <tidecast/platform/gpu/Image.h>
#include <tidecast/platform/media/Geometry.h>

class WispStageWatermark {
public:
    using Vertices = std::array<float, 8>;

    // Texture size for an image size (whole-number parts; width at least 256, height at
    // least 128, larger sides rounded up to multiples of 32).
    static platform::Size renderSizeOfSize(const platform::Size& size);
    // The image padded (transparent) to its render size at scale 1; the image itself when no
    // padding is needed; null for null.
    static platform::gpu::ImagePtr generateTextureImage(const platform::gpu::ImagePtr& image);
    // The quad's corners in clip coordinates for a watermark at `position` of `size` on an
    // output of width x height; orientations other than 1 to 4 keep `previous`.
    static Vertices placement(int width, int height, int64_t orientation, bool mirror, bool mirrorResult,
                              const platform::Point& position, const platform::Size& size, const Vertices& previous);

    WispStageWatermark() = default;
    ~WispStageWatermark();
    WispStageWatermark(const WispStageWatermark&) = delete;
    WispStageWatermark& operator=(const WispStageWatermark&) = delete;

    // Switches the stage on and builds its program.
    void setupGL();
    // null stops drawing (the texture is kept); an image is padded and uploaded at the next
    // draw.
    void setWatermarkImage(const platform::gpu::ImagePtr& image);
    void updateSizewithOutputWidth(int width, int height, int64_t orientation, bool mirror, bool mirrorResult);
    // Draws onto `texture` (width x height) through the bound framebuffer, when enabled.
    void processTex(GLuint texture, int width, int height, int64_t orientation, bool mirror, bool mirrorResult);
    // Deletes the program and the texture now (with the context current).
    void releaseGL();

    // On and holding an image.
    bool enabled() const;
    void setEnabled(bool enabled);

    platform::Point displayPos() const;
    void setDisplayPos(const platform::Point& p);
    platform::Size displaySize() const;
    void setDisplaySize(const platform::Size& s);
    float displaryGrey() const;
    void setDisplaryGrey(float grey);
    platform::gpu::ImagePtr texImage() const;
    void setTexImage(const platform::gpu::ImagePtr& image);
    platform::Size originSize() const;
    platform::Size texSize() const;
    bool needUpdateTexture() const;
    Vertices watermarkSquareVertices() const;
    GLuint programWatermark() const { return program_; }
    GLuint watermarkTexture() const { return texture_; }
    // Never assigned: null.
    const float* squareVertices() const { return nullptr; }
    const float* originalTextureVertices() const { return nullptr; }

private:
    platform::gpu::ContextPtr context_;  // used only with the owner's work
    GLuint program_ = 0;
    GLuint texture_ = 0;

    mutable std::mutex mutex_;  // guards what the setters touch
    Vertices vertices_{};
    bool needUpdateTexture_ = true;
    platform::Size originSize_;
    platform::Size texSize_;
    bool enabled_ = false;
    float grey_ = 0.0f;
    platform::gpu::ImagePtr texImage_;
    platform::Point displayPos_;
    platform::Size displaySize_;
};
