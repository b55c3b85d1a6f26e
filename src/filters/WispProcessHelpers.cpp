/*
 * Builds GL programs and textures for the beauty filter on the current context. Each program
 * builder goes through buildProgram, which takes two compile callbacks: one reads a resource file,
 * one passes a stored piece through tShader, and one uses the text assembled by
 * WispFilterGenerator. buildProgram then attaches both shaders, binds attribute locations and
 * links. On any failure every object it created is deleted and 0 comes back. Compiler and linker
 * messages go through WispShaderStore::reportFaultOnce, so a program that fails with every picture
 * is logged once per directory setting.
 */
#include "filters/WispProcessHelpers.h"

#include <EGL/egl.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "filters/WispFilterGenerator.h"
#include "filters/WispShaderStore.h"
#include "platform/foundation/Files.h"
#include "platform/gpu/ImagePixelBuffer.h"
#include "platform/gpu/TextureLoader.h"
#include "platform/runtime/ConsoleLog.h"

using platform::consoleLog;

namespace {

// Edge length of the 3D colour look-up: load3DLUT needs at least 65 * 65 * 65 = 274,625 pixels and
// uploads exactly that many.
constexpr int kLutSide = 65;

// A compile step's outcome. A step without text (a missing piece, already reported by the
// store, or an unreadable file or empty assembly, reported where it happens) compiles
// nothing; a text the compiler refuses carries the compiler's message.
struct Compiled {
    // True only when a shader object was created and its text compiled.
    bool ok = false;
    // Tells a refused text (to be reported) from no text at all (already reported or nothing to
    // report); buildProgram reports only when this is set.
    bool hadText = false;
    // The compiler's log on one line, or a fixed text when no shader object could be made.
    std::string info;
};

// The compiler's or linker's message on one line (its own lines joined), bounded.
std::string oneLine(std::string text) {
    constexpr size_t kLimit = 2000;
    // The buffer was sized by GL_INFO_LOG_LENGTH, which counts the terminating zero; cutting at
    // the first zero drops it, so a length of 12 for an 11-character log leaves 11 characters.
    text.resize(std::strlen(text.c_str()));
    for (char& c : text) {
        // Line breaks and tabs become spaces so the message fits on the fault's single line; the
        // spaces a final newline leaves are then trimmed.
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() > kLimit) text.resize(kLimit);
    return text;
}

// The info log of a shader or a program (with its GL getters), on one line.
template <class GetLength, class GetLog>
std::string infoLog(GLuint object, GetLength getLength, GetLog getLog) {
    GLint length = 0;
    getLength(object, GL_INFO_LOG_LENGTH, &length);
    // A length of 0 or 1 means nothing beyond the terminator, so the log is not fetched.
    if (length <= 1) return "";
    std::string text(static_cast<size_t>(length), '\0');
    getLog(object, length, nullptr, text.data());
    return oneLine(std::move(text));
}

// The two GL pairs have the same call shapes, (object, pname, int*) and (object, maxLength,
// length*, buffer), so one template serves shaders and programs.
std::string shaderInfo(GLuint shader) { return infoLog(shader, glGetShaderiv, glGetShaderInfoLog); }
std::string programInfo(GLuint program) { return infoLog(program, glGetProgramiv, glGetProgramInfoLog); }

// Compiles one text; the text goes in as a C string, so it ends at its first zero byte.
Compiled compileText(GLuint* shader, GLenum type, const std::string& text) {
    if (shader) *shader = 0;
    // An empty text, or one starting with a zero byte, creates no object and returns hadText
    // false, because its cause is reported elsewhere.
    if (text.c_str()[0] == '\0') return {};
    const GLuint s = glCreateShader(type);
    // The handle is published as soon as it exists and reset to 0 again if compiling fails, so the
    // caller never keeps a deleted name.
    if (shader) *shader = s;
    // glCreateShader gives 0 when GL refuses; this counts as a text that failed, so the builder
    // reports it.
    if (s == 0) return {false, true, "no shader object"};
    const char* source = text.c_str();
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint status = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &status);
    if (status == 0) {
        // The log is read before deleting the shader, because deleting it discards the log.
        Compiled failed{false, true, shaderInfo(s)};
        glDeleteShader(s);
        if (shader) *shader = 0;
        return failed;
    }
    return {true, true, ""};
}

