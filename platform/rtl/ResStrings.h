// Lookup of the program's own texts in its string table.
#pragma once

#include <string>

namespace qmx {

enum class TResString : unsigned {
#define QMX_STRING(name, id, text) name = id,
#include "Strings.def"
#undef QMX_STRING
};

// The text with that id: from the executable's STRINGTABLE resource on Windows, from the
// compiled-in copy of the same list elsewhere (and when the resource is missing).
std::string LoadResString(TResString id);

}  // namespace qmx
