/*
 * Tests for GPU contexts and shader programs. Contexts are created for ES2 or ES3, made current
 * through ScopedCurrent scopes that nest and restore the previous context, and may join a share
 * group whose objects every member sees. Two global test switches, one forcing ES3 creation to
 * fail and one overriding the software-renderer answer, are each reset within the test that sets
 * them. Shader tests build programs in one call or step by step, checking attribute locations and
 * which log a failed compile or link fills.
 */
#include "platform/gpu/Context.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/gpu/GL.h"
#include "platform/gpu/ShaderProgram.h"
#include "platform/gpu/SoftwareRenderer.h"

using platform::gpu::API;
using platform::gpu::Context;
using platform::gpu::ScopedCurrent;

TEST(GpuContext, CreatesBothAPIsAndTheES3SwitchFailsOnlyES3) {
    auto es3 = Context::create(API::kOpenGLES3);
    // A missing EGL display makes every later step meaningless, so the test stops here instead of
    // failing each expectation.
    ASSERT_TRUE(es3) << "no EGL display: is libgl1-mesa-dri installed?";
    EXPECT_EQ(es3->api(), API::kOpenGLES3);
    {
        // The scope makes es3 current for the version and extension queries; when it closes, no
        // context is current again.
        ScopedCurrent current(es3);
        ASSERT_TRUE(current.ok());
        EXPECT_NE(es3->versionString().find("OpenGL ES"), std::string::npos);
        EXPECT_TRUE(es3->hasExtension("GL_EXT_texture_format_BGRA8888"));
    }
    // The switch is global. It is turned off again before the ASSERT on es2, because a failing
    // ASSERT returns early and would leave ES3 creation broken for every later test.
    Context::setES3CreationFailsForTesting(true);
    EXPECT_FALSE(Context::create(API::kOpenGLES3));
    auto es2 = Context::create(API::kOpenGLES2);
    Context::setES3CreationFailsForTesting(false);
    ASSERT_TRUE(es2);
    EXPECT_EQ(es2->api(), API::kOpenGLES2);
}

TEST(GpuContext, ScopedCurrentRestoresThePreviousContext) {
    auto a = Context::create(API::kOpenGLES2);
    auto b = Context::create(API::kOpenGLES2);
    ASSERT_TRUE(a && b);
    // The test relies on no earlier test leaving a context current on this thread.
    EXPECT_FALSE(Context::currentContext());
    {
        ScopedCurrent outer(a);
        EXPECT_EQ(Context::currentContext(), a);
        {
            ScopedCurrent inner(b);
            EXPECT_EQ(Context::currentContext(), b);
            {
                // Entering a scope for the context that is already current must succeed. When that
                // scope ends, b must stay current rather than be cleared.
                ScopedCurrent again(b);  // already current: nothing changes
                EXPECT_TRUE(again.ok());
            }
            EXPECT_TRUE(b->isCurrent());
        }
        // Each scope restores whatever was current when it began: closing inner brings back a, and
        // closing outer leaves nothing current.
        EXPECT_EQ(Context::currentContext(), a);
    }
    EXPECT_FALSE(Context::currentContext());
    EXPECT_FALSE(a->isCurrent());
}

// EGL lets a context be current on one thread only; once the first thread's scope ends the
// second thread can use it.
TEST(GpuContext, AContextIsCurrentOnOneThreadAtATime) {
    auto c = Context::create(API::kOpenGLES2);
    ASSERT_TRUE(c);
    // Starting at true means a thread that never ran would fail the expectation below.
    bool otherWhileHeld = true;
    bool otherAfter = false;
    {
        ScopedCurrent current(c);
        std::thread([&] {
            // The main thread still holds c, so this bind is expected to fail. If it succeeds
            // anyway, the context is released so the thread does not exit still owning it.
            otherWhileHeld = Context::setCurrentContext(c);
            if (otherWhileHeld) Context::setCurrentContext(nullptr);
        }).join();
    }
    // The main thread's scope has ended by now, so c is free for a second thread.
    std::thread([&] {
        ScopedCurrent current(c);
        otherAfter = current.ok();
    }).join();
    EXPECT_FALSE(otherWhileHeld);
    EXPECT_TRUE(otherAfter);
}

TEST(GpuContext, ShareGroupSharesObjects) {
    auto a = Context::create(API::kOpenGLES2);
    auto shared = Context::create(API::kOpenGLES2, a->sharegroup());
    auto alone = Context::create(API::kOpenGLES2);
    ASSERT_TRUE(a && shared && alone);
    // Creating shared with a's group adds it to that group, giving two members. The alone context
    // belongs to a group of its own.
    EXPECT_EQ(a->sharegroup()->contextCount(), 2u);
    GLuint texture = 0;
    {
        ScopedCurrent current(a);
        glGenTextures(1, &texture);
        // In GL a generated name only becomes a texture once it is bound, so glIsTexture would
        // report false for every context without this bind.
        glBindTexture(GL_TEXTURE_2D, texture);
    }
    {
        ScopedCurrent current(shared);
        EXPECT_TRUE(glIsTexture(texture));
    }
    {
        ScopedCurrent current(alone);
        EXPECT_FALSE(glIsTexture(texture));
    }
    // The group outlives its first context.
    a.reset();
    EXPECT_EQ(shared->sharegroup()->contextCount(), 1u);
    auto late = Context::create(API::kOpenGLES2, shared->sharegroup());
    ASSERT_TRUE(late);
    ScopedCurrent current(late);
    EXPECT_TRUE(glIsTexture(texture));
}

