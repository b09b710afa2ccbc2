// qmx_delta: the delta's maker and applier as a process, for bench/delta-bench.sh and for
// making the fuzz seeds.
//   qmx_delta delta OLD NEW DELTA [--x86=auto|on|off]
//   qmx_delta undelta OLD DELTA NEW
#include <cstdio>
#include <cstring>
#include <string>

#include "KX_Delta.h"
#include "KX_DeltaMaker.h"

// Exits with 0 when the command completes, 1 when an Exception stops it, and 2 when the command or
// the argument count fits neither form.
int main(int argc, char** argv) {
  using namespace qmx;
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "delta" && (argc == 5 || argc == 6)) {
      kx_delta::TX86Choice x86 = kx_delta::TX86Choice::Auto;
      // The option is checked before any file is opened, so a misspelt one throws while DELTA is
      // still untouched.
      if (argc == 6) {
        const std::string o = argv[5];
        if (o == "--x86=on") x86 = kx_delta::TX86Choice::On;
        else if (o == "--x86=off") x86 = kx_delta::TX86Choice::Off;
        else if (o != "--x86=auto") throw Exception("unknown option " + o);
      }
      // The inputs open first: if OLD or NEW cannot be opened, the throw comes before fmCreate
      // makes or empties the output.
      TFileStream oldFile(argv[2], fmOpenRead | fmShareDenyWrite), newFile(argv[3], fmOpenRead | fmShareDenyWrite);
      TFileStream out(argv[4], fmCreate);
      kx_delta::MakeDelta(oldFile, newFile, out, x86);
      return 0;
    }
    if (command == "undelta" && argc == 5) {
      TFileStream oldFile(argv[2], fmOpenRead | fmShareDenyWrite), delta(argv[3], fmOpenRead | fmShareDenyWrite);
      TFileStream out(argv[4], fmCreate);
      // The delta takes up its whole file, so the file's size is the length passed.
      kx_delta::Apply(oldFile, delta, delta.Size(), out);
      return 0;
    }
    std::fprintf(stderr, "usage: qmx_delta delta OLD NEW DELTA [--x86=auto|on|off]\n       qmx_delta undelta OLD DELTA NEW\n");
    return 2;
  } catch (const Exception& e) {
    std::fprintf(stderr, "qmx_delta: %s\n", e.Message().c_str());
    return 1;
  }
}