// A build failure: the line `shown` and the compiler's message, once for each distinct
// message and compiler text until the store's directory is set again (a program that cannot
// be built is tried with every picture).
void reportBuildFailure(const std::string& message, const std::string& info, const std::string& shown) {
    // The key joins the message and the log, so the same step failing with a different log is
    // reported again; the shown line drops ": " when the log is empty.
    WispShaderStore::reportFaultOnce(message + "\n" + info, info.empty() ? shown : shown + ": " + info);
}

Compiled compileFile(GLuint* shader, GLenum type, const std::string& file) {
    if (shader) *shader = 0;
    const auto text = platform::files::readFile(file);
    if (!text) {
        // The key holds the path, so each unreadable file is reported once, while the logged line
        // is the same for all of them.
        WispShaderStore::reportFaultOnce("Failed to load shader\n" + file, "Failed to load shader");
        return {};
    }
    return compileText(shader, type, *text);
}

Compiled compileAssembly(GLuint* shader, GLenum type, int64_t filterIndex, int64_t lensIndex, bool beautify,
                         bool localToneMapping, bool isGLES3) {
    if (shader) *shader = 0;
    const std::string text =
        WispFilterGenerator::generateShaderCode(filterIndex, lensIndex, beautify, localToneMapping, isGLES3);
    // compileText would return silently for an empty text, so the empty assembly is reported here.
    if (text.empty()) {
        WispShaderStore::reportFaultOnce("Failed to load vertex shader", "Failed to load vertex shader");
        return {};
    }
    return compileText(shader, type, text);
}

// Which attribute names get fixed locations before linking: kStandard binds position and texCoord,
// kTwoCoordinates adds texCoord1, and kNone leaves every location to the linker.
enum class Bindings { kStandard, kTwoCoordinates, kNone };

template <class CompileVertex, class CompileFragment>
GLuint buildProgram(const CompileVertex& compileVertex, const CompileFragment& compileFragment, Bindings bindings) {
    // With no current EGL context, 0 comes back before any GL object is made and nothing is
    // reported.
    if (eglGetCurrentContext() == EGL_NO_CONTEXT) return 0;
    GLuint program = glCreateProgram();
    GLuint vs = 0;
    GLuint fs = 0;
    // The vertex shader is compiled first, and the fragment step runs only if it succeeds, so a
    // broken vertex text hides any fragment errors.
    if (const Compiled v = compileVertex(&vs); !v.ok) {
        if (v.hadText) {
            reportBuildFailure("Failed to compile vertex shader", v.info, "Failed to compile vertex shader");
        }
        glDeleteProgram(program);
        return 0;
    }
    if (const Compiled f = compileFragment(&fs); !f.ok) {
        if (f.hadText) {
            reportBuildFailure("Failed to compile fragment shader", f.info, "Failed to compile fragment shader");
        }
        // Only the vertex shader needs deleting here: a failed compileText has already deleted its
        // own shader.
        glDeleteShader(vs);
        glDeleteProgram(program);
        return 0;
    }
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Locations take effect only when bound before linking; they are the kWisp constants that
    // renderWithSquareVertices feeds.
    if (bindings != Bindings::kNone) {
        glBindAttribLocation(program, kWispPositionAttribute, "position");
        glBindAttribLocation(program, kWispTexCoordAttribute, "texCoord");
    }
    if (bindings == Bindings::kTwoCoordinates) glBindAttribLocation(program, kWispTexCoord1Attribute, "texCoord1");
    if (!WispProcessHelpers::linkProgram(program)) {
        // The key holds only the message and the log, so a repeated link failure with the same log
        // is logged once, even though the program number in the shown line differs with each try.
        reportBuildFailure("Failed to link program", programInfo(program),
                           fmt::sprintf("Failed to link program: %d", program));
        glDeleteShader(vs);
        glDeleteShader(fs);
        glDeleteProgram(program);
        return 0;
    }
    // After a successful link the shaders are no longer needed; a deleted shader that is still
    // attached lives on, so it is detached first.
    glDetachShader(program, vs);
    glDetachShader(program, fs);
    glDeleteShader(vs);
    glDeleteShader(fs);
    return program;
}

// Both pieces go through tShader just before compiling, so plain and ciphered pieces are built
// alike.
GLuint buildFromPieces(std::string_view vsh, std::string_view fsh, Bindings bindings) {
    return buildProgram(
        [&](GLuint* s) { return compileText(s, GL_VERTEX_SHADER, WispFilterGenerator::tShader(vsh)); },
        [&](GLuint* s) { return compileText(s, GL_FRAGMENT_SHADER, WispFilterGenerator::tShader(fsh)); }, bindings);
}

