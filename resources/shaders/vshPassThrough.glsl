 #version 300 es
// Vertex stage of the post-process program under OpenGL ES 3.
layout(location = 0) in vec2 position;
layout(location = 3) in vec2 texCoord;
out vec2 vUV;
void main() {
    vUV = texCoord;
    gl_Position = vec4(position, 0.0, 1.0);
}
