// ThreadSanitizer suppressions of every test program. They name only libraries that are not
// instrumented and synchronise in ways TSan cannot see, so reports from inside them are noise:
// - Mesa's software rasteriser and the LLVM it compiles shaders with (GPU tests);
// - Debian's compiled cpp-httplib behind the HTTPS test peer: a function-local static built on
//   one server thread and read on another through a guard check made inline in the library.
//   Since calls made from that library are not watched, the sockets it closes stay open as far
//   as TSan knows, and a file that later gets the same descriptor number "races" with the
//   peer's last TLS write on its pool thread: reports with a frame of that pool are dropped.
// - libavcodec and libavutil (the file camera's decoder): their frame threads hand buffers over
//   and count references through C11 atomics TSan cannot see, in functions Debian strips (none
//   can be named), so the calls these two make (allocation, copies, locks) are not watched.
// Reports with a frame of our own code and no frame of these libraries stay checked.
// The runtime looks the function up weakly at start-up, so it must be part of each program
// (a static-library member would never be linked in); other builds never call it.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:swrast_dri.so\n"
           "called_from_lib:libLLVM-15.so.1\n"
           "race:swrast_dri.so\n"
           "race:libLLVM-15.so.1\n"
           "mutex:__register_frame_info_bases\n"
           "deadlock:__register_frame_info_bases\n"
           "called_from_lib:libcpp-httplib.so\n"
           "race:libcpp-httplib.so\n"
           "race:httplib::ThreadPool::worker\n"
           "called_from_lib:libavcodec.so.59\n"
           "called_from_lib:libavutil.so.57\n";
}
