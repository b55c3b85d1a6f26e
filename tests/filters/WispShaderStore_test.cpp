// The shader store's resources and the assembly of the post-process text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "filters/WispFilterDescriptor.h"
#include "filters/WispFilterGenerator.h"
#include "filters/WispShaderStore.h"

namespace {

namespace S = WispShaderStore;
using testsupport::TempDir;
using testsupport::writeFile;

// A resource directory whose every piece is the stub text " <name>;".
class StubStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.file("shaders"));
        // Every piece gets its own stub file in shaders/, named after the piece with .glsl, before
        // the store is pointed at the directory.
        for (const char* name : S::kAllPieces) writeFile(dir_.file("shaders/" + std::string(name) + ".glsl"), stub(name));
        S::setResourceDirectory(dir_.path());
    }
    void TearDown() override {
        // The generator reads both the store and the descriptor table, so both are reset after
        // each test.
        S::setResourceDirectory("");
        WispFilterDescriptor::sharedInstance().setStyleFilterDesicriptor(nlohmann::json::array());
        WispFilterDescriptor::sharedInstance().setLensFilterDesicriptor(nlohmann::json::array());
    }
    // The leading space marks a stub as plain text; stub("fshTail") is " fshTail;".
    static std::string stub(const std::string& name) { return " " + name + ";"; }
    // Concatenates stubs with nothing between them, as the assembled text does.
    static std::string joined(const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += stub(n);
        return out;
    }
    TempDir dir_;
};

TEST_F(StubStore, AssemblyOrderWithoutStylesOrLenses) {
    const struct {
        bool beautify;
        bool toneMapping;
        bool gles3;
        std::vector<std::string> pieces;
    } cases[] = {
        {false, false, true,
         {"fshGLES3", "fshBlendModes", "fshFilterCommonParameters", "fshFilterCommonHead_part1",
          "fshFilterCommonHead_part2", "fshTail"}},
        {true, true, true,
         {"fshGLES3", "fshBlendModes", "fshFilterCommonParameters", "fshFilterCommonHead_part1",
          "fshFilterCommonHead_part2", "fshFaceSmooth", "fshLocalToneMapping", "fshTail"}},
        {false, false, false,
         {"fshBlendModes", "fshFilterCommonParameters_GLES1", "fshFilterCommonHead_part1",
          "fshFilterCommonHead_part2", "fshTail_GLES1"}},
        {true, false, false,
         {"fshBlendModes", "fshFilterCommonParameters_GLES1", "fshFilterCommonHead_part1",
          "fshFilterCommonHead_part2", "fshFaceSmooth_GLES1", "fshTail_GLES1"}},
        {false, true, false,
         {"fshBlendModes", "fshFilterCommonParameters_GLES1", "fshFilterCommonHead_part1",
          "fshFilterCommonHead_part2", "fshLocalToneMapping", "fshTail_GLES1"}},
    };
    // With style and lens 0 the text is the pieces in order. ES3 puts fshGLES3 first and uses the
    // plain parameters and tail, while ES2 uses their _GLES1 variants; face smoothing has an ES2
    // variant and tone mapping does not.
    for (const auto& c : cases) {
        EXPECT_EQ(WispFilterGenerator::generateShaderCode(0, 0, c.beautify, c.toneMapping, c.gles3), joined(c.pieces))
            << c.beautify << c.toneMapping << c.gles3;
    }
}

TEST_F(StubStore, StyleAndLensPiecesTakeTheirPlaces) {
    auto& table = WispFilterDescriptor::sharedInstance();
    // Style 6 has ForceHDR, which turns on local tone mapping although toneMapping is false.
    table.setStyleFilterDesicriptor(nlohmann::json::parse(R"([
        {"styleid": 6, "ForceHDR": 1, "styleparameter": " sp;", "stylecode1": " s1;", "stylecode2": " s2;",
         "stylecode3": " s3;"},
        {"styleid": 8, "requirergbhsl": 1}
    ])"));
    // The lens function and the lens and style parameters follow the common parameters, and
    // lenscode1 sits between the two head parts. lenscode2, the style codes and lenscode3 come
    // after face smoothing and tone mapping, before the tail.
    table.setLensFilterDesicriptor(nlohmann::json::parse(R"([
        {"lensid": 4, "lens_function": " lf;", "lensparameter": " lp;", "lenscode1": " l1;", "lenscode2": " l2;",
         "lenscode3": " l3;"},
        {"lensid": 5, "conflict": 1, "lenscode1": " l1;"}
    ])"));
    // Style 6 forces local tone mapping; its pieces and the lens's land in their slots.
    EXPECT_EQ(WispFilterGenerator::generateShaderCode(6, 4, true, false, true),
              joined({"fshGLES3", "fshBlendModes", "fshFilterCommonParameters"}) + " lf; lp; sp;" +
                  stub("fshFilterCommonHead_part1") + " l1;" + stub("fshFilterCommonHead_part2") +
                  joined({"fshFaceSmooth", "fshLocalToneMapping"}) + " l2; s1; s2; s3; l3;" + stub("fshTail"));
    // A conflicting lens leaves out face smoothing and tone mapping, even when both are on.
    EXPECT_EQ(WispFilterGenerator::generateShaderCode(6, 5, true, true, false),
              joined({"fshBlendModes", "fshFilterCommonParameters_GLES1"}) + " sp;" +
                  stub("fshFilterCommonHead_part1") + " l1;" + stub("fshFilterCommonHead_part2") +
                  " s1; s2; s3;" + stub("fshTail_GLES1"));
    // A style that asks for the HSL helpers gets them after the common parameters.
    EXPECT_EQ(WispFilterGenerator::generateShaderCode(8, 0, false, false, false),
              joined({"fshBlendModes", "fshFilterCommonParameters_GLES1", "fshRGBHSL", "fshFilterCommonHead_part1",
                      "fshFilterCommonHead_part2", "fshTail_GLES1"}));
}

