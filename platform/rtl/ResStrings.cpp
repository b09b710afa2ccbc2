/*
 * Fetches a text by id, trying the Windows string resource first and the switch generated from
 * Strings.def last.
 */
#include "ResStrings.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qmx {

namespace {
const char* CompiledIn(TResString id) {
  switch (id) {
#define QMX_STRING(name, id, text) \
  case TResString::name:          \
    return text;
#include "Strings.def"
#undef QMX_STRING
  }
  // Reached only by a value that Strings.def does not list.
  return "";
}
}  // namespace

std::string LoadResString(TResString id) {
#ifdef _WIN32
  char buffer[1024];
  const int n = LoadStringA(GetModuleHandleA(nullptr), static_cast<UINT>(id), buffer, sizeof buffer);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
#endif
  return CompiledIn(id);
}

}  // namespace qmx
