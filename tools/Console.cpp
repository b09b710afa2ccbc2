#include "Console.h"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qmxtool {

namespace {

// A console (terminal) that a person watches, not a file, a pipe or NUL. On Windows _isatty also
// says yes for NUL and other character devices; only a console has a console mode.
bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &mode) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

}  // namespace

void WriteText(std::FILE* stream, const std::string& text) {
#ifdef _WIN32
  const HANDLE console = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!text.empty() && GetConsoleMode(console, &mode)) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    std::fflush(stream);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

bool ProgressView::Shown() { return IsTerminal(stderr); }

ProgressView::ProgressView(const char* command) : FCommand(command), FTerminal(IsTerminal(stderr)) {}

ProgressView::~ProgressView() {
  if (FOpenLine) std::fputc('\n', stderr);
}

void ProgressView::Show(int64_t done, int64_t total, const std::string& detail) {
  // A script or a log that captures standard error gets no progress at all.
  if (!FTerminal) return;
  const int percent = total <= 0 ? 100 : static_cast<int>(std::clamp<int64_t>(done * 100 / total, 0, 100));
  // Redrawn when the whole percentage moves on: a terminal gets at most about a hundred updates.
  if (percent == FLastPercent) return;
  FLastPercent = percent;
  FOpenLine = true;
  constexpr int width = 40;
  const int filled = percent * width / 100;
  std::string line = std::string(FCommand) + ": [" + std::string(static_cast<size_t>(filled), '#') +
                     std::string(static_cast<size_t>(width - filled), '.') + "] " +
                     (percent < 100 ? percent < 10 ? "  " : " " : "") + std::to_string(percent) + "%  " + detail;
  // One line, redrawn in place: what a longer line before left over is blanked out (no escape
  // sequences, which older Windows consoles print as they are).
  const size_t length = line.size();
  if (length < FLastLength) line.append(FLastLength - length, ' ');
  FLastLength = length;
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
}

}  // namespace qmxtool
