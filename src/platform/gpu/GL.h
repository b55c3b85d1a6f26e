#pragma once
// OpenGL ES headers (ES 3 core plus the ES 2 extension names the processors use) and the
// GL error check every GPU module calls after a set-up step.
#include <GLES3/gl3.h>
// gl2ext.h after gl3.h: it adds GL_BGRA_EXT, GL_RED_EXT, GL_RG_EXT and the row-length names.
#include <GLES2/gl2ext.h>

namespace platform::gpu {

// Drains GL's error queue on the current context. Each error is logged at error level
// ("GL error 0x%x (%s) after %s"); returns false when there was any.
bool checkGLError(const char* what);

// "GL_INVALID_ENUM" and so on; "unknown" for other codes.
const char* glErrorName(GLenum error);

}  // namespace platform::gpu
