/*
 * Builds the fragment shader source for a style and lens pair. It joins fixed pieces from the
 * shader store with code text from the two descriptor entries, in a fixed order. Every piece
 * passes through tShader, which tries to decipher it with the shared key unless it starts like
 * plain source. For GLES3 the text is returned as assembled. Otherwise the GLES1 variants are
 * chosen, and each standalone texture identifier is renamed to texture2D.
 */
#include "filters/WispFilterGenerator.h"

#include <cctype>

#include "filters/WispCrypt.h"
#include "filters/WispFilterDescriptor.h"
#include "filters/WispShaderStore.h"

namespace WispFilterGenerator {

namespace {

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string tShader(std::string_view piece) {
    // A piece that starts with '{' or a space is taken as plain source and never deciphered; an
    // empty piece goes on to decryptText.
    if (!piece.empty() && (piece.front() == '{' || piece.front() == ' ')) return std::string(piece);
    // A default-built WispCrypt reads the shared key at call time. With no key set, decryptText
    // answers nullopt and the piece is returned unchanged.
    WispCrypt crypt;
    if (auto text = crypt.decryptText(piece)) return std::move(*text);
    return std::string(piece);
}

std::string renameTextureCalls(std::string_view text) {
    static constexpr std::string_view kWord = "texture";
    std::string out;
    out.reserve(text.size() + 64);
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = text.find(kWord, i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, at - i));
        const size_t end = at + kWord.size();
        // Only whole identifiers are renamed: "texture(s, uv)" becomes "texture2D(s, uv)", while
        // "mytexture" and "textureSize" are copied unchanged.
        const bool startsWord = at == 0 || !isIdentifierChar(text[at - 1]);
        const bool endsWord = end == text.size() || !isIdentifierChar(text[end]);
        out.append(startsWord && endsWord ? "texture2D" : kWord);
        // An existing "texture2D" is left as it is, because the "2" after the match makes endsWord
        // false.
        i = end;
    }
    return out;
}

std::string generateShaderCode(int64_t styleIndex, int64_t lensIndex, bool beautify, bool localToneMapping,
                               bool isGLES3) {
    namespace S = WispShaderStore;
    const auto& table = WispFilterDescriptor::sharedInstance();
    // Unknown ids give nullopt entries, so their code keys add nothing and hasKey answers false.
    const auto style = table.styleEntry(styleIndex);
    const auto lens = table.lensEntry(lensIndex);

    std::string text;
    text.reserve(262144);
    auto appendPiece = [&](std::string_view name) { text += tShader(S::piece(name)); };
    auto appendEntry = [&](const std::optional<nlohmann::json>& entry, const char* key) {
        if (auto piece = WispFilterDescriptor::textValue(entry, key)) text += tShader(*piece);
    };

    if (isGLES3) appendPiece(S::fshGLES3);
    appendPiece(S::fshBlendModes);
    appendPiece(isGLES3 ? S::fshFilterCommonParameters : S::fshFilterCommonParameters_GLES1);
    // RGB/HSL helpers are added once if either entry asks for them.
    if (WispFilterDescriptor::hasKey(lens, "requirergbhsl") || WispFilterDescriptor::hasKey(style, "requirergbhsl")) {
        appendPiece(S::fshRGBHSL);
    }
    appendEntry(lens, "lens_function");
    appendEntry(lens, "lensparameter");
    appendEntry(style, "styleparameter");
    appendPiece(S::fshFilterCommonHead_part1);
    appendEntry(lens, "lenscode1");
    appendPiece(S::fshFilterCommonHead_part2);
    // A lens with a conflict key skips both face smoothing and local tone mapping, whatever
    // beautify, localToneMapping or ForceHDR say.
    if (!WispFilterDescriptor::hasKey(lens, "conflict")) {
        if (beautify) appendPiece(isGLES3 ? S::fshFaceSmooth : S::fshFaceSmooth_GLES1);
        bool forced = false;
        if (style) {
            if (auto it = style->find("ForceHDR"); it != style->end()) {
                // ForceHDR counts as set when its integer value is non-zero, so "1", 1 and true
                // force tone mapping, while "0" does not.
                forced = WispFilterDescriptor::integerValue(*it) != 0;
            }
        }
        if (localToneMapping || forced) appendPiece(S::fshLocalToneMapping);
    }
    appendEntry(lens, "lenscode2");
    appendEntry(style, "stylecode1");
    appendEntry(style, "stylecode2");
    appendEntry(style, "stylecode3");
    appendEntry(lens, "lenscode3");
    if (isGLES3) {
        appendPiece(S::fshTail);
        return text;
    }
    appendPiece(S::fshTail_GLES1);
    // The renaming covers the whole assembled text, including the code taken from the descriptor
    // entries.
    return renameTextureCalls(text);
}

}  // namespace WispFilterGenerator
