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

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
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

ProgressView::ProgressView(const char* command) : FCommand(command), FTerminal(IsTerminal(stderr)) {}

ProgressView::~ProgressView() {
  if (FOpenLine) std::fputc('\n', stderr);
}

void ProgressView::Show(int64_t done, int64_t total, const std::string& detail) {
  const int percent = total <= 0 ? 100 : static_cast<int>(std::clamp<int64_t>(done * 100 / total, 0, 100));
  if (!FTerminal && percent == FLastPercent) return;
  FLastPercent = percent;
  FOpenLine = FTerminal;
  if (FTerminal) {
    constexpr int width = 40;
    const int filled = percent * width / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%%  %s", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), '.').c_str(), percent, detail.c_str());
  } else {
    std::fprintf(stderr, "%s: %d%% %s\n", FCommand, percent, detail.c_str());
  }
  std::fflush(stderr);
}

}  // namespace qmxtool
