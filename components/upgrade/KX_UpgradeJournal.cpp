/*
 * Turns a TJournal into bytes and back, reading nothing from disk but the attributes of old files.
 * JournalOf fills the journal from a package, JournalBytes writes it field by field and seals it
 * with a SHA-256, and ParseJournal checks that hash before it reads a field. Writer and reader
 * must keep the same fields in the same order and widths, since nothing in the bytes names a
 * field. A change of layout therefore needs a new JournalVersion.
 */
#include "KX_UpgradeJournal.h"

#include <algorithm>
#include <cstring>

#include "FileNames.h"
#include "KX_Sha256.h"

namespace qmx::kx_upgrade {

namespace fs = std::filesystem;
using namespace kx_upgrade_file;

namespace {

constexpr uint8_t JournalMagic[8] = {'Q', 'M', 'X', 'U', 'J', 'N', 'L', 0x1A};
constexpr uint16_t JournalVersion = 2;

class TJournalWriter {
 public:
  void U8(uint8_t v) { B.push_back(v); }
  void U16(uint16_t v) { Int(v, 2); }
  void U32(uint32_t v) { Int(v, 4); }
  void U64(uint64_t v) { Int(v, 8); }
  void Bytes(const uint8_t* p, size_t n) { B.insert(B.end(), p, p + n); }
  // The length goes before the text as 16 bits, so s may have at most 65,535 bytes.
  void Text(const std::string& s) {
    U16(static_cast<uint16_t>(s.size()));
    B.insert(B.end(), s.begin(), s.end());
  }
  std::vector<uint8_t> B;

