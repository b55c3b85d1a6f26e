#pragma once
// Builds GL programs from shader texts on the current context.
#include <initializer_list>
#include <string>
#include <utility>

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

}  // namespace platform::gpu