// The software-renderer answer: the names that mean one, and on this machine the same answer
// as a context's own GL_RENDERER (however the answer was reached).
TEST(GpuContext, TheSoftwareRendererAnswerAgreesWithGLRenderer) {
    struct Case {
        const char* renderer;
        bool software;
    };
    // Software rasterizer names must give true. Hardware names and the empty string must give
    // false.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true}, {"softpipe", true}, {"Software Rasterizer (swrast)", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false}, {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::gpu::rendererNameIsSoftware(c.renderer), c.software) << c.renderer;

    // The answer is taken before this test creates any context. It must still match the
    // GL_RENDERER string of a context made afterwards.
    const bool answer = platform::gpu::isSoftwareRenderer();
    auto context = platform::gpu::Context::create(platform::gpu::API::kOpenGLES2);
    ASSERT_TRUE(context);
    platform::gpu::ScopedCurrent current(context);
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(answer, platform::gpu::rendererNameIsSoftware(context->rendererString())) << context->rendererString();

    // The override forces the opposite answer. Passing nullopt removes it, and the detected answer
    // comes back.
    platform::gpu::setSoftwareRendererForTesting(!answer);
    EXPECT_EQ(platform::gpu::isSoftwareRenderer(), !answer);
    platform::gpu::setSoftwareRendererForTesting(std::nullopt);
    EXPECT_EQ(platform::gpu::isSoftwareRenderer(), answer);
}

TEST(GpuShaderProgram, BuildsOrFailsCleanly) {
    auto c = Context::create(API::kOpenGLES2);
    ScopedCurrent current(c);
    const char* vs = "attribute vec2 aPos; void main() { gl_Position = vec4(aPos, 0.0, 1.0); }";
    const char* fs = "precision mediump float; void main() { gl_FragColor = vec4(1.0); }";
    // The pair {3, "aPos"} asks for aPos to be bound to attribute location 3 before linking, which
    // glGetAttribLocation confirms below.
    const GLuint good = platform::gpu::buildProgram(vs, fs, {{3, "aPos"}});
    ASSERT_NE(good, 0u);
    EXPECT_EQ(glGetAttribLocation(good, "aPos"), 3);
    glDeleteProgram(good);
    // A failed fragment compile, a failed vertex compile and a varying type mismatch at link time
    // (float against vec2) each give program 0.
    EXPECT_EQ(platform::gpu::buildProgram(vs, "void main() { this is not glsl }"), 0u);
    EXPECT_EQ(platform::gpu::buildProgram("void main() {", fs), 0u);
    // A program whose varyings do not match fails to link.
    EXPECT_EQ(platform::gpu::buildProgram("varying float a; void main() { a = 1.0; gl_Position = vec4(0.0); }",
                                          "precision mediump float; varying vec2 a; void main() { gl_FragColor = vec4(a, 0.0, 1.0); }"),
              0u);
    // After all the failed builds, checkGLError is still expected to return true.
    EXPECT_TRUE(platform::gpu::checkGLError("shader tests"));
}

TEST(GpuShaderProgram, StepwiseBuilderRegistersAttributesAndKeepsLogs) {
    auto c = Context::create(API::kOpenGLES2);
    ScopedCurrent current(c);
    const char* vs = "attribute vec2 b; attribute vec2 a; varying vec2 v; void main() { v = b; gl_Position = vec4(a, 0.0, 1.0); }";
    const char* fs = "precision mediump float; varying vec2 v; uniform float k; void main() { gl_FragColor = vec4(v, k, 1.0); }";
    platform::gpu::GLProgram good(vs, fs);
    // Attributes get indices in the order they are added, so a is 0 and b is 1, even though the
    // shader declares b first. Adding a again keeps its first index.
    good.addAttribute("a");
    good.addAttribute("b");
    good.addAttribute("a");  // registered once
    // Uniform lookup needs a linked program, so it reports -1 until link() succeeds.
    EXPECT_EQ(good.uniformIndex("k"), -1);  // nothing to look up before the link
    ASSERT_TRUE(good.link());
    EXPECT_TRUE(good.isLinked());
    EXPECT_EQ(good.attributeIndex("a"), 0);
    EXPECT_EQ(good.attributeIndex("b"), 1);
    EXPECT_EQ(good.attributeIndex("c"), -1);
    // The registered indices are the locations actually bound in the linked GL program.
    EXPECT_EQ(glGetAttribLocation(good.program(), "a"), 0);
    EXPECT_EQ(glGetAttribLocation(good.program(), "b"), 1);
    EXPECT_GE(good.uniformIndex("k"), 0);

    struct Case {
        const char* vertex;
        const char* fragment;
        bool vertexLog, fragmentLog, programLog;
    };
    // Each case fails at a different stage, so only that stage's log is non-empty: fragment
    // compile, vertex compile, or link (a float varying against the vec2 that fs reads). A shader
    // that compiled is expected to leave its log empty.
    const Case cases[] = {
        {vs, "void main() { this is not glsl }", false, true, false},
        {"void main() {", fs, true, false, false},
        {"varying float v; void main() { v = 1.0; gl_Position = vec4(0.0); }", fs, false, false, true},
    };
    for (const auto& k : cases) {
        platform::gpu::GLProgram bad(k.vertex, k.fragment);
        EXPECT_FALSE(bad.link());
        EXPECT_FALSE(bad.isLinked());
        EXPECT_EQ(!bad.vertexShaderLog().empty(), k.vertexLog) << bad.vertexShaderLog();
        EXPECT_EQ(!bad.fragmentShaderLog().empty(), k.fragmentLog) << bad.fragmentShaderLog();
        EXPECT_EQ(!bad.programLog().empty(), k.programLog) << bad.programLog();
    }
    EXPECT_TRUE(platform::gpu::checkGLError("stepwise builder tests"));
}
