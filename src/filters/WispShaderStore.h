#pragma once
// The beauty filter's resources: the shader store (named GLSL pieces, one file each) and the
// image folder "Textures", both inside one resource directory that ships with the library.
//
// The resource directory is, in this order: the one set with setResourceDirectory(); the
// installed one beside the library (its
// data folder, share/tidecast, found from where the library was loaded); the source tree's
// `resources` folder (builds and tests run from the tree).
//
// Piece `name` is the file shaders/<name>.glsl, read once and kept. The shipped pieces are
// plain GLSL that starts with a space, which marks a piece as plain text; a piece stored
// enciphered (Base64 of AES-128, see WispCrypt) is deciphered when it is assembled, with the
// caller's key. A missing (or empty) piece is empty text, reported as an error through the
// library's log once (until the directory is set again); the program builders then build
// nothing and say nothing more, the engine draws nothing and its callers pass their pictures
// through.
//
// Resource names are relative paths inside the directory: a name that is empty, absolute,
// has a ".." component or a NUL byte, or whose file (links followed) lies outside the
// directory, is refused.
#include <optional>
#include <string>
#include <string_view>

namespace WispShaderStore {

// The pieces the engine uses, by name.
inline constexpr const char* vshPassThrough = "vshPassThrough";
inline constexpr const char* vshPassThrough_GLES1 = "vshPassThrough_GLES1";
inline constexpr const char* fshPassThrough_GLES1 = "fshPassThrough_GLES1";
inline constexpr const char* rgbToY = "rgbToY";
inline constexpr const char* rgbToUV = "rgbToUV";
inline constexpr const char* fshBlurX_GLES1 = "fshBlurX_GLES1";
inline constexpr const char* fshBlurY_GLES1 = "fshBlurY_GLES1";
inline constexpr const char* fshWatermark_GLES1 = "fshWatermark_GLES1";
inline constexpr const char* fshGLES3 = "fshGLES3";
inline constexpr const char* fshBlendModes = "fshBlendModes";
inline constexpr const char* fshFilterCommonParameters = "fshFilterCommonParameters";
inline constexpr const char* fshFilterCommonParameters_GLES1 = "fshFilterCommonParameters_GLES1";
inline constexpr const char* fshRGBHSL = "fshRGBHSL";
inline constexpr const char* fshFilterCommonHead_part1 = "fshFilterCommonHead_part1";
inline constexpr const char* fshFilterCommonHead_part2 = "fshFilterCommonHead_part2";
inline constexpr const char* fshFaceSmooth = "fshFaceSmooth";
inline constexpr const char* fshFaceSmooth_GLES1 = "fshFaceSmooth_GLES1";
inline constexpr const char* fshLocalToneMapping = "fshLocalToneMapping";
inline constexpr const char* fshTail = "fshTail";
inline constexpr const char* fshTail_GLES1 = "fshTail_GLES1";

inline constexpr const char* kAllPieces[] = {
    vshPassThrough, vshPassThrough_GLES1, fshPassThrough_GLES1, rgbToY, rgbToUV, fshBlurX_GLES1, fshBlurY_GLES1,
    fshWatermark_GLES1, fshGLES3, fshBlendModes, fshFilterCommonParameters, fshFilterCommonParameters_GLES1,
    fshRGBHSL, fshFilterCommonHead_part1, fshFilterCommonHead_part2, fshFaceSmooth, fshFaceSmooth_GLES1,
    fshLocalToneMapping, fshTail, fshTail_GLES1};

// The stored text of a piece ("" when there is none).
std::string piece(std::string_view name);

// The resource directory in use ("" when none of the candidates exists).
std::string resourceDirectory();
// Sets the resource directory (an empty text goes back to the automatic choice) and forgets
// the pieces read so far.
void setResourceDirectory(std::string directory);

// Reports a fault of the pieces (a program that does not compile or link) as an error of
// the library's log, once per `key` until the directory is set again: the engine tries to
// build the program again with every picture, and one line says what is wrong.
void reportFaultOnce(std::string_view key, std::string_view line);

// The path of `name` inside the resource directory, or nullopt when it is refused (see
// above) or does not exist.
std::optional<std::string> resourcePath(std::string_view name);
// True when `name` is a relative name that stays inside a directory (the lexical test).
bool isContainedResourceName(std::string_view name);

}  // namespace WispShaderStore
