// ThreadSanitizer suppressions for every test program that links the HTTPS peer. Debian's
// cpp-httplib is a compiled library that is not instrumented: a function-local static it
// builds on one server thread and reads on another is guarded by a check made inline in the
// library, which TSan cannot see, so it reports the read as a race. Only reports from inside
// that library (a frame of it on the stack) are dropped; the server's own code and the client under test stay checked.
// The runtime asks for these at start-up in a ThreadSanitizer build; other builds never call
// the function. (A program that also drives the GPU needs one function holding both lists.)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}
