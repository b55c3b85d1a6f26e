#pragma once
// Makes RVPixelBufferProcessor the compositor the H.264 encoder crops with (see
// encode/RVEncoderCompositor.h). Thread-safe, and calling it again changes nothing; the core
// session calls it when it is made, so every encoder the library runs draws its crop as the
// camera pipeline draws.
void RVInstallEncoderCompositor();
