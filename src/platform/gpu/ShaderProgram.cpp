/*
 * Compiles and links GLSL programs in two styles. GLProgram holds its shaders, their logs and a
 * list of attribute names, and binds each name to its list position when linking. compileShader
 * and buildProgram instead return a bare GL name and log failures. GLProgram's calls go in this
 * order: construct, addAttribute for each name, link, then uniformIndex and use. A name added
 * after link gets an index the linked program was never bound to.
 */
#include "platform/gpu/ShaderProgram.h"

#include <algorithm>
#include <vector>

#include "platform/gpu/Context.h"
#include "platform/runtime/Log.h"

namespace platform::gpu {

namespace {

const char* kTag = "Rova-Processing";

// The info log of a shader or a program.
std::string infoLog(GLuint object, void (*getiv)(GLuint, GLenum, GLint*),
                    void (*getLog)(GLuint, GLsizei, GLsizei*, GLchar*)) {
    GLint length = 0;
    getiv(object, GL_INFO_LOG_LENGTH, &length);
    // A log length of 0 still gets a one-byte buffer, so the result is an empty string. The
    // reported length includes the terminator.
    std::vector<char> text(static_cast<size_t>(std::max(length, 1)), '\0');
    getLog(object, static_cast<GLsizei>(text.size()), nullptr, text.data());
    return text.data();
}

// A compiled shader, or 0 with the compile log in *log.
GLuint compileQuietly(GLenum type, const char* source, std::string* log) {
    const GLuint shader = glCreateShader(type);
    if (shader == 0) return 0;
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    *log = infoLog(shader, glGetShaderiv, glGetShaderInfoLog);
    if (status != GL_TRUE) {
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

// Both shaders are compiled even when glCreateProgram gives 0. A failed shader is 0 and is not
// attached, and link() then refuses.
GLProgram::GLProgram(const char* vertexSource, const char* fragmentSource) {
    program_ = glCreateProgram();
    vertexShader_ = compileQuietly(GL_VERTEX_SHADER, vertexSource, &vertexLog_);
    fragmentShader_ = compileQuietly(GL_FRAGMENT_SHADER, fragmentSource, &fragmentLog_);
    if (program_ != 0 && vertexShader_ != 0) glAttachShader(program_, vertexShader_);
    if (program_ != 0 && fragmentShader_ != 0) glAttachShader(program_, fragmentShader_);
}

GLProgram::~GLProgram() {
    // With no current context the names are left undeleted, since the GL calls would have no
    // context to act on.
    if (eglGetCurrentContext() == EGL_NO_CONTEXT) return;
    if (vertexShader_ != 0) glDeleteShader(vertexShader_);
    if (fragmentShader_ != 0) glDeleteShader(fragmentShader_);
    if (program_ != 0) glDeleteProgram(program_);
}

void GLProgram::addAttribute(const char* name) {
    // Duplicates are ignored, so each name keeps the index of its first addition, which link()
    // uses as its location.
    if (attributeIndex(name) < 0) attributes_.emplace_back(name);
}

GLint GLProgram::attributeIndex(const char* name) const {
    for (size_t i = 0; i < attributes_.size(); ++i) {
        if (attributes_[i] == name) return static_cast<GLint>(i);
    }
    return -1;
}

GLint GLProgram::uniformIndex(const char* name) const {
    // Before a successful link this returns -1, the same value GL gives for a name the program
    // lacks.
    return linked_ ? glGetUniformLocation(program_, name) : -1;
}

bool GLProgram::link() {
    // This fails without calling GL when any object is 0. Because a successful link zeroes the
    // shaders, a second link() returns false.
    if (program_ == 0 || vertexShader_ == 0 || fragmentShader_ == 0) return false;
    for (size_t i = 0; i < attributes_.size(); ++i) {
        // Locations take effect only when bound before glLinkProgram, and attribute i gets
        // location i.
        glBindAttribLocation(program_, static_cast<GLuint>(i), attributes_[i].c_str());
    }
    glLinkProgram(program_);
    GLint status = GL_FALSE;
    glGetProgramiv(program_, GL_LINK_STATUS, &status);
    programLog_ = infoLog(program_, glGetProgramiv, glGetProgramInfoLog);
    linked_ = status == GL_TRUE;
    if (linked_) {
        // The linked program keeps what it needs; the shader objects can go.
        glDetachShader(program_, vertexShader_);
        glDetachShader(program_, fragmentShader_);
        glDeleteShader(vertexShader_);
        glDeleteShader(fragmentShader_);
        vertexShader_ = fragmentShader_ = 0;
    }
    return linked_;
}

void GLProgram::use() const { glUseProgram(program_); }

GLuint compileShader(GLenum type, const char* source) {
    const GLuint shader = glCreateShader(type);
    // Only a failed glCreateShader goes through checkGLError; compile failures log the compiler's
    // text instead.
    if (shader == 0) {
        checkGLError("glCreateShader");
        return 0;
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status != GL_TRUE) {
        RVLogError(kTag, "shader compile failed: %s", infoLog(shader, glGetShaderiv, glGetShaderInfoLog));
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

GLuint buildProgram(const char* vertexSource, const char* fragmentSource,
                    std::initializer_list<AttributeBinding> attributes) {
    const GLuint vs = compileShader(GL_VERTEX_SHADER, vertexSource);
    // The fragment shader is compiled only after the vertex one succeeds. A failed compile has
    // already deleted its own shader, so only vs can need deleting.
    const GLuint fs = vs ? compileShader(GL_FRAGMENT_SHADER, fragmentSource) : 0;
    if (!vs || !fs) {
        if (vs) glDeleteShader(vs);
        return 0;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    for (const auto& a : attributes) glBindAttribLocation(program, a.location, a.name);
    glLinkProgram(program);
    // The shaders are detached and deleted whether or not linking worked, because the program
    // keeps what it linked.
    glDetachShader(program, vs);
    glDetachShader(program, fs);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    // A failed link deletes the program and returns 0, so callers hold either a linked program or
    // nothing.
    if (status != GL_TRUE) {
        RVLogError(kTag, "program link failed: %s", infoLog(program, glGetProgramiv, glGetProgramInfoLog));
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

}  // namespace platform::gpu
