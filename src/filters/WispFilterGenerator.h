#pragma once
// Assembles the beauty processor's post-process fragment shader from the store's pieces.
//
// Order: (fshGLES3 under OpenGL ES 3), fshBlendModes, the common parameters of the GL
// version, fshRGBHSL when the style or lens asks for it, the lens's function and parameter
// and the style's parameter pieces, head part 1, the lens's first code piece, head part 2,
// then - unless the lens conflicts with them - face smoothing (when beautify is on) and
// local tone mapping (when on, or forced by the style), the lens's and style's code pieces,
// and the tail of the GL version.
//
// Under OpenGL ES 2 the pieces are written with the ES 3 sampling call "texture"; the
// assembled text has every call of it renamed "texture2D". Only the word itself is renamed:
// identifiers that merely contain it (textureSize, myTexture, texture2D) stay as they are.
#include <cstdint>
#include <string>
#include <string_view>

namespace WispFilterGenerator {

// A stored piece as GLSL: a piece that starts with "{" or a space is plain text and comes
// back unchanged; any other is deciphered with the caller's key (WispCrypt), and comes back
// as it was stored when it cannot be deciphered (no key, or not UTF-8 after deciphering).
std::string tShader(std::string_view piece);

std::string generateShaderCode(int64_t styleIndex, int64_t lensIndex, bool beautify, bool localToneMapping,
                               bool isGLES3);

// Renames each whole-word "texture" in `text` to "texture2D".
std::string renameTextureCalls(std::string_view text);

}  // namespace WispFilterGenerator
