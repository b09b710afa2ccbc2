// What the tool writes for the user: text lines that may hold file names in full, and the
// progress bar.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qmxtool {

// Writes UTF-8 text to stdout or stderr. A Windows console gets it through the wide call, so
// that every name shows as it is; a file or pipe gets the UTF-8 bytes.
void WriteText(std::FILE* stream, const std::string& text);

// Shows how far a command has come, on a terminal only: one bar line on standard error, redrawn in
// place. Where standard error is a file or a pipe nothing is written. Counts are 64-bit, so files
// past 2 GiB show right.
class ProgressView {
 public:
  explicit ProgressView(const char* command);
  // Whether standard error is a terminal (a console on Windows), where progress is shown.
  static bool Shown();
  // Ends the bar's line on a terminal, also when the command fails: its message then starts on a
  // line of its own.
  ~ProgressView();
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;

  // done of total is the measure of the bar; detail says what the bytes are.
  void Show(int64_t done, int64_t total, const std::string& detail);

 private:
  const char* FCommand;
  bool FTerminal;
  bool FOpenLine = false;
  int FLastPercent = -1;
  size_t FLastLength = 0;
};

}  // namespace qmxtool
