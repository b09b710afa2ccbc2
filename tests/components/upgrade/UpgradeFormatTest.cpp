// SHA-256 against its published vectors, the names a package may carry, and the header's
// round trip and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "KX_Sha256.h"
#include "KX_UpgradeFormat.h"
#include "KX_UpgradeReader.h"
#include "KX_UpgradeWriter.h"
#include "ResStrings.h"
#include "TestFiles.h"

namespace {

// The largest single allocation since the last reset, for the header parser's reservation.
size_t LargestAllocation = 0;

}  // namespace

// The replaced operators take their memory from malloc and give it back to free, as a pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t Size) {
  // Every ordinary allocation of the test program passes through here, so a test sets the counter
  // to 0 just before the call it measures and reads it straight after. The counter has no lock and
  // therefore suits measurements on one thread.
  LargestAllocation = std::max(LargestAllocation, Size);
  // malloc(0) may return null, which would be taken for a lack of memory, while operator new must
  // give a usable pointer even for size 0. One byte is requested in that case.
  if (void* p = std::malloc(Size == 0 ? 1 : Size)) return p;
  throw std::bad_alloc();
}
// Forwarding keeps array allocations in the same count and on the same malloc and free pair.
void* operator new[](size_t Size) { return operator new(Size); }
void operator delete(void* P) noexcept { std::free(P); }
void operator delete[](void* P) noexcept { std::free(P); }
void operator delete(void* P, size_t) noexcept { std::free(P); }
void operator delete[](void* P, size_t) noexcept { std::free(P); }
#pragma GCC diagnostic pop