// GL sizes are signed 32-bit: -5 becomes 0, and 3,000,000,000 becomes 2,147,483,647.
GLsizei clampSize(int64_t v) { return static_cast<GLsizei>(std::clamp<int64_t>(v, 0, INT_MAX)); }

// With no array buffer bound, the pointers are read as client memory addresses rather than as
// offsets into a leftover buffer. The caller draws after this.
void drawStrip(const float* squareVertices, const float* textureVertices) {
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glVertexAttribPointer(kWispPositionAttribute, 2, GL_FLOAT, GL_FALSE, 0, squareVertices);
    glEnableVertexAttribArray(kWispPositionAttribute);
    glVertexAttribPointer(kWispTexCoordAttribute, 2, GL_FLOAT, GL_FALSE, 0, textureVertices);
    glEnableVertexAttribArray(kWispTexCoordAttribute);
}

}  // namespace

std::unique_ptr<platform::gpu::BitmapContext> CreateRGBABitmapContext(const platform::gpu::Image& image) {
    return platform::gpu::BitmapContext::create(image.pixelWidth(), image.pixelHeight(),
                                                platform::gpu::PixelOrder::kRGBA, 1.0);
}

std::vector<uint8_t> RequestImagePixelData(const platform::gpu::Image& image) {
    // The bitmap as it is, at its own pixel size: drawing it into a context of that size
    // would give the same bytes.
    return image.copyPixels(platform::gpu::PixelOrder::kRGBA);
}

// The strip draws triangles from vertices 0-1-2 and 1-2-3, so the arrays must list the corners in
// that order. position and texCoord stay enabled afterwards.
void WispProcessHelpers::renderWithSquareVertices(const float* squareVertices, const float* textureVertices) {
    drawStrip(squareVertices, textureVertices);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void WispProcessHelpers::renderWithSquareVertices(const float* squareVertices, const float* textureVertices,
                                                  const float* texture1Vertices) {
    drawStrip(squareVertices, textureVertices);
    glVertexAttribPointer(kWispTexCoord1Attribute, 2, GL_FLOAT, GL_FALSE, 0, texture1Vertices);
    glEnableVertexAttribArray(kWispTexCoord1Attribute);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // texCoord1 is disabled again so that later two-attribute draws do not read a stale pointer.
    glDisableVertexAttribArray(kWispTexCoord1Attribute);
}

// Acts on whichever texture is bound to GL_TEXTURE_2D on the active unit.
void WispProcessHelpers::set2DTextureParametersLinear() {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void WispProcessHelpers::set2DTextureParametersNearest() { set2DTextureParametersLinear(); }

void WispProcessHelpers::set3DTextureParameters() {
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The look-up has a third axis, so R is clamped too; otherwise filtering at a face of the cube
    // could take colours from the opposite face.
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

bool WispProcessHelpers::compileShader(GLuint* shader, GLenum type, const std::string& file) {
    // Only the flag survives: a refused text is not reported on this path, because only
    // buildProgram reports compiler messages (the same holds for the two variants below).
    return compileFile(shader, type, file).ok;
}

bool WispProcessHelpers::compileEncryptedShader(GLuint* shader, GLenum type, std::string_view encryptedShader) {
    return compileText(shader, type, WispFilterGenerator::tShader(encryptedShader)).ok;
}

bool WispProcessHelpers::compileFilterShader(GLuint* shader, GLenum type, int64_t filterIndex, int64_t lensIndex,
                                             bool beautify, bool localToneMapping, bool isGLES3) {
    return compileAssembly(shader, type, filterIndex, lensIndex, beautify, localToneMapping, isGLES3).ok;
}

bool WispProcessHelpers::linkProgram(GLuint program) {
    // The link status alone is returned; buildProgram reads the log on failure.
    glLinkProgram(program);
    GLint status = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    return status != 0;
}

void WispProcessHelpers::deleteProgram(GLuint* program) {
    if (!program) return;
    // glIsProgram passes over names that were already deleted or never made, and the handle is
    // zeroed either way, so a second call does nothing.
    if (*program != 0 && glIsProgram(*program)) glDeleteProgram(*program);
    *program = 0;
}

GLuint WispProcessHelpers::loadShadersWithPathForvsh(std::string_view vsh, std::string_view fsh) {
    // A name that resourcePath refuses turns into an empty file name for compileFile, which then
    // reports a load failure.
    const auto vshPath = WispShaderStore::resourcePath(std::string(vsh) + ".vsh");
    const auto fshPath = WispShaderStore::resourcePath(std::string(fsh) + ".fsh");
    return buildProgram([&](GLuint* s) { return compileFile(s, GL_VERTEX_SHADER, vshPath.value_or("")); },
                        [&](GLuint* s) { return compileFile(s, GL_FRAGMENT_SHADER, fshPath.value_or("")); },
                        Bindings::kStandard);
}

GLuint WispProcessHelpers::loadShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh) {
    return buildFromPieces(vsh, fsh, Bindings::kStandard);
}

void WispProcessHelpers::loadShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh,
                                                            GLuint* program) {
    // The old program is deleted even when the new build fails, which leaves 0.
    deleteProgram(program);
    if (program) *program = loadShadersWithPathForEncryptedVsh(vsh, fsh);
}

GLuint WispProcessHelpers::load2TexCoordShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh) {
    return buildFromPieces(vsh, fsh, Bindings::kTwoCoordinates);
}

