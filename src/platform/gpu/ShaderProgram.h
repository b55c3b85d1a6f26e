#pragma once
// Builds GL programs from shader texts on the current context: the one-call builders below,
// and GLProgram for callers that register attribute names before linking and report the
// compile and link logs themselves.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu/GL.h"

namespace platform::gpu {

struct AttributeBinding {
    GLuint location;
    const char* name;
};

// Compiles both shaders, binds the given attribute locations, links, and deletes the shader
// objects. A compile or link failure is logged with GL's info log ("shader compile failed:
// ...", "program link failed: ...") and gives 0, with nothing left behind.
GLuint buildProgram(const char* vertexSource, const char* fragmentSource,
                    std::initializer_list<AttributeBinding> attributes = {});

// One shader object, or 0 (logged) when it does not compile.
GLuint compileShader(GLenum type, const char* source);

// A program built in steps on the current context: the constructor compiles both texts and
// keeps their logs (nothing is written to the log here); addAttribute registers names in
// order, each at the next location (0, 1, ...), and link binds them, links and keeps the
// program log. Only objects of the context's share group are touched, so the object must be
// used and destroyed with a context of that group current (the destructor deletes the
// program then; with no context current it cannot and the program dies with its context).
class GLProgram {
public:
    GLProgram(const char* vertexSource, const char* fragmentSource);
    ~GLProgram();
    GLProgram(const GLProgram&) = delete;
    GLProgram& operator=(const GLProgram&) = delete;

    void addAttribute(const char* name);
    // The registered location of `name`; -1 when it was not registered.
    GLint attributeIndex(const char* name) const;
    // The uniform's location in the linked program; -1 when there is none.
    GLint uniformIndex(const char* name) const;
    // False when a shader did not compile or the link failed (see the logs).
    bool link();
    bool isLinked() const { return linked_; }
    void use() const;
    GLuint program() const { return program_; }

    const std::string& vertexShaderLog() const { return vertexLog_; }
    const std::string& fragmentShaderLog() const { return fragmentLog_; }
    const std::string& programLog() const { return programLog_; }

private:
    GLuint program_ = 0;
    GLuint vertexShader_ = 0;
    GLuint fragmentShader_ = 0;
    bool linked_ = false;
    std::vector<std::string> attributes_;
    std::string vertexLog_;
    std::string fragmentLog_;
    std::string programLog_;
};

}  // namespace platform::gpu