 private:
  // Low byte first, whatever the processor's own order: U16(0x0102) appends 02 01.
  void Int(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) B.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};

// A bounds-checked cursor whose failure sticks: once a read asks for more than is left, it and
// every later read give 0, an empty text or an untouched buffer. ParseJournal can thus read
// several fields and ask Ok() once, but must ask before it relies on them.
class TJournalReader {
 public:
  TJournalReader(const uint8_t* p, size_t n) : P(p), N(n) {}
  bool Ok() const { return FOk; }
  uint64_t Int(int n) {
    if (!Need(static_cast<size_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(P[At + static_cast<size_t>(i)]) << (8 * i);
    At += static_cast<size_t>(n);
    return v;
  }
  void Bytes(uint8_t* out, size_t n) {
    if (!Need(n)) return;
    std::memcpy(out, P + At, n);
    At += n;
  }
  std::string Text() {
    const size_t n = static_cast<size_t>(Int(2));
    if (!Need(n)) return {};
    std::string s(reinterpret_cast<const char*>(P + At), n);
    At += n;
    return s;
  }
  bool AtEnd() const { return At == N; }

 private:
  // At never passes N, so N - At cannot wrap, whereas a sum At + n could.
  bool Need(size_t n) {
    if (N - At < n) FOk = false;
    return FOk;
  }
  const uint8_t* P;
  size_t N, At = 0;
  bool FOk = true;
};

bool SafeName(const std::string& Name) {
  // The journal's names come from a checked package, and its checksum guards them; a name that
  // would leave the folder is refused all the same.
  return kx_upgrade::IsValidEntryName(Name);
}

}  // namespace

// QMXUPGRD.12.new gives "new"; QMXUPGRD.JNL has no second dot and QMXUPGRD..new no digits, so both
// give "". Case must match exactly.
std::string WorkNameKind(const std::string& Name) {
  if (Name.compare(0, 9, "QMXUPGRD.") != 0) return {};
  const size_t dot = Name.find('.', 9);
  if (dot == std::string::npos || dot == 9) return {};
  for (size_t i = 9; i < dot; ++i)
    if (Name[i] < '0' || Name[i] > '9') return {};
  const std::string suffix = Name.substr(dot + 1);
  return suffix == "new" || suffix == "old" || suffix == "del" ? suffix : std::string();
}

std::vector<uint8_t> JournalBytes(const TJournal& J) {
  TJournalWriter w;
  w.Bytes(JournalMagic, sizeof JournalMagic);
  w.U16(JournalVersion);
  w.U8(static_cast<uint8_t>(J.State));
  w.U8(0);
  w.Bytes(J.PackageHash.data(), J.PackageHash.size());
  w.Text(J.FromVersion);
  w.Text(J.ToVersion);
  w.U32(static_cast<uint32_t>(J.Entries.size()));
  for (const TJournalEntry& e : J.Entries) {
    w.U8(static_cast<uint8_t>(e.Kind));
    w.Text(e.Name);
    w.U64(e.OldSize);
    w.Bytes(e.OldHash.data(), e.OldHash.size());
    w.U64(e.NewSize);
    w.Bytes(e.NewHash.data(), e.NewHash.size());
    w.U32(e.OldAttributes);
  }
  w.U32(static_cast<uint32_t>(J.FoldersMade.size()));
  for (const std::string& f : J.FoldersMade) w.Text(f);
  // The hash is taken before it is appended, as it covers the bytes from the magic to the last
  // folder.
  const TSha256Digest check = TKX_Sha256::Hash(w.B.data(), w.B.size());
  w.Bytes(check.data(), check.size());
  return w.B;
}

// Kind stays Damaged until the last check has passed, so an early return refuses the bytes;
// Journal may be partly filled by then and must not be used.
TJournalRead ParseJournal(const std::vector<uint8_t>& Bytes) {
  TJournalRead r;
  // At least 8 + 4 + 32 + 32 = 76 bytes: magic, the version, state and reserved bytes, the
  // package's hash and the checksum. This also keeps the subtractions of 32 below from wrapping.
  if (Bytes.size() < sizeof JournalMagic + 4 + 32 + 32 ||
      std::memcmp(Bytes.data(), JournalMagic, sizeof JournalMagic) != 0)
    return r;
  const TSha256Digest check = TKX_Sha256::Hash(Bytes.data(), Bytes.size() - 32);
  if (!std::equal(check.begin(), check.end(), Bytes.end() - 32)) return r;
  TJournalReader in(Bytes.data() + sizeof JournalMagic, Bytes.size() - sizeof JournalMagic - 32);
  const auto version = in.Int(2);
  if (version == 1) {
    // An earlier build's journal: the package's hash, then only names and kinds. It is finished
    // with the same package (which holds the rest).
    in.Bytes(r.PackageHash.data(), r.PackageHash.size());
    if (in.Ok()) r.Kind = TJournalRead::Version1;
    return r;
  }
  if (version != JournalVersion) return r;
  TJournal& j = r.Journal;
  const auto state = in.Int(1);
  in.Int(1);
  in.Bytes(j.PackageHash.data(), j.PackageHash.size());
  j.FromVersion = in.Text();
  j.ToVersion = in.Text();
  const uint64_t count = in.Int(4);
  // The state is cast to its enumeration only after this range check, and the count is bounded
  // before it drives the loop.
  if (!in.Ok() || count > kx_upgrade::MaxEntries || state < 1 || state > 3) return r;
  j.State = static_cast<TJournalState>(state);
  for (uint64_t i = 0; i < count && in.Ok(); ++i) {
    TJournalEntry e;
    const auto kind = in.Int(1);
    if (!kx_upgrade::IsEntryKind(kind)) return r;
    e.Kind = static_cast<TUpgradeEntryKind>(kind);
    e.Name = in.Text();
    e.OldSize = in.Int(8);
    in.Bytes(e.OldHash.data(), e.OldHash.size());
    e.NewSize = in.Int(8);
    in.Bytes(e.NewHash.data(), e.NewHash.size());
    e.OldAttributes = static_cast<uint32_t>(in.Int(4));
    if (!SafeName(e.Name)) return r;
    j.Entries.push_back(std::move(e));
  }
  const uint64_t folders = in.Int(4);
  if (!in.Ok() || folders > 16 * uint64_t(kx_upgrade::MaxEntries)) return r;
  for (uint64_t i = 0; i < folders && in.Ok(); ++i) {
    j.FoldersMade.push_back(in.Text());
    if (!SafeName(j.FoldersMade.back())) return r;
  }
  // Bytes left over between the last folder and the checksum are refused too.
  if (!in.Ok() || !in.AtEnd()) return r;
  r.PackageHash = j.PackageHash;
  r.Kind = TJournalRead::Good;
  return r;
}

// Call this before any file is switched: the attributes are read from the old files under their
// own names. An added file has no old one and keeps NoAttributes. FoldersMade is left empty, and
// the entries keep the package's order.
TJournal JournalOf(const TUpgradePackage& Package, const fs::path& Root) {
  TJournal j;
  j.PackageHash = Package.PackageHash();
  j.FromVersion = Package.Header().FromVersion;
  j.ToVersion = Package.Header().ToVersion;
  for (const TUpgradeEntry& e : Package.Header().Entries) {
    TJournalEntry je;
    je.Kind = e.Kind;
    je.Name = e.Name;
    je.OldSize = e.OldSize;
    je.OldHash = e.OldHash;
    je.NewSize = e.NewSize;
    je.NewHash = e.NewHash;
    if (e.HasOld()) je.OldAttributes = OsAttributes(Root / PathFromUtf8(e.Name));
    j.Entries.push_back(std::move(je));
  }
  return j;
}

}  // namespace qmx::kx_upgrade