GLuint WispProcessHelpers::loadParticleShadersWithPathForEncryptedVsh(std::string_view vsh, std::string_view fsh) {
    return buildFromPieces(vsh, fsh, Bindings::kNone);
}

GLuint WispProcessHelpers::loadPostProcessShaderWithfilterIndex(int64_t filterIndex, int64_t lensIndex, bool beautify,
                                                                bool localToneMapping, bool isGLES3) {
    // The vertex piece is chosen by the GL version flag and deciphered inside the callback; the
    // fragment text is assembled anew on each build.
    const std::string vsh =
        WispShaderStore::piece(isGLES3 ? WispShaderStore::vshPassThrough : WispShaderStore::vshPassThrough_GLES1);
    return buildProgram(
        [&](GLuint* s) { return compileText(s, GL_VERTEX_SHADER, WispFilterGenerator::tShader(vsh)); },
        [&](GLuint* s) {
            return compileAssembly(s, GL_FRAGMENT_SHADER, filterIndex, lensIndex, beautify, localToneMapping, isGLES3);
        },
        Bindings::kStandard);
}

void WispProcessHelpers::generateTexture(GLuint* texture, int64_t width, int64_t height, GLenum format) {
    if (!texture) return;
    // The old texture is deleted first, so calling again with a new size does not leave the
    // previous texture behind.
    if (*texture != 0 && glIsTexture(*texture)) glDeleteTextures(1, texture);
    *texture = 0;
    glGenTextures(1, texture);
    glBindTexture(GL_TEXTURE_2D, *texture);
    // The internal format equals the external one, as OpenGL ES 2 requires; null data leaves the
    // texels undefined, to be filled by rendering.
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), clampSize(width), clampSize(height), 0, format,
                 GL_UNSIGNED_BYTE, nullptr);
    set2DTextureParametersLinear();
    glBindTexture(GL_TEXTURE_2D, 0);
}

void WispProcessHelpers::deleteTexture(GLuint* texture) {
    // Unlike deleteProgram, an unknown handle is left as it was instead of being zeroed.
    if (!texture || *texture == 0 || !glIsTexture(*texture)) return;
    glDeleteTextures(1, texture);
    *texture = 0;
}

bool WispProcessHelpers::loadImage(const platform::gpu::ImagePtr& image, GLuint* texture) {
    if (!image || !texture) return false;
    // The old texture is dropped before loading, so a failed load leaves *texture at 0.
    if (*texture != 0 && glIsTexture(*texture)) glDeleteTextures(1, texture);
    *texture = 0;
    // Uploaded at the bitmap's own pixel size, so an image of another scale never has more
    // texels asked for than it has bytes.
    const auto info = platform::gpu::loadTexture(*image);
    // Leaves no texture bound to GL_TEXTURE_2D after the upload.
    glBindTexture(GL_TEXTURE_2D, 0);
    *texture = info.name;
    return info.name != 0;
}