TEST_F(StubStore, OpenGLES2RenamesOnlyTheSamplingCall) {
    // Mixes bare texture calls with names that only contain the word, to show that renaming keeps
    // to whole identifiers.
    writeFile(dir_.file("shaders/fshFilterCommonHead_part2.glsl"),
              " c = texture(original, uv); d = texture2D(original, uv); ivec2 s = textureSize(t, 0); myTexture; "
              "texture_1; (texture)");
    // Setting the directory again drops the stub read earlier, so the rewritten file is read.
    S::setResourceDirectory(dir_.path());  // forget what was read
    // On ES2, texture( becomes texture2D(, and so does the bare (texture); texture2D, textureSize,
    // myTexture and texture_1 stay as written.
    const std::string es2 = WispFilterGenerator::generateShaderCode(0, 0, false, false, false);
    EXPECT_NE(es2.find(" c = texture2D(original, uv); d = texture2D(original, uv); ivec2 s = textureSize(t, 0); "
                       "myTexture; texture_1; (texture2D)"),
              std::string::npos)
        << es2;
    const std::string es3 = WispFilterGenerator::generateShaderCode(0, 0, false, false, true);
    // ES3 keeps texture as written.
    EXPECT_NE(es3.find(" c = texture(original, uv); d = texture2D(original, uv);"), std::string::npos);
}

TEST(WispFilterGenerator, RenameTextureCallsTable) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"texture(a, b)", "texture2D(a, b)"},
        {"texture2D(a, b)", "texture2D(a, b)"},
        {"x=texture (a,b);", "x=texture2D (a,b);"},
        {"textureSize(a, 0)", "textureSize(a, 0)"},
        {"mytexture(a)", "mytexture(a)"},
        {"_texture", "_texture"},
        {"texture", "texture2D"},
        {"texturetexture", "texturetexture"},
        {"", ""},
    };
    // texture is renamed only as a whole identifier: a letter, digit or _ right after it, or a
    // letter or _ right before it, prevents renaming. For example, mytexture, _texture and
    // texturetexture stay, while texture followed by a space and ( is renamed.
    for (const auto& c : cases) EXPECT_EQ(WispFilterGenerator::renameTextureCalls(c.in), c.out) << c.in;
}

TEST_F(StubStore, ResourceNamesThatLeaveTheDirectoryAreRefused) {
    writeFile(dir_.file("inside.txt"), "x");
    std::filesystem::create_directories(dir_.file("Textures"));
    writeFile(dir_.file("Textures/a.png"), "x");
    TempDir outside;
    writeFile(outside.file("secret.txt"), "secret");
    // Two symlinks lead outside, link to the other directory and Textures/b.png to its file; both
    // must be refused although they sit inside.
    ASSERT_EQ(::symlink(outside.path().c_str(), dir_.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("secret.txt").c_str(), dir_.file("Textures/b.png").c_str()), 0);

    // Only names that resolve to existing entries inside the directory pass: ./ is normalised,
    // while escapes through .., absolute paths and symlinks out are refused. The 12-character name
    // with an embedded NUL is refused although its first 10 characters name a file, and "." is the
    // directory itself.
    const struct {
        std::string name;
        bool found;
    } cases[] = {
        {"inside.txt", true},
        {"Textures/a.png", true},
        {"Textures/./a.png", true},
        {"missing.txt", false},
        {"", false},
        {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret.txt", false},
        {"Textures/../../x", false},
        {outside.file("secret.txt"), false},
        {"link/secret.txt", false},
        {"Textures/b.png", false},
        {std::string("inside.txt\0x", 12), false},
        {".", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S::resourcePath(c.name).has_value(), c.found) << c.name;
    }
    // Pieces are single file names in the shader folder.
    writeFile(dir_.file("evil.glsl"), " evil");
    // piece() takes a name inside shaders/, so ../evil, which would reach evil.glsl at the root,
    // gives empty text.
    EXPECT_EQ(S::piece("../evil"), "");
    EXPECT_EQ(S::piece("fshTail"), stub("fshTail"));
}

TEST(WispShaderStore, ShipsEveryPieceAsPlainText) {
    // TIDECAST_SOURCE_DIR comes from the build and points at the source tree.
    S::setResourceDirectory(std::string(TIDECAST_SOURCE_DIR) + "/resources");
    for (const char* name : S::kAllPieces) {
        const std::string text = S::piece(name);
        ASSERT_FALSE(text.empty()) << name;
        // tShader passes text starting with a space through as plain text.
        EXPECT_EQ(text.front(), ' ') << name << " must start with a space to be taken as plain text";
        EXPECT_EQ(WispFilterGenerator::tShader(text), text) << name;
    }
    S::setResourceDirectory("");
}

TEST(WispShaderStore, FindsTheSourceTreeResourcesByItself) {
    S::setResourceDirectory("");
    const auto dir = S::resourceDirectory();
    ASSERT_FALSE(dir.empty());
    // An empty directory makes the store search for the source tree's resources itself, and the
    // directory it found is printed if the piece is not found.
    EXPECT_TRUE(S::resourcePath("shaders/fshTail.glsl").has_value()) << dir;
}

}  // namespace
