// Turns one GCC warning off for the code between the two macros, for the few places
// where GCC 12 is known to warn falsely (each use says why). Other compilers, which
// do not know GCC's flow-analysis warnings, see nothing.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define TORVO_GCC_PRAGMA(text) _Pragma(#text)
#define TORVO_GCC_IGNORE_BEGIN(flag) _Pragma("GCC diagnostic push") TORVO_GCC_PRAGMA(GCC diagnostic ignored flag)
#define TORVO_GCC_IGNORE_END _Pragma("GCC diagnostic pop")
#else
#define TORVO_GCC_IGNORE_BEGIN(flag)
#define TORVO_GCC_IGNORE_END
#endif
