/*
 * Holds the GLSL ES texts that the colour converters compile, and the helper that wraps a BGRA
 * buffer as a texture. The vertex shaders pass a quad through as it is, or mirrored in x. Each
 * RGB-to-YCbCr fragment shader samples the BGRA view on "tex" and writes one output value, using a
 * shared prelude spliced in by string-literal concatenation. A separate shader turns three planes
 * back into opaque RGB.
 */
#include "Common/RVColorConversionShaders.h"

const char* const kRVQuadVertexShader =
    "attribute vec2 position;\n"
    "attribute vec2 texcoord;\n"
    "varying vec2 v_texcoord;\n"
    "void main() {\n"
    "    gl_Position = vec4(position, 0.0, 1.0);\n"
    "    v_texcoord = texcoord;\n"
    "}\n";

// Only x is negated and the texture coordinates stay the same, so the picture is flipped left to
// right.
const char* const kRVMirroredQuadVertexShader =
    "attribute vec2 position;\n"
    "attribute vec2 texcoord;\n"
    "varying vec2 v_texcoord;\n"
    "void main() {\n"
    "    gl_Position = vec4(-position.x, position.y, 0.0, 1.0);\n"
    "    v_texcoord = texcoord;\n"
    "}\n";

const char* const kRVQuadCopyFragmentShader =
    "precision mediump float;\n"
    "varying vec2 v_texcoord;\n"
    "uniform sampler2D tex;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(tex, v_texcoord);\n"
    "}\n";

// The macro exists only to splice the shared helpers in front of each main(), and it is undefined
// after the four uses.
#define RV_CONVERSION_PRELUDE            \
    "precision mediump float;\n"         \
    "varying vec2 v_texcoord;\n"         \
    "uniform sampler2D tex;\n"           \
    "float lumaOf(vec3 c) {\n"           \
    "    return dot(c, vec3(0.257, 0.504, 0.098)) + 0.0625;\n" \
    "}\n"                                \
    "float cbOf(vec3 c) {\n"             \
    "    return dot(c, vec3(-0.148, -0.291, 0.439)) + 0.5;\n" \
    "}\n"                                \
    "float crOf(vec3 c) {\n"             \
    "    return dot(c, vec3(0.439, -0.368, -0.071)) + 0.5;\n" \
    "}\n"

// vec4 of one value repeats it in all four channels, alpha included.
const char* const kRVLumaFragmentText = RV_CONVERSION_PRELUDE
    "void main() {\n"
    "    gl_FragColor = vec4(lumaOf(texture2D(tex, v_texcoord).rgb));\n"
    "}\n";

// Alpha is set to 1 and blue stays 0; only red and green carry chroma.
const char* const kRVInterleavedChromaFragmentText = RV_CONVERSION_PRELUDE
    "void main() {\n"
    "    vec3 c = texture2D(tex, v_texcoord).rgb;\n"
    "    gl_FragColor = vec4(cbOf(c), crOf(c), 0.0, 1.0);\n"
    "}\n";

const char* const kRVCbFragmentText = RV_CONVERSION_PRELUDE
    "void main() {\n"
    "    gl_FragColor = vec4(cbOf(texture2D(tex, v_texcoord).rgb));\n"
    "}\n";

const char* const kRVCrFragmentText = RV_CONVERSION_PRELUDE
    "void main() {\n"
    "    gl_FragColor = vec4(crOf(texture2D(tex, v_texcoord).rgb));\n"
    "}\n";

#undef RV_CONVERSION_PRELUDE

const char* const kRVPlanarToRGBFragmentText =
    "precision mediump float;\n"
    "varying vec2 v_texcoord;\n"
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_v;\n"
    "void main() {\n"
    "    float y = texture2D(tex_y, v_texcoord).r;\n"
    "    float u = texture2D(tex_u, v_texcoord).r - 0.5;\n"
    "    float v = texture2D(tex_v, v_texcoord).r - 0.5;\n"
    "    // Columns of the BT.601 inverse: Y, U' and V' contributions to R, G, B.\n"
    "    mat3 toRGB = mat3(1.0, 1.0, 1.0,  0.0, -0.39465, 2.03211,  1.13983, -0.58060, 0.0);\n"
    "    gl_FragColor = vec4(toRGB * vec3(y, u, v), 1.0);\n"
    "}\n";

int RVMakeBGRAView(platform::gpu::TextureCache* cache, const platform::PixelBufferPtr& buffer,
                   platform::gpu::TexturePtr* view) {
    // The view is cleared first, so every failure path returns with it empty.
    view->reset();
    if (!cache || !buffer) return platform::gpu::kTextureCacheErrorInvalidArgument;
    // The format is checked before the cache is asked, so a non-BGRA buffer gets its own status
    // rather than a cache failure.
    if (buffer->pixelFormatType() != platform::kPixelFormat32BGRA) return platform::gpu::kTextureCacheErrorUnsupportedFormat;
    // The cache binds the new texture with linear filtering and clamp-to-edge.
    return cache->createTextureFromImage(buffer, GL_TEXTURE_2D, GL_RGBA, buffer->width(), buffer->height(), GL_BGRA_EXT,
                                         GL_UNSIGNED_BYTE, 0, view);
}
