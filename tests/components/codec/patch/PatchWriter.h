// A small writer of upgrade patches, for tests and benchmarks: single blocks spelled out field by
// field (also broken ones), and whole patches made from an (old, new) pair.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KX_CRC.h"

namespace patchwriter {

inline void PutInt32(std::string& s, int64_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(u >> (8 * i)));
}

inline uint32_t Crc(const std::string& s) { return qmx::CalcCRC32(s.data(), static_cast<int32_t>(s.size())); }

struct Record {
  uint16_t Length;
  int32_t Source;  // 1-based in the old chunk
  int32_t Target;  // 1-based in the rebuilt chunk
};

// The 9-byte end block.
inline std::string EndBlock(int32_t oldLength = 0) {
  std::string s;
  PutInt32(s, oldLength);
  s.push_back(0);
  PutInt32(s, 0);
  return s;
}

inline std::string RawBlock(int32_t oldLength, const std::string& bytes) {
  std::string s;
  PutInt32(s, oldLength);
  s.push_back(0);
  PutInt32(s, static_cast<int64_t>(bytes.size()));
  PutInt32(s, Crc(bytes));
  return s + bytes;
}

// Field by field; the two checksums are given, so that broken blocks can be written too.
inline std::string DiffBlockRaw(int64_t oldLength, uint32_t newCrc, uint32_t oldCrc, int64_t literalLength,
                                int64_t tableLength, const std::string& literals, const std::string& table) {
  std::string s;
  PutInt32(s, oldLength);
  s.push_back(1);
  PutInt32(s, newCrc);
  PutInt32(s, oldCrc);
  PutInt32(s, literalLength);
  PutInt32(s, tableLength);
  return s + literals + table;
}

inline std::string Table(const std::vector<Record>& records) {
  std::string t;
  for (const Record& r : records) {
    t.push_back(static_cast<char>(r.Length & 0xFF));
    t.push_back(static_cast<char>(r.Length >> 8));
    t += "\xEF\xBE";  // the two bytes that the reader skips
    PutInt32(t, r.Source);
    PutInt32(t, r.Target);
  }
  return t;
}

// A well-formed diff block whose old chunk is oldChunk and whose rebuilt chunk is rebuilt.
inline std::string DiffBlock(const std::string& oldChunk, const std::string& literals,
                             const std::vector<Record>& records, const std::string& rebuilt) {
  const std::string t = Table(records);
  return DiffBlockRaw(static_cast<int64_t>(oldChunk.size()), Crc(rebuilt), Crc(oldChunk),
                      static_cast<int64_t>(literals.size()), static_cast<int64_t>(t.size()), literals, t);
}

// Describes newChunk as copies out of oldChunk and literal bytes. Matches of 8 bytes or more are
// found through a hash of the 8 bytes at each old position (last one wins); between them the new
// bytes become literals. Returns a raw block when nothing matches.
inline std::string EncodeBlock(const std::string& oldChunk, const std::string& newChunk) {
  constexpr int kMin = 8;
  constexpr unsigned kBits = 18;
  std::vector<int32_t> index(size_t{1} << kBits, -1);
  auto hash = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  };
  for (size_t i = 0; i + kMin <= oldChunk.size(); ++i) index[hash(oldChunk.data() + i)] = static_cast<int32_t>(i);

  std::string literals;
  std::vector<Record> records;
  size_t i = 0;
  size_t pending = 0;  // literal bytes since the last record
  while (i < newChunk.size()) {
    if (i + kMin <= newChunk.size()) {
      const int32_t c = index[hash(newChunk.data() + i)];
      if (c >= 0 && std::memcmp(oldChunk.data() + c, newChunk.data() + i, kMin) == 0) {
        size_t n = kMin;
        const size_t limit = std::min<size_t>({65535, oldChunk.size() - static_cast<size_t>(c), newChunk.size() - i});
        while (n < limit && oldChunk[static_cast<size_t>(c) + n] == newChunk[i + n]) ++n;
        records.push_back({static_cast<uint16_t>(n), c + 1, static_cast<int32_t>(i + 1)});
        i += n;
        pending = 0;
        continue;
      }
    }
    literals.push_back(newChunk[i]);
    ++pending;
    ++i;
  }
  if (records.empty()) return RawBlock(static_cast<int32_t>(oldChunk.size()), newChunk);
  if (pending > 0) records.push_back({0, 1, static_cast<int32_t>(newChunk.size() + 1)});
  return DiffBlock(oldChunk, literals, records, newChunk);
}

// A whole patch: new is cut into blocks of blockSize bytes, and block k is described against the
// old bytes at the same offset (so each block consumes blockSize old bytes while there are any).
inline std::string MakePatch(const std::string& old, const std::string& neu, size_t blockSize = 1 << 20) {
  std::string patch;
  size_t oldPos = 0;
  for (size_t pos = 0; pos < neu.size(); pos += blockSize) {
    const std::string newChunk = neu.substr(pos, blockSize);
    const std::string oldChunk = oldPos < old.size() ? old.substr(oldPos, blockSize) : std::string();
    oldPos += oldChunk.size();
    patch += EncodeBlock(oldChunk, newChunk);
  }
  return patch + EndBlock();
}

}  // namespace patchwriter
