// Unit Main: the loader's main form and start-up sequence, and the working copies of the
// application's data files.
#pragma once

#include <string>
#include <vector>

namespace qmx {

// ---------------------------------------------------------------------------------------------
// Working copies

// How long opening or creating a data file is tried again while another program holds it.
// Virus scanners, search indexers, backup and sync clients open a file right after a program
// has changed it, commonly for a second or several.
inline constexpr unsigned HeldFileRetryMs = 10000;

// Makes Target (a full file name) the RC4 transformation of the stored copy Source (a full file
// name) under the stored-copy key. Source is read whole, allowing other readers (never writers),
// and closed; the result is written over Target, which is created or cut to its new length.
// A read-only Target is the loader's own working copy and is made writable.
// Failures pass on as exceptions ("Cannot open file %s", "Cannot create file %s", "Stream read
// error", "Stream write error", "Out of memory"); a Target whose writing failed part-way is
// removed, so that no part of plain data stays behind.
//
// On Windows an open or create that fails with a sharing or lock violation or with access
// denied (a file whose deletion is pending) is tried again for RetryMs with short waits; only
// then it fails, and the message says why ("...: another program is using the file").
void MakeWorkingCopy(const std::string& Source, const std::string& Target, unsigned RetryMs = HeldFileRetryMs);

// Replaces the contents of FileName (a full file name) by their RC4 transformation under the
// scramble key. The file is opened once, with no sharing, read whole, and written over from its
// start through the same handle, so that no other program can take it between the two. A
// read-only working copy is made writable first. Retries as MakeWorkingCopy.
void ScrambleWorkingCopy(const std::string& FileName, unsigned RetryMs = HeldFileRetryMs);

// The working copies that one run of the loader has made and not yet scrambled. The scramble
// key is applied at most once to each: a second scramble would turn a copy back into plain data.
class TWorkingCopies {
 public:
  explicit TWorkingCopies(unsigned RetryMs = HeldFileRetryMs) : FRetryMs(RetryMs) {}

  // MakeWorkingCopy, after which Target counts as plain.
  void Make(const std::string& Source, const std::string& Target);
  bool AnyPlain() const { return !FPlain.empty(); }

  // Scrambles every copy that is still plain, each on its own, so that a failure on one does not
  // stop the others. A copy whose scramble fails is removed instead where that is possible. Each
  // copy is taken off the list before its scramble is tried, so it is never tried twice. Raises
  // the first failure once all were tried.
  void ScrambleAll();

 private:
  std::vector<std::string> FPlain;
  unsigned FRetryMs;
};

}  // namespace qmx

// ---------------------------------------------------------------------------------------------
// Main form (Windows only)
#ifdef _WIN32
#include "MainForm.h"
#endif
