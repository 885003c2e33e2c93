#pragma once
// The wave-out and event calls of the output thread. CMake names the header
// through OSTREL_WINMM_HEADER where a stand-in provides them.

#ifdef OSTREL_WINMM_HEADER
#include OSTREL_WINMM_HEADER
#else
// Without NOMINMAX the header's min and max macros break std::min and std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: mmsystem.h needs its types.
#include <mmsystem.h>
#endif
