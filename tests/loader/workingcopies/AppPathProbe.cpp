// Writes GetAppPath() of this program into the file named by its first argument.
#include <cstdio>

#include "KX_Path.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 3;
  const std::string path = qmx::GetAppPath();
  std::fwrite(path.data(), 1, path.size(), out);
  return std::fclose(out) == 0 ? 0 : 4;
}