namespace {

// Writes the high half of each byte first and in lower case, as the expected digests are spelled:
// 0xe3 gives digits[14] and digits[3], "e3".
std::string Hex(const qmx::TSha256Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

// The message to hash is Input written Repeat times, which lets the table state a million 'a'
// without a literal of that length. Digest is lower-case hex and is compared as text with the
// result of Hex.
struct ShaVector {
  std::string Input;
  size_t Repeat;
  const char* Digest;
};

// FIPS 180-2 and the NIST example vectors.
const ShaVector ShaVectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55, 56 and 64 bytes: the padding's edge cases.
    {std::string(55, 'a'), 1, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), 1, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(64, 'a'), 1, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

TEST(Sha256, PublishedVectorsInOneCallAndInPieces) {
  for (const ShaVector& v : ShaVectors) {
    std::string whole;
    for (size_t i = 0; i < v.Repeat; ++i) whole += v.Input;
    // The failure text shows at most 20 characters of the input, since the longest message would
    // flood the log.
    EXPECT_EQ(Hex(qmx::TKX_Sha256::Hash(whole.data(), whole.size())), v.Digest) << v.Input.substr(0, 20);
    // Pieces of 1, 63 and 65 bytes cross the block boundaries at every offset.
    for (size_t piece : {size_t(1), size_t(63), size_t(65)}) {
      // Each piece size starts with a new hasher, so no state is carried over from the previous
      // Final.
      qmx::TKX_Sha256 sha;
      // The last piece may be shorter: 112 bytes in pieces of 65 go in as 65 and 47. For the empty
      // message the loop makes no Update call, so Final alone has to yield the digest of no data.
      for (size_t at = 0; at < whole.size(); at += piece)
        sha.Update(whole.data() + at, std::min(piece, whole.size() - at));
      EXPECT_EQ(Hex(sha.Final()), v.Digest) << "pieces of " << piece;
    }
  }
}

struct NameCase {
  const char* Name;
  bool Valid;
};

// Some literals are split because a hex escape takes in all hex digits that follow it: without the
// break, the 'b' and 'e' of "bersicht" would become part of \x9C. The reserved names are refused
// in either case of letters, and QMXUPGRD also with whatever follows its dot, while QMXUPGRDX is
// an ordinary name.
const NameCase NameCases[] = {
    {"QMX.EXE", true},
    {"data/sub folder/file with blanks.txt", true},
    {"\xC3\x9C"
     "bersicht/\xE6\x97\xA5\xE6\x9C\xAC.txt",
     true},                      // Übersicht/日本.txt
    {"sub/QMXSTART.LCK", true},  // only the folder's top is reserved
    {"QMXUPGRDX", true},
    {"", false},
    {"/etc/passwd", false},
    {"../outside", false},
    {"a/../../outside", false},
    {"a/./b", false},
    {".", false},
    {"C:evil", false},
    {"C:/evil", false},
    {"a\\b", false},
    {"a//b", false},
    {"a/", false},
    {"QMXSTART.LCK", false},
    {"qmxupgrd.jnl", false},
    {"QMXUPGRD.0.new", false},
    {"CON", false},
    {"sub/aux.txt", false},
    {"lpt1", false},
    {"trailing.", false},
    {"trailing ", false},
    {"a*b", false},
    {"a\x01"
     "b",
     false},
    {"\xFF\xFE", false},      // not UTF-8
    {"\xC0\xAF", false},      // overlong "/"
    {"\xED\xA0\x80", false},  // a surrogate
};

TEST(UpgradeNames, WhatAnInstallationCanHold) {
  for (const NameCase& c : NameCases) EXPECT_EQ(qmx::kx_upgrade::IsValidEntryName(c.Name), c.Valid) << c.Name;
}

// The sizes are chosen so that an entry of each kind can be written as it stands: 20 data bytes
// for a new file of 20, 15 for a patch, and 36 for a delta, whose new file is therefore 40 bytes,
// as a delta must be shorter than its file. Fields that a kind does not use are filled too; the
// round trip shows that they are not carried.
qmx::TUpgradeEntry Entry(qmx::TUpgradeEntryKind Kind, const std::string& Name) {
  qmx::TUpgradeEntry e;
  e.Kind = Kind;
  e.Name = Name;
  e.OldSize = 10;
  e.OldHash.fill(1);
  e.NewSize = Kind == qmx::TUpgradeEntryKind::Delta ? 40 : 20;
  e.NewHash.fill(2);
  e.DataLength = Kind == qmx::TUpgradeEntryKind::Patched ? 15 : Kind == qmx::TUpgradeEntryKind::Delta ? 36 : 20;
  return e;
}

// One entry of each kind, in an order the tests rely on: they change entries by index, and index 3
// is the removed file. HeaderLength is left for WriteUpgradeHeader to set. PayloadLength is an
// arbitrary 1234 and not the sum of the data lengths (15 + 20 + 20 + 36 = 91), so these tests also
// expect the header parser not to compare the two.
qmx::TUpgradeHeader SampleHeader() {
  qmx::TUpgradeHeader h;
  h.FromVersion = "1.0";
  h.ToVersion = "2.0 \xC3\xA9t\xC3\xA9";
  h.KeyId = {1, 2, 3, 4, 5, 6, 7, 8};
  h.PayloadLength = 1234;
  h.Entries = {Entry(qmx::TUpgradeEntryKind::Patched, "QMX.EXE"), Entry(qmx::TUpgradeEntryKind::Whole, "a/b c.txt"),
               Entry(qmx::TUpgradeEntryKind::Added, "\xC3\x9C/x"), Entry(qmx::TUpgradeEntryKind::Removed, "gone.dat"),
               Entry(qmx::TUpgradeEntryKind::Delta, "QMX.DLL")};
  return h;
}

TEST(UpgradeHeader, RoundTrip) {
  qmx::TUpgradeHeader h = SampleHeader();
  const std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
  // WriteUpgradeHeader stores the length in the header it is given, which is why h cannot be
  // const.
  EXPECT_EQ(h.HeaderLength, bytes.size());
  const qmx::TUpgradeHeader back = qmx::ParseUpgradeHeader(bytes.data(), bytes.size());
  EXPECT_EQ(back.FromVersion, h.FromVersion);
  EXPECT_EQ(back.ToVersion, h.ToVersion);
  EXPECT_EQ(back.KeyId, h.KeyId);
  EXPECT_EQ(back.PayloadLength, h.PayloadLength);
  EXPECT_EQ(back.HeaderLength, h.HeaderLength);
  // A fatal check, because the loop below indexes both lists by the same i.
  ASSERT_EQ(back.Entries.size(), h.Entries.size());
  for (size_t i = 0; i < h.Entries.size(); ++i) {
    const auto &a = back.Entries[i], &b = h.Entries[i];
    EXPECT_EQ(a.Kind, b.Kind);
    EXPECT_EQ(a.Name, b.Name);
    // Only fields that the entry's kind carries can come back. The removed entry has a DataLength
    // of 20 in the sample, but 0 is expected after parsing.
    EXPECT_EQ(a.HasOld() ? a.OldSize : 0, b.HasOld() ? b.OldSize : 0);
    EXPECT_EQ(a.HasNew() ? a.NewHash : qmx::TSha256Digest{}, b.HasNew() ? b.NewHash : qmx::TSha256Digest{});
    EXPECT_EQ(a.DataLength, b.HasNew() ? b.DataLength : 0);
  }
}

// Takes a copy, since writing sets HeaderLength. The write stands outside the try, so a refusal by
// the writer fails the test instead of passing for the parser's. "accepted" matches none of the
// texts the callers look for.
std::string ParseError(qmx::TUpgradeHeader h) {
  const std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
  try {
    qmx::ParseUpgradeHeader(bytes.data(), bytes.size());
  } catch (const qmx::EUpgrade& e) {
    return e.Message();
  }
  return "accepted";
}

TEST(UpgradeHeader, RefusesNamesTwiceAFileAsAFolderAndBadSizes) {
  // Only the start of the text is compared, because the detail after it differs from case to case;
  // each case's Expected looks for that part.
  const std::string damaged = qmx::LoadResString(qmx::TResString::SUpgradeDamaged).substr(0, 30);
  struct Case {
    const char* What;
    std::function<void(qmx::TUpgradeHeader&)> Change;
    std::string Expected;
  } cases[] = {
      {"same name in another case", [](auto& h) { h.Entries[3].Name = "qmx.exe"; }, "same name as 'QMX.EXE'"},
      {"a file that is another's folder", [](auto& h) { h.Entries[3].Name = "a/b c.txt/d"; },
       "'a/b c.txt/d' that an installation cannot hold: it needs a folder where the file 'a/b c.txt' is"},
      {"a folder that is a file", [](auto& h) { h.Entries.push_back(Entry(qmx::TUpgradeEntryKind::Added, "a")); },
       "'a' that an installation cannot hold: Windows cannot hold it as a file, since 'a/b c.txt' needs"},
      {"a file larger than 2^48", [](auto& h) { h.Entries[3].OldSize = uint64_t(1) << 49; }, "out of bounds"},
  };
  for (const Case& c : cases) {
    // A fresh sample for each case, so that a refusal can come only from that case's own change.
    qmx::TUpgradeHeader h = SampleHeader();
    c.Change(h);
    const std::string message = ParseError(h);
    EXPECT_EQ(message.substr(0, 30), damaged) << c.What << ": " << message;
    EXPECT_NE(message.find(c.Expected), std::string::npos) << c.What << ": " << message;
  }
}

// One rule for an entry's data length (kx_upgrade::DataLengthFits): the writer refuses to write
// exactly what the reader refuses to read, and the reader names the field.
TEST(UpgradeHeader, DataLengthsFollowOneRuleForWriterAndReader) {
  using K = qmx::TUpgradeEntryKind;
  // The pairs stand on both sides of each bound. Whole and added files need a data length equal to
  // the new size. A patch may have 9 to 0x7FFFFFFF bytes whatever the new size, even 9 for a file
  // of 5. A delta needs at least 12 bytes and fewer than the new file, so 13 bytes is the smallest
  // file it can serve.
  const struct {
    K Kind;
    uint64_t DataLength, NewSize;
    bool Fits;
  } cases[] = {
      {K::Whole, 20, 20, true},
      {K::Whole, 19, 20, false},
      {K::Added, 0, 0, true},
      {K::Added, 21, 20, false},
      {K::Patched, 9, 5, true},
      {K::Patched, 8, 100, false},  // shorter than an end block
      {K::Patched, 0x7FFFFFFF, 100, true},
      {K::Patched, 0x80000000, 100, false},
      {K::Delta, 12, 13, true},
      {K::Delta, 11, 100, false},  // shorter than a delta's header
      {K::Delta, 999, 1000, true},
      {K::Delta, 1000, 1000, false},  // not shorter than the file
      {K::Delta, 12, 12, false},
      {K::Delta, 0, 0, false},
  };
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(int(c.Kind)) + ": " + std::to_string(c.DataLength) + " of " + std::to_string(c.NewSize);
    EXPECT_EQ(qmx::kx_upgrade::DataLengthFits(c.Kind, c.DataLength, c.NewSize), c.Fits) << what;
    qmx::TUpgradeHeader h;
    h.Entries = {Entry(c.Kind, "f")};
    h.Entries[0].NewSize = c.NewSize;
    h.Entries[0].DataLength = c.DataLength;
    if (c.Fits) {
      const std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
      const qmx::TUpgradeHeader back = qmx::ParseUpgradeHeader(bytes.data(), bytes.size());
      EXPECT_EQ(back.Entries[0].DataLength, c.DataLength) << what;
      continue;
    }
    EXPECT_THROW(qmx::WriteUpgradeHeader(h), qmx::EUpgrade) << what;
    // The same entry written as a whole (or added) file, then given its kind and data length: the
    // kind is the entry's first byte, the data length its last eight.
    h.Entries[0].Kind = c.Kind == K::Added ? K::Added : K::Whole;
    h.Entries[0].DataLength = c.NewSize;
    std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
    // The 2 + 2 + 4 bytes are the lengths of the two version texts, both empty here, and the entry
    // count. With a version text set, kindAt would move. lengthAt holds because the only entry
    // ends the header.
    const size_t kindAt = qmx::kx_upgrade::FixedHeaderLength + 2 + 2 + 4, lengthAt = bytes.size() - 8;
    bytes[kindAt] = static_cast<uint8_t>(c.Kind);
    // Lowest byte first: 1000 is 0x3E8 and is stored as E8 03 and six zeros.
    for (size_t i = 0; i < 8; ++i) bytes[lengthAt + i] = static_cast<uint8_t>(c.DataLength >> (8 * i));
    try {
      qmx::ParseUpgradeHeader(bytes.data(), bytes.size());
      ADD_FAILURE() << what << " accepted";
    } catch (const qmx::EUpgrade& e) {
      // The offset shows that the data length was refused, and not the kind that was changed along
      // with it.
      EXPECT_NE(e.Message().find("offset " + std::to_string(lengthAt)), std::string::npos)
          << what << ": " << e.Message();
    }
  }
  // Kinds beyond the five are refused too.
  qmx::TUpgradeHeader h;
  h.Entries = {Entry(K::Whole, "f")};
  std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
  // The values just outside 1 to 5, and the largest a byte can hold. The same byte is overwritten
  // each time, so one buffer serves all three.
  for (const uint8_t kind : {0, 6, 255}) {
    bytes[qmx::kx_upgrade::FixedHeaderLength + 8] = kind;
    EXPECT_THROW(qmx::ParseUpgradeHeader(bytes.data(), bytes.size()), qmx::EUpgrade) << int(kind);
  }
}

// A short header that states many entries is refused without a reservation for all of them:
// the parser reserves no more entries than the header's length can hold.
TEST(UpgradeHeader, AShortHeaderStatingManyEntriesReservesNoRoomForThem) {
  qmx::TUpgradeHeader h;
  std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);  // no versions, no entries
  // Without entries the count is the last field of the header.
  const size_t countAt = bytes.size() - 4;
  // 100000 would need at least 6.4 MB, as each entry holds two digests of 32 bytes; 3 is just one
  // more than the added room can hold.
  for (const uint32_t count : {100000u, 3u}) {
    std::vector<uint8_t> changed = bytes;
    for (int i = 0; i < 4; ++i) changed[countAt + static_cast<size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
    changed.resize(changed.size() + 100);  // room for two of the shortest entries
    // The header states its own length at byte 12. It must agree with the longer buffer, or the
    // parser could refuse the length before it reaches the entry count.
    const uint32_t length = static_cast<uint32_t>(changed.size());
    for (int i = 0; i < 4; ++i) changed[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    // Reset only now, so that the copy and the resize above are not counted. What the parser
    // allocates for its exception is.
    LargestAllocation = 0;
    EXPECT_THROW(qmx::ParseUpgradeHeader(changed.data(), changed.size()), qmx::EUpgrade) << count;
    EXPECT_LT(LargestAllocation, 4096u) << count;
  }
}

TEST(UpgradeHeader, RefusesEveryCutAndAForeignMagic) {
  qmx::TUpgradeHeader h = SampleHeader();
  std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
  // Each proper prefix is tried, from no bytes at all to all but the last, while the stated header
  // length stays that of the full header.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_THROW(qmx::ParseUpgradeHeader(bytes.data(), cut), qmx::EUpgrade) << cut;
  // Byte 3 belongs to the magic, which ends before the version at byte 8. The text expected is
  // that of a file which is no package, not of a damaged one.
  bytes[3] ^= 1;
  try {
    qmx::ParseUpgradeHeader(bytes.data(), bytes.size());
    FAIL() << "accepted";
  } catch (const qmx::EUpgrade& e) {
    EXPECT_EQ(e.Message(), qmx::LoadResString(qmx::TResString::SUpgradeNotPackage));
  }
}

// Format version 2: the entry's second byte is its flags, bit 0 a stored copy, on entries with new
// data only.
TEST(UpgradeHeader, TheFlagsByteMarksStoredCopiesAndNothingElse) {
  qmx::TUpgradeHeader h = SampleHeader();
  // Marks entries 0 and 2 and leaves 1 plain, so a flag that slipped to a neighbour would show.
  // QMX.EXE is no stored copy's name, yet its flag is accepted: the header does not tie the flag
  // to names.
  for (int i = 0; i < 3; ++i) h.Entries[static_cast<size_t>(i)].StoredCopy = i != 1;
  std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
  const qmx::TUpgradeHeader back = qmx::ParseUpgradeHeader(bytes.data(), bytes.size());
  for (size_t i = 0; i < h.Entries.size(); ++i) EXPECT_EQ(back.Entries[i].StoredCopy, i == 0 || i == 2) << i;

  // The flags byte of an entry: two bytes before its name's length.
  auto flagsAt = [&](const std::string& Name) {
    // An entry begins with its kind, its flags and the two-byte length of its name, so with the
    // name at n the flags are at n - 3. The first match is taken, which works because the sample's
    // names occur nowhere earlier in the header.
    const auto at = std::search(bytes.begin(), bytes.end(), Name.begin(), Name.end());
    return static_cast<size_t>(at - bytes.begin()) - 3;
  };
  EXPECT_EQ(bytes[flagsAt("QMX.EXE")], 1);
  EXPECT_EQ(bytes[flagsAt("a/b c.txt")], 0);
  // 3 adds an unknown bit to the valid one, 0x80 is an unknown bit alone, and 1 is the valid bit
  // on a removed file, which has no new data.
  for (const auto& [name, flags] :
       {std::pair<std::string, uint8_t>("QMX.EXE", 3), {"a/b c.txt", 0x80}, {"gone.dat", 1}}) {
    std::vector<uint8_t> changed = bytes;
    changed[flagsAt(name)] = flags;
    try {
      qmx::ParseUpgradeHeader(changed.data(), changed.size());
      ADD_FAILURE() << name << " with flags " << int(flags) << " accepted";
    } catch (const qmx::EUpgrade& e) {
      EXPECT_NE(e.Message().find("offset " + std::to_string(flagsAt(name))), std::string::npos) << e.Message();
      EXPECT_EQ(e.Reason(), qmx::TUpgradeFailure::NotPackage);
    }
  }
  // The writer never makes what the reader refuses.
  h.Entries[3].StoredCopy = true;
  // The same header was written without complaint above, so the refusal can come only from the
  // mark on the removed entry.
  EXPECT_THROW(qmx::WriteUpgradeHeader(h), qmx::EUpgrade);
}

// Versions 1 (stored copies under their own keystream) and 2 (stored copies in plain) are refused
// with the text that asks for a new package; later ones as unknown.
TEST(UpgradeHeader, OtherFormatVersionsAreRefusedEarlierOnesAskingForANewPackage) {
  qmx::TUpgradeHeader h = SampleHeader();
  std::vector<uint8_t> bytes = qmx::WriteUpgradeHeader(h);
  // The version is two bytes, the lower one first. The high byte stays 0, so the loop below
  // changes the version through byte 8 alone. Version 0 counts as unknown, not as an earlier
  // format.
  EXPECT_EQ(bytes[8] | bytes[9] << 8, 3);
  qmxtest::TempDir dir;
  for (const uint8_t version : {1, 2, 4, 0}) {
    bytes[8] = version;
    const std::string expected =
        version == 1 || version == 2
            ? qmx::Format(qmx::LoadResString(qmx::TResString::SUpgradeFormatOld), unsigned(version))
            : qmx::Format(qmx::LoadResString(qmx::TResString::SUpgradeFormatVersion), unsigned(version));
    // The file holds the header alone, without payload or signature. The version's text is still
    // expected, so the version has to be checked before those are needed.
    qmxtest::WriteAll(dir / "package.qup", bytes);
    // Both ways in, the parser and the opening of a package file, must give the same text and
    // reason. The lambdas hold references and so see the version set in this pass.
    const std::function<void()> reads[] = {
        [&] { qmx::ParseUpgradeHeader(bytes.data(), bytes.size()); },
        [&] { qmx::TUpgradePackage(dir / "package.qup", qmx::kx_upgrade::TPublicKey{}); }};
    for (const auto& read : reads) {
      try {
        read();
        ADD_FAILURE() << "version " << int(version) << " accepted";
      } catch (const qmx::EUpgrade& e) {
        EXPECT_EQ(e.Message(), expected);
        EXPECT_EQ(e.Reason(), qmx::TUpgradeFailure::NotPackage);
      }
    }
  }
  // The comparisons above build their expected text with the same Format call and would pass even
  // if the number were missing from it. This one checks that it really appears.
  EXPECT_NE(qmx::Format(qmx::LoadResString(qmx::TResString::SUpgradeFormatOld), 2u).find("version 2, "),
            std::string::npos);
}

// The whole name has to match, apart from case: a folder before it, a suffix after it or another
// extension makes it an ordinary file.
TEST(UpgradePackageNames, StoredCopiesAreTheTwoDataFilesAtTheTopInAnyCase) {
  for (const auto& [name, stored] : {std::pair<std::string, bool>("QMXMAIN.MTQ", true),
                                     {"qmxmain.mtz", true},
                                     {"QmxMain.Mtq", true},
                                     {"QMXMAIN.MTX", false},
                                     {"data/QMXMAIN.MTQ", false},
                                     {"QMXMAIN.MTQ.bak", false},
                                     {"QMXMN.MTQ", false},
                                     {"QMXMAIN.TXT", false}})
    EXPECT_EQ(qmx::kx_upgrade::IsStoredCopyName(name), stored) << name;
}

}  // namespace
