#pragma once
// The beauty filter's Gaussian pyramid: up to four ever smaller and blurrier copies of the
// input, each made by a horizontal and then a vertical blur pass into textures of its own.
// For an input of W x H (integer division throughout):
//   level 1: W/4 x H/4  (horizontal intermediate W/4 x H)    blur step  2 input pixels
//   level 2: W/6 x H/6  (intermediate W/6 x H/4)             blur step  6
//   level 3: W/8 x H/8  (intermediate W/8 x H/6)             blur step 14
//   level 4: W/8 x H/8  (intermediate W/8 x H/8)             blur step 32
// Only the first pass applies the digital zoom. Passes draw into the framebuffer bound on
// the current context (the processor's one framebuffer), attaching their target as colour
// attachment 0; they neither clear nor blend.
//
// GL work runs with the owner's context current. The stage remembers the context it was set
// up on and deletes its objects there when it is destroyed.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/gpu/Context.h"
#include "platform/gpu/GL.h"

class WispStageGaussianBlur {
public:
    // The eight textures, in the order they are made.
    enum Texture { kLevel1, kLevel1X, kLevel2, kLevel2X, kLevel3, kLevel3X, kLevel4, kLevel4X, kTextureCount };
    struct TextureSize {
        int width = 0;
        int height = 0;
        friend bool operator==(const TextureSize&, const TextureSize&) = default;
    };
    // One pass of the pyramid. `source` is -1 for the input texture.
    struct Pass {
        Texture target;
        int source;
        TextureSize viewport;
        bool horizontal;       // the X program (else Y)
        float stepX, stepY;    // "imagestep"
        bool setsInvZoom;      // "invZoom" is set (X passes only)
        float invZoom;
    };

    // The texture sizes for an input of width x height (negative sizes count as 0).
    static std::array<TextureSize, kTextureCount> textureSizes(int width, int height);
    // The passes `level` asks for: none below 1, two per level, all eight from 4 on.
    static std::vector<Pass> passPlan(int level, int width, int height, float zoom);

    WispStageGaussianBlur() = default;
    ~WispStageGaussianBlur();
    WispStageGaussianBlur(const WispStageGaussianBlur&) = delete;
    WispStageGaussianBlur& operator=(const WispStageGaussianBlur&) = delete;

    // Builds the X and Y programs (replacing older ones).
    void setupGL();
    // (Re)creates the eight textures for an input of W x H.
    void resizewithWidth(int width, int height);
    // Runs the passes of `level` from the input texture `from` (W x H, the input's size).
    void processLevel(int level, GLuint from, int width, int height, float zoom);
    void freeTextures();
    // Deletes the programs and the textures now (with the context current).
    void releaseGL();

    GLuint programGaussianX() const { return programX_; }
    GLuint programGaussianY() const { return programY_; }
    GLuint texture(Texture t) const { return textures_[t]; }
    GLuint level1GaussianTexture() const { return textures_[kLevel1]; }
    GLuint level1XGaussianTexture() const { return textures_[kLevel1X]; }
    GLuint level2GaussianTexture() const { return textures_[kLevel2]; }
    GLuint level2XGaussianTexture() const { return textures_[kLevel2X]; }
    GLuint level3GaussianTexture() const { return textures_[kLevel3]; }
    GLuint level3XGaussianTexture() const { return textures_[kLevel3X]; }
    GLuint level4GaussianTexture() const { return textures_[kLevel4]; }
    GLuint level4XGaussianTexture() const { return textures_[kLevel4X]; }
    void setTexture(Texture t, GLuint name) { textures_[t] = name; }

private:
    platform::gpu::ContextPtr context_;
    GLuint programX_ = 0;
    GLuint programY_ = 0;
    std::array<GLuint, kTextureCount> textures_{};
};
