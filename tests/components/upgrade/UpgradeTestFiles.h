// Installation trees for the upgrade tests: written from a map of relative UTF-8 names to
// contents, and read back as one, folders included, so that "equal" means byte for byte with
// nothing left over.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "KX_Sha256.h"
#include "KX_UpgradeFile.h"
#include "TestFiles.h"

namespace upgradetest {

// ReadTree gives every file as its Summary; Listing gives a tree written by WriteTree the same way,
// with its folders.
// Relative name -> contents; a folder is listed with a trailing "/" and no contents.
using Tree = std::map<std::string, std::string>;

// A file's contents as its size and SHA-256, so that a difference between two trees reads well.
inline std::string Summary(const std::string& Data) {
  const qmx::TSha256Digest d = qmx::TKX_Sha256::Hash(Data.data(), Data.size());
  static const char digits[] = "0123456789abcdef";
  std::string s = std::to_string(Data.size()) + " bytes, SHA-256 ";
  for (int i = 0; i < 8; ++i) s += {digits[d[i] >> 4], digits[d[i] & 15]};
  return s;
}

inline void WriteTree(const std::filesystem::path& Root, const Tree& Files) {
  for (const auto& [name, data] : Files) {
    const std::filesystem::path p = Root / qmx::PathFromUtf8(name);
    if (name.back() == '/') {
      std::filesystem::create_directories(p);
      continue;
    }
    std::filesystem::create_directories(p.parent_path());
    qmx::TUpgradeFileStream out(p, qmx::TUpgradeFileStream::CreateNew);
    out.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  }
}

inline Tree ReadTree(const std::filesystem::path& Root) {
  Tree tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Root)) {
    const std::string name = qmx::Utf8FromPath(entry.path().lexically_relative(Root));
    if (entry.is_directory()) {
      tree[name + "/"] = "";
      continue;
    }
    qmx::TUpgradeFileStream in(entry.path(), qmx::TUpgradeFileStream::ReadOnly);
    std::string data(static_cast<size_t>(in.Size()), '\0');
    in.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    tree[name] = Summary(data);
  }
  return tree;
}

inline std::string Text(size_t Size, uint32_t Seed) {
  const qmxtest::Bytes b = qmxtest::Pattern(Size, Seed);
  return std::string(b.begin(), b.end());
}

// The folders of a file list ("a/b/c" gives "a/" and "a/b/"), added to it: what ReadTree lists.
inline Tree WithFolders(Tree Files) {
  Tree out;
  for (const auto& f : Files) out[f.first] = f.first.back() == '/' ? "" : Summary(f.second);
  for (const auto& f : Files)
    for (size_t slash = f.first.find('/'); slash != std::string::npos && slash + 1 < f.first.size();
         slash = f.first.find('/', slash + 1))
      out[f.first.substr(0, slash + 1)] = "";
  return out;
}

}  // namespace upgradetest
