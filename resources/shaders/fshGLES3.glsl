 #version 300 es
// Post-process program, OpenGL ES 3.
#define WISP_GLES3 1
