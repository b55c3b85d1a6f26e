// ThreadSanitizer suppressions for the test programs that drive the GPU: Mesa's software
// rasteriser and the LLVM it compiles shaders with are not instrumented and synchronise in
// ways TSan cannot see, so reports from inside them are noise. The runtime asks for these
// at start-up in a ThreadSanitizer build; other builds never call the function.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:swrast_dri.so\n"
           "called_from_lib:libLLVM-15.so.1\n"
           "race:swrast_dri.so\n"
           "race:libLLVM-15.so.1\n"
           "mutex:__register_frame_info_bases\n"
           "deadlock:__register_frame_info_bases\n";
}
