#pragma once
// Shader texts of the colour converters and the mirror-and-watermark processor, and the
// BGRA input view they all start from.
//
// RGB to YCbCr uses Y = 0.257 R + 0.504 G + 0.098 B + 0.0625, Cb = -0.148 R - 0.291 G +
// 0.439 B + 0.5, Cr = 0.439 R - 0.368 G - 0.071 B + 0.5 (the BT.601 coefficients; the
// outputs are labelled full range). The planar to RGB shader is the BT.601 inverse with Y
// taken unchanged: R = Y + 1.13983 V', G = Y - 0.39465 U' - 0.58060 V', B = Y + 2.03211 U',
// with U' = U - 0.5 and V' = V - 0.5.
#include "platform/gpu/TextureCache.h"

// Attributes "position" and "texcoord", varying "v_texcoord"; the plain one places the
// quad as it is, the mirrored one flips it about the vertical centre line.
extern const char* const kRVQuadVertexShader;
extern const char* const kRVMirroredQuadVertexShader;
// Samples "tex" at v_texcoord unchanged.
extern const char* const kRVQuadCopyFragmentShader;
// BGRA input on "tex" to: luma in every channel; Cb and Cr in red and green; Cb alone; Cr
// alone.
extern const char* const kRVLumaFragmentText;
extern const char* const kRVInterleavedChromaFragmentText;
extern const char* const kRVCbFragmentText;
extern const char* const kRVCrFragmentText;
// Planes on "tex_y", "tex_u", "tex_v" to opaque RGB.
extern const char* const kRVPlanarToRGBFragmentText;

// Makes `*view` a texture of a 'BGRA' buffer (red in .r) on the active texture unit, linear,
// clamp-to-edge; a texture-cache status (kTextureCacheErrorUnsupportedFormat for any other
// pixel format, which could not be sampled as BGRA).
int RVMakeBGRAView(platform::gpu::TextureCache* cache, const platform::PixelBufferPtr& buffer,
                   platform::gpu::TexturePtr* view);
