// Feeds arbitrary bytes to the upgrade package reader: the header parser directly, and the whole
// package check (magic, version, lengths, signature, then the header) through a file.
//
// The parser either returns a header or raises EUpgrade; a header it accepts must be written back
// to exactly the bytes it was read from. Anything else (a crash, a read outside the input, another
// exception type) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "KX_UpgradeReader.h"
#include "KX_UpgradeWriter.h"
#include "QmxUpgradeKey.h"

namespace {

// The build's publisher key; fuzzed inputs are not signed with it, so the package check stops at
// the signature unless the input reaches a refusal before.
qmx::kx_upgrade::TPublicKey Key() {
  qmx::kx_upgrade::TPublicKey key;
  std::memcpy(key.data(), qmx::keys::UpgradePublicKey, key.size());
  return key;
}

std::string PackageFile() {
  static const std::string name = "/tmp/qmx-package-fuzz-" + std::to_string(getpid()) + ".qup";
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    qmx::TUpgradeHeader header = qmx::ParseUpgradeHeader(data, size);
    const std::vector<uint8_t> again = qmx::WriteUpgradeHeader(header);
    if (again.size() != header.HeaderLength || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
  } catch (const qmx::EUpgrade&) {
  }

  FILE* f = std::fopen(PackageFile().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    qmx::TUpgradePackage package(PackageFile(), Key());
  } catch (const qmx::EUpgrade&) {
  }
  return 0;
}
