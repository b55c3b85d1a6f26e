// ThreadSanitizer suppressions for test programs whose HTTPS peer serves several requests at
// once: Debian's cpp-httplib is a compiled, uninstrumented library whose worker threads
// synchronise in ways TSan cannot see, so reports from inside it are noise. A test program
// lists this file in its sources (a static library member would never be linked in: the
// runtime only looks the function up weakly). Other builds never call the function.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n"
           "race:libcpp-httplib.so\n";
}
