#pragma once
// Converts a BGRA frame into a three-plane 4:2:0 frame ('f420': Y, then Cb, then Cr) on the
// GPU, in three passes read back into the output (through pixel-pack buffers on OpenGL
// ES 3, straight reads on OpenGL ES 2). The output is RVBitAlign(width, 16) pixels wide,
// the picture stretched over that whole width; chroma planes are half of it by
// (int)(h / 2), each sample the mean of its 2 x 2 block. Values follow the BT.601 equations
// of RVColorConversionShaders.h.
//
// process() returns a buffer from a small pool (see RVRGBtoNV12Processor for what that
// promises). Its own context (OpenGL ES 3, else 2; or 2 when asked); background handling and
// the recursive render lock as in RVRGBConverter. Messages go to the process console.
#include <cstdint>
#include <memory>

#include "Common/RVRGBConverter.h"

// (value + alignment - 1) AND -alignment in unsigned 32-bit arithmetic: the value rounded up
// to a multiple of a power-of-two alignment (the same as RVAlign).
uint32_t RVBitAlign(uint32_t value, uint32_t alignment);

class RVRGBtoYUV420PProcessor final : public RVRGBConverter,
                                      public std::enable_shared_from_this<RVRGBtoYUV420PProcessor> {
public:
    // init (with useOpenGL30: YES), or an OpenGL ES 2 context from the start.
    static std::shared_ptr<RVRGBtoYUV420PProcessor> create(bool useOpenGL30 = true);
    ~RVRGBtoYUV420PProcessor() override;

    // Whether it draws with an OpenGL ES 3 context (false when it converts on the CPU).
    bool isES3() const { return isES3_; }

private:
    RVRGBtoYUV420PProcessor() = default;
    void useOpenGL30(bool flag);
    std::vector<const char*> fragmentTexts() const override;
    std::vector<RVTargetFormat> targetFormats() const override;
    platform::OSType outputFormat() const override { return platform::kPixelFormat420YpCbCr8PlanarFullRange; }
    int outputWidth(int width) const override;
    bool usesPackBuffers() const override { return isES3_; }
    void report(Event event, int value, int plane) override;

    bool isES3_ = false;
};
