// File names in full, for the programs beside the loader that take any name the user gives (the
// command-line tool, the upgrade program). Inside, names are carried as UTF-8; on Windows they
// reach the system as UTF-16 through the wide calls, since a name passed through the ANSI code
// page is mapped "best fit" and can reach another file ("złoty.bin" becomes "zloty.bin").
// Outside Windows a name is the bytes the system gave, passed back unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Streams.h"
#include "SysUtils.h"

namespace qmx {

// A name that cannot reach the system as it stands: not UTF-8 on Windows, a NUL character
// inside it, or a Windows name that has no UTF-8 form. Such a name is refused, never mapped.
QMX_EXCEPTION_CLASS(EFileNameError, Exception);

// The system's path for a UTF-8 name: UTF-16 on Windows, the bytes themselves elsewhere.
std::filesystem::path PathFromUtf8(const std::string& name);

// The UTF-8 form of a path. A Windows name that holds a lone surrogate (which NTFS allows) has
// none and raises EFileNameError.
std::string Utf8FromPath(const std::filesystem::path& path);
// The same with "/" between the folders on every system: the form of a relative name kept in a
// file that both Windows and Linux read.
std::string GenericUtf8FromPath(const std::filesystem::path& path);

// The program's command line, its name first, in UTF-8: on Windows read from the UTF-16 command
// line (the argv that main gets went through the ANSI code page); elsewhere argv itself.
std::vector<std::string> Utf8CommandLine(int argc, char** argv);

// A file stream named in UTF-8: the modes, sharing and texts of TFileStream, with the name in full.
class TUtf8FileStream : public TFileStream {
 public:
  TUtf8FileStream(const std::string& fileName, uint16_t mode) : TFileStream(fileName, PathFromUtf8(fileName), mode) {}
};

// The identity of the file that a path names. False when there is no such file or the system
// cannot tell.
bool GetPathIdentity(const std::filesystem::path& path, TFileIdentity& identity);

}  // namespace qmx
