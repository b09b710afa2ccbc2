// The Win32 API as the platform layer uses it: the A functions by their full names. Macros that
// would rename the platform's own functions (RegisterClass, TCanvas::TextOut) are removed.
#pragma once

#include <windows.h>

#undef RegisterClass
#undef TextOut