void WispProcessHelpers::load3DLUT(const std::optional<std::string>& imageName, GLuint* texture) {
    if (!imageName || !texture) return;
    // No type is passed, so the name must already carry its extension.
    const auto path = pathFromImage(imageName, std::nullopt);
    if (!path) return;
    const auto image = platform::gpu::Image::createFromPNGFile(*path);
    if (!image) return;
    constexpr size_t kTexels = size_t{kLutSide} * kLutSide * kLutSide;
    // The upload reads the first 274,625 pixels in row order as 65 slices of 65 rows of 65; an
    // image of 4225 x 65 pixels therefore gives one slice per image row.
    if (static_cast<size_t>(image->pixelWidth()) * static_cast<size_t>(image->pixelHeight()) < kTexels) return;
    // 3D textures need OpenGL ES 3 (an ES 2 context does not know the version query).
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    // The loop above drains up to 16 pending errors, so the check below sees only the query's own
    // error; an ES 2 context rejects GL_MAJOR_VERSION and leaves major at 0.
    GLint major = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    if (glGetError() != GL_NO_ERROR || major < 3) return;
    auto bytes = RequestImagePixelData(*image);
    // The look-up's bytes are taken in the platform's B, G, R, A order.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
    // The old texture is replaced only after every check has passed, so an early return keeps it.
    if (*texture != 0 && glIsTexture(*texture)) glDeleteTextures(1, texture);
    *texture = 0;
    glGenTextures(1, texture);
    glBindTexture(GL_TEXTURE_3D, *texture);
    // Byte alignment and a row length taken from the width make GL read the buffer as contiguous
    // 260-byte rows, whatever unpack state earlier uploads left behind.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // GL_RGBA8 with glTexImage3D is an OpenGL ES 3 call, hence the version check above.
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, kLutSide, kLutSide, kLutSide, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    set3DTextureParameters();
    glBindTexture(GL_TEXTURE_3D, 0);
}

std::optional<std::string> WispProcessHelpers::pathFromImage(const std::optional<std::string>& name,
                                                              const std::optional<std::string>& type) {
    if (!name) return std::nullopt;
    std::string file = *name;
    // An empty type adds no dot: ("lut", "") gives "lut", and ("lut", "png") gives "lut.png".
    if (type && !type->empty()) file += "." + *type;
    // One file of the folder: a name with folders of its own is refused too.
    if (file.find('/') != std::string::npos) return std::nullopt;
    // resourcePath also refuses ".." parts and any file whose links lead outside the resource
    // directory.
    return WispShaderStore::resourcePath("Textures/" + file);
}

void WispProcessHelpers::loadImage(const platform::gpu::ImagePtr& image, platform::PixelBufferPtr* pixelBuffer) {
    platform::PixelBufferPtr made;
    if (image) {
        int status = 0;
        made = platform::gpu::pixelBufferFromImage(*image, &status);
        if (!made) consoleLog("Create local pixel buffer error:%d", status);
    }
    // *pixelBuffer is always overwritten, so a null image or a failed conversion clears a previous
    // buffer.
    if (pixelBuffer) *pixelBuffer = std::move(made);
}

void WispProcessHelpers::loadImageToTexture(const platform::gpu::ImagePtr& image,
                                            platform::PixelBufferPtr* pixelBuffer,
                                            platform::gpu::TexturePtr* texture,
                                            const platform::gpu::TextureCachePtr& textureCache) {
    if (!pixelBuffer || !texture) return;
    texture->reset();
    loadImage(image, pixelBuffer);
    if (!*pixelBuffer) {
        // loadImage has already logged the status; this line marks the texture step as given up.
        consoleLog("Create local pixel buffer error");
        return;
    }
    // image is non-null here, because loadImage leaves a buffer only for a non-null image.
    const auto size = image->size();
    const int status =
        textureCache ? textureCache->createTextureFromImage(*pixelBuffer, GL_TEXTURE_2D, GL_RGBA,
                                                            static_cast<GLsizei>(size.width),
                                                            static_cast<GLsizei>(size.height), GL_BGRA_EXT,
                                                            GL_UNSIGNED_BYTE, 0, texture)
                     : platform::gpu::kTextureCacheErrorInvalidArgument;
    // A success status without a texture is treated as failure as well, and *texture is reset so
    // that no partly made texture is kept.
    if (status != platform::gpu::kTextureCacheSuccess || !*texture) {
        consoleLog("Create texture from image for Ref (error: %d)", status);
        texture->reset();
        return;
    }
    // The texture's own target is bound, while the parameters below go to GL_TEXTURE_2D, the
    // target asked of the cache above.
    glBindTexture((*texture)->target(), (*texture)->name());
    set2DTextureParametersLinear();
}
