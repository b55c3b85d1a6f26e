#pragma once
// TIDECAST_API marks what libtidecast.so exports: every class and free function the public
// headers declare. The library is compiled with hidden visibility (-fvisibility=hidden
// -fvisibility-inlines-hidden), so its internals and the code it instantiates from its
// dependencies stay inside it and cannot clash with an application's own names. A class
// marked here exports its out-of-line members, its vtable and its typeinfo, so an application
// can derive from it, catch it and dynamic_cast to it; members defined in the header are
// compiled into the application itself.
#define TIDECAST_API __attribute__((visibility("default")))
