// Path routines: the application directory and directory names with a trailing separator.
#pragma once

#include <string>

namespace qmx {

// Path without leading and trailing characters 0 to 32, ending with "\": "\" when nothing is
// left, the trimmed text unchanged when it already ends with "\", else with "\" appended.
std::string AddBackslash(const std::string& Path);

// The directory of the running program file, from the name the system reports for the running
// module (never the command line or the current directory), ending with its separator.
// Windows: the module file name cut after its last "\" or ":", through AddBackslash, so a
// program in a drive's root gives "C:\". A folder whose name the ANSI code page cannot hold
// is given by its short (8.3) name; without one, EInOutError says so. The portable build
// reads /proc/self/exe and, since its file names use "/", cuts after the last "/" and returns
// the directory ending with "/".
std::string GetAppPath();

#ifdef _WIN32
// The directory of the running program file as the module file name gives it, in UTF-16 and
// unconverted: cut after its last "\" or ":". GetAppPath is its ANSI form.
std::wstring GetAppFolderW();
// The same in UTF-8, for units that take folder names in full (the folder lock).
std::string GetAppFolderUtf8();
#endif

}  // namespace qmx
