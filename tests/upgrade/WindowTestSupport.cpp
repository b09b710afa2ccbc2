/*
 * Gives upgrade tests two kinds of check: folder contents compared byte for byte, and another
 * process's windows found by text and clicked. Folders become maps from relative name to bytes, so
 * a snapshot from Tree can serve later as SameTree's expected value. FinishUpgrade comes last for
 * a process, since it closes the handle.
 */
#include "WindowTestSupport.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qmx::e2e {

std::string TestDirectory() {
  char buf[MAX_PATH * 2];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  const std::string path(buf, n);
  return path.substr(0, path.find_last_of('\\') + 1);
}

// Binary mode keeps CR LF pairs intact; a file that cannot be opened reads as empty.
std::string ReadPath(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  // Directories get no entry, so an empty folder goes unnoticed in comparisons.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      // Copying by iterators works whether the UTF-8 string has char or char8_t elements.
      const auto name = fs::relative(e.path(), root).generic_u8string();
      files[std::string(name.begin(), name.end())] = ReadPath(e.path());
    }
  return files;
}

testing::AssertionResult SameTree(const fs::path& actual, const std::map<std::string, std::string>& expected) {
  const auto found = Tree(actual);
  if (found == expected) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  for (const auto& [name, bytes] : expected) {
    const auto it = found.find(name);
    if (it == found.end())
      failure << "missing: " << name << "; ";
    else if (it->second != bytes)
      failure << "differs: " << name << "; ";
  }
  // The first loop sees only expected names; extra files need this second pass.
  for (const auto& [name, bytes] : found)
    if (!expected.count(name)) failure << "left over: " << name << "; ";
  return failure;
}

std::string TextOf(HWND wnd) {
  char text[512]{};
  GetWindowTextA(wnd, text, sizeof text);
  return text;
}

namespace {

struct TChildSearch {
  std::string Text;
  bool VisibleOnly;
  HWND Found = nullptr;
};

BOOL CALLBACK FindChild(HWND c, LPARAM lp) {
  auto* s = reinterpret_cast<TChildSearch*>(lp);
  if (TextOf(c) == s->Text && (!s->VisibleOnly || IsWindowVisible(c))) {
    s->Found = c;
    // FALSE ends the enumeration, so the first match is kept.
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HWND ChildWithText(HWND parent, const std::string& text, bool VisibleOnly) {
  TChildSearch s{text, VisibleOnly};
  EnumChildWindows(parent, &FindChild, reinterpret_cast<LPARAM>(&s));
  return s.Found;
}

DWORD FinishUpgrade(PROCESS_INFORMATION& pi) {
  DWORD code = DWORD(-1);
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(qmxtest::Scaled(15000))) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "QmxUpgrade.exe did not end";
    TerminateProcess(pi.hProcess, 99);
    // TerminateProcess returns before the process has ended; without this wait the exit code could
    // still read STILL_ACTIVE instead of 99.
    WaitForSingleObject(pi.hProcess, 5000);
  }
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  pi.hProcess = nullptr;
  return code;
}

void Click(HWND wnd) {
  SetForegroundWindow(GetAncestor(wnd, GA_ROOT));
  PumpMessages(200);
  ClickWindow(wnd);
}

}  // namespace qmx::e2e
