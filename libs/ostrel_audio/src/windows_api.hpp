#pragma once
// The wave-out and event calls of the output thread. CMake names the header
// through OSTREL_WINMM_HEADER where a stand-in provides them.

#ifdef OSTREL_WINMM_HEADER
#include OSTREL_WINMM_HEADER
#else
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>
#endif
