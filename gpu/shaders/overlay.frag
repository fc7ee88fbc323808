#version 450
layout(set = 1, binding = 1) uniform sampler2D uTexture;
layout(location = 0) in vec4 vColour;
layout(location = 1) in vec2 vTexCoord;
layout(location = 0) out vec4 oColour;
void main() { oColour = vColour * texture(uTexture, vTexCoord); }
