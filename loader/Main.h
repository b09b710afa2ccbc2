// Unit Main: the loader's main form and start-up sequence, and the working copies of the
// application's data files.
#pragma once

#include <string>

namespace qmx {

// ---------------------------------------------------------------------------------------------
// Working copies

// Makes Target (a full file name) the RC4 transformation of the stored copy Source (a full file
// name) under the stored-copy key: Source is read whole (read-only, no sharing), transformed in
// memory and written to Target, which is created afresh. Failures pass on as exceptions
// ("Cannot open file %s", "Cannot create file %s", "Stream read error", "Stream write error",
// "Out of memory"); nothing already written is undone.
void MakeWorkingCopy(const std::string& Source, const std::string& Target);

// Replaces the contents of FileName (a full file name) by their RC4 transformation under the
// scramble key. The file is read whole and closed before it is created afresh and written; no
// temporary file is used.
void ScrambleWorkingCopy(const std::string& FileName);

}  // namespace qmx

// ---------------------------------------------------------------------------------------------
// Main form (Windows only)
#ifdef _WIN32
#include "MainForm.h"
#endif
