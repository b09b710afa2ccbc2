// Linked into every Windows test program. GoogleTest sends each failure and skip message to the
// debugger too (OutputDebugStringA), which raises an exception that Wine's kernel32 catches and
// unwinds. 32-bit Wine under qemu's user-mode emulator cannot resume after that unwind (the
// emulator gives Wine's signal handler no trap number) and the test program dies right after
// printing its message. Where the run is emulated, the exception is dismissed before any frame
// handler sees it, as if no debugger were listening, which is what OutputDebugStringA does then.
#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

#ifndef DBG_PRINTEXCEPTION_C
constexpr DWORD DBG_PRINTEXCEPTION_C = 0x40010006;
#endif

LONG CALLBACK DismissDebugOutput(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C ? EXCEPTION_CONTINUE_EXECUTION
                                                                       : EXCEPTION_CONTINUE_SEARCH;
}

const bool installed = [] {
  const char* emulated = std::getenv("QMX_EMULATED");
  if (emulated == nullptr || std::strcmp(emulated, "1") != 0) return false;
  return AddVectoredExceptionHandler(1, &DismissDebugOutput) != nullptr;
}();

}  // namespace
#endif
