/*
 * Maps GL error codes to their enum names and drains the GL error queue, logging each error with
 * the caller's step name.
 */
#include "platform/gpu/GL.h"

#include "platform/runtime/Log.h"

namespace platform::gpu {

const char* glErrorName(GLenum error) {
    switch (error) {
        case GL_NO_ERROR: return "GL_NO_ERROR";
        case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
        case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
        default: return "unknown";
    }
}

bool checkGLError(const char* what) {
    bool ok = true;
    // A lost context can report errors forever; a bounded drain keeps this from spinning.
    for (int i = 0; i < 16; ++i) {
        const GLenum e = glGetError();
        if (e == GL_NO_ERROR) break;
        // The loop goes on after the first error: errors left in the queue would be reported by
        // the next check against the wrong step.
        ok = false;
        RVLogError("Rova-Processing", "GL error 0x%x (%s) after %s", static_cast<unsigned>(e), glErrorName(e),
                   what ? what : "?");
    }
    return ok;
}

}  // namespace platform::gpu
