#include "KX_UpgradeWriter.h"

#include <zlib.h>

#ifdef _WIN32
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "KX_CipherStream.h"
#include "KX_Delta.h"
#include "KX_PatchMaker.h"
#ifdef QMX_HAS_DELTA_MAKER
#include "KX_DeltaMaker.h"
#endif
#include "KX_UpgradeFile.h"
#include "QmxKeys.h"
#include "ResStrings.h"

namespace qmx {

namespace {

void PutUInt(std::vector<uint8_t>& Out, uint64_t Value, int Bytes) {
  for (int i = 0; i < Bytes; ++i) Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}

}  // namespace

using namespace kx_upgrade;

std::vector<uint8_t> WriteUpgradeHeader(TUpgradeHeader& Header) {
  std::vector<uint8_t> out(Magic, Magic + sizeof Magic);
  PutUInt(out, FormatVersion, 2);
  PutUInt(out, 0, 2);
  PutUInt(out, 0, 4);  // header length, below
  PutUInt(out, Header.PayloadLength, 8);
  out.insert(out.end(), Header.KeyId.begin(), Header.KeyId.end());
  out.insert(out.end(), Header.Salt.begin(), Header.Salt.end());
  for (const std::string* text : {&Header.FromVersion, &Header.ToVersion}) {
    if (text->size() > MaxVersionLength) throw EUpgrade("A version text is longer than 256 bytes");
    PutUInt(out, text->size(), 2);
    out.insert(out.end(), text->begin(), text->end());
  }
  PutUInt(out, Header.Entries.size(), 4);
  for (const TUpgradeEntry& e : Header.Entries) {
    const uint8_t flags = e.StoredCopy ? EntryFlagStoredCopy : 0;
    if (!EntryFlagsFit(e.Kind, flags))
      throw EUpgrade(Format("The removed file %s cannot be marked a stored copy", e.Name));
    if (!IsEntryKind(static_cast<uint64_t>(e.Kind)) || (e.HasNew() && !DataLengthFits(e.Kind, e.DataLength, e.NewSize)))
      throw EUpgrade(Format("The entry of %s has a kind or a data length that no reader accepts", e.Name));
    out.push_back(static_cast<uint8_t>(e.Kind));
    out.push_back(flags);
    PutUInt(out, e.Name.size(), 2);
    out.insert(out.end(), e.Name.begin(), e.Name.end());
    if (e.HasOld()) {
      PutUInt(out, e.OldSize, 8);
      out.insert(out.end(), e.OldHash.begin(), e.OldHash.end());
    }
    if (e.HasNew()) {
      PutUInt(out, e.NewSize, 8);
      out.insert(out.end(), e.NewHash.begin(), e.NewHash.end());
      PutUInt(out, e.DataLength, 8);
    }
  }
  if (out.size() > MaxHeaderLength) throw EUpgrade("The package's list of files is longer than 16 MiB");
  Header.HeaderLength = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(Header.HeaderLength >> (8 * i));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Making a package

namespace {

// Every regular file below the folder, by relative name, without the loader's run-time files at
// its top: a publisher may make a folder from a used installation, and a package that named
// them would be refused by every installation. A name that no package may carry is refused
// here, before anything is written.
std::map<std::string, std::filesystem::path> FilesBelow(const std::string& DirUtf8) {
  const std::filesystem::path root = PathFromUtf8(DirUtf8);
  if (!std::filesystem::is_directory(root)) throw EUpgrade(Format("%s is not a folder", DirUtf8));
  std::map<std::string, std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = GenericUtf8FromPath(entry.path().lexically_relative(root));
    if (name.find('/') == std::string::npos && IsRunTimeFile(name)) continue;
    if (const TNameFault fault = CheckEntryName(name); fault != TNameFault::None)
      throw EUpgrade(Format(LoadResString(TResString::SMakerNameRefused), name, NameFaultText(fault)));
    files.emplace(name, entry.path());
  }
  return files;
}

// Count bytes from the system's random source, which every package's salt comes from.
void RandomBytes(uint8_t* Out, size_t Count) {
#ifdef _WIN32
  if (BCryptGenRandom(nullptr, Out, static_cast<ULONG>(Count), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw EUpgrade("The system's random source failed");
#else
  while (Count > 0) {
    const ssize_t n = getrandom(Out, Count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EUpgrade(Format("The system's random source failed: %s", std::string(std::strerror(errno))));
    Out += n;
    Count -= static_cast<size_t>(n);
  }
#endif
}

TFileDigest DigestOfPath(const std::filesystem::path& Path) {
  TUpgradeFileStream file(Path, TUpgradeFileStream::ReadOnly);
  return DigestOfFile(file);
}

// Deflates into Out; where a cipher is given, what it writes is enciphered on the way.
class TDeflater {
 public:
  explicit TDeflater(TStream& Out, TKX_CryptStream* Cipher = nullptr) : FOut(Out), FCipher(Cipher) {
    if (deflateInit(&FZ, 9) != Z_OK) throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
  }
  ~TDeflater() { deflateEnd(&FZ); }
  void Write(const void* Data, size_t Length, bool Finish = false) {
    FZ.next_in = static_cast<Bytef*>(const_cast<void*>(Data));
    FZ.avail_in = static_cast<uInt>(Length);
    for (;;) {
      FZ.next_out = FBuffer;
      FZ.avail_out = sizeof FBuffer;
      const int rc = deflate(&FZ, Finish ? Z_FINISH : Z_NO_FLUSH);
      const size_t produced = sizeof FBuffer - FZ.avail_out;
      if (FCipher != nullptr) FCipher->Crypt(FBuffer, produced);
      FOut.WriteBuffer(FBuffer, static_cast<int64_t>(produced));
      FWritten += produced;
      if (Finish ? rc == Z_STREAM_END : (FZ.avail_in == 0 && FZ.avail_out != 0)) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw EUpgrade("Compression failed");
    }
  }
  uint64_t Written() const { return FWritten; }

 private:
  TStream& FOut;
  TKX_CryptStream* FCipher;
  z_stream FZ{};
  uint8_t FBuffer[1 << 16];
  uint64_t FWritten = 0;
};

// Deflates what Source holds from its position to its end; returns the bytes read.
uint64_t DeflateRest(TDeflater& Deflater, TStream& Source) {
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t read = 0;
  for (;;) {
    const int64_t n = Source.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
    if (n <= 0) return read;
    Deflater.Write(buffer.data(), static_cast<size_t>(n));
    read += static_cast<uint64_t>(n);
  }
}

#ifdef QMX_HAS_DELTA_MAKER
// Counts what is written to it and keeps nothing: the size that a deflated candidate would take.
class TCountingSink : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t Count) override { return Count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

// The bytes that Data (read from its start to its end) takes deflated on its own, as the payload
// deflates it: the measure by which the maker picks an entry's kind.
uint64_t DeflatedSize(TStream& Data) {
  TCountingSink sink;
  TDeflater deflater(sink);
  Data.SetPosition(0);
  DeflateRest(deflater, Data);
  deflater.Write(nullptr, 0, true);
  return deflater.Written();
}
#endif

// A changed file's smallest form, with Kind and DataLength set on Entry: the library's patch, the
// delta or the whole file (null). Where the delta maker is built and both files are within its
// bound, all three are made and deflated as the payload deflates them, and the smallest is kept
// (on a tie the whole file, then the patch). Beyond that bound the patch is kept where it is
// shorter than the whole file, as before the delta. A stored copy's patch or delta goes from the
// plain old data to the plain new data: one record inserted near the start changes every
// enciphered byte after it, but only that record of the plain data.
std::unique_ptr<TMemoryStream> PackChange(const std::filesystem::path& OldPath, const std::filesystem::path& NewPath,
                                          TUpgradeEntry& Entry) {
  TUpgradeFileStream oldFile(OldPath, TUpgradeFileStream::ReadOnly);
  TUpgradeFileStream newFile(NewPath, TUpgradeFileStream::ReadOnly);
  std::unique_ptr<TKX_DecipherStream> oldPlain, newPlain;
  if (Entry.StoredCopy) {
    oldPlain = std::make_unique<TKX_DecipherStream>(oldFile, keys::StoredCopyKey);
    newPlain = std::make_unique<TKX_DecipherStream>(newFile, keys::StoredCopyKey);
  }
  TStream& oldData = oldPlain ? static_cast<TStream&>(*oldPlain) : oldFile;
  TStream& newData = newPlain ? static_cast<TStream&>(*newPlain) : newFile;

  auto patch = std::make_unique<TMemoryStream>();
  TKX_PatchMaker().MakePatchStreams(oldData, newData, *patch);
  const auto patchLength = static_cast<uint64_t>(patch->Size());
  const bool patchFits = DataLengthFits(TUpgradeEntryKind::Patched, patchLength, Entry.NewSize);
#ifdef QMX_HAS_DELTA_MAKER
  if (Entry.OldSize <= kx_delta::MaxMakeSize && Entry.NewSize <= kx_delta::MaxMakeSize) {
    auto delta = std::make_unique<TMemoryStream>();
    kx_delta::MakeDelta(oldData, newData, *delta);
    // The delta rebuilds the file whose size the entry states, or the file changed since.
    delta->SetPosition(0);
    if (kx_delta::NewSizeOf(*delta, delta->Size()) != Entry.NewSize)
      throw EUpgrade(Format("The file %s changed while it was packed", Entry.Name));
    const auto deltaLength = static_cast<uint64_t>(delta->Size());
    std::unique_ptr<TMemoryStream> best;
    uint64_t bestSize = DeflatedSize(newData);  // the whole file
    auto offer = [&](TUpgradeEntryKind Kind, std::unique_ptr<TMemoryStream>& Data, uint64_t Length) {
      if (!DataLengthFits(Kind, Length, Entry.NewSize)) return;
      const uint64_t size = DeflatedSize(*Data);
      if (size >= bestSize) return;
      bestSize = size;
      Entry.Kind = Kind;
      Entry.DataLength = Length;
      best = std::move(Data);
    };
    offer(TUpgradeEntryKind::Patched, patch, patchLength);
    offer(TUpgradeEntryKind::Delta, delta, deltaLength);
    return best;
  }
#endif
  if (!patchFits || patchLength >= Entry.NewSize) return nullptr;
  Entry.Kind = TUpgradeEntryKind::Patched;
  Entry.DataLength = patchLength;
  return patch;
}

}  // namespace

TUpgradeHeader TUpgradePackageMaker::Make(const std::string& OldDirUtf8, const std::string& NewDirUtf8,
                                          const std::string& PackageUtf8) {
  std::unique_ptr<TUpgradeFileStream> file;
  const TUpgradeHeader header = Make(OldDirUtf8, NewDirUtf8, [&]() -> TStream& {
    file = std::make_unique<TUpgradeFileStream>(PathFromUtf8(PackageUtf8), TUpgradeFileStream::CreateNew);
    return *file;
  });
  file->Flush();
  return header;
}

TUpgradeHeader TUpgradePackageMaker::Make(const std::string& OldDirUtf8, const std::string& NewDirUtf8,
                                          const std::function<TStream&()>& OpenOutput) {
  const auto oldFiles = FilesBelow(OldDirUtf8);
  const auto newFiles = FilesBelow(NewDirUtf8);
  TUpgradeHeader header;
  header.FromVersion = FromVersion;
  header.ToVersion = ToVersion;
  header.KeyId = KeyId;
  RandomBytes(header.Salt.data(), header.Salt.size());
  std::vector<std::unique_ptr<TMemoryStream>> packed;  // for Patched and Delta entries, in entry order
  std::vector<std::filesystem::path> wholeSources;     // for Whole and Added entries, in entry order

  std::set<std::string> names;
  for (const auto& f : oldFiles) names.insert(f.first);
  for (const auto& f : newFiles) names.insert(f.first);
  // Every name against the others, as the reader checks the package's: stricter, since names
  // that stay unchanged take part too.
  TEntryNameSet nameSet;
  for (const std::string& name : names)
    if (const std::string clash = nameSet.Add(name); !clash.empty())
      throw EUpgrade(Format(LoadResString(TResString::SMakerNameRefused), name, clash));
  for (const std::string& name : names) {
    if (OnFile) OnFile(name);
    const auto o = oldFiles.find(name);
    const auto n = newFiles.find(name);
    TUpgradeEntry e;
    e.Name = name;
    e.StoredCopy = n != newFiles.end() && IsStoredCopyName(name);
    if (o != oldFiles.end()) {
      const TFileDigest d = DigestOfPath(o->second);
      e.OldSize = d.Size;
      e.OldHash = d.Hash;
    }
    if (n != newFiles.end()) {
      const TFileDigest d = DigestOfPath(n->second);
      e.NewSize = d.Size;
      e.NewHash = d.Hash;
    }
    if (n == newFiles.end()) {
      e.Kind = TUpgradeEntryKind::Removed;
    } else if (o == oldFiles.end()) {
      e.Kind = TUpgradeEntryKind::Added;
      e.DataLength = e.NewSize;
      wholeSources.push_back(n->second);
    } else if (e.OldSize == e.NewSize && e.OldHash == e.NewHash) {
      continue;
    } else {
      std::unique_ptr<TMemoryStream> data = PackChange(o->second, n->second, e);
      if (data) {
        packed.push_back(std::move(data));
      } else {
        e.Kind = TUpgradeEntryKind::Whole;
        e.DataLength = e.NewSize;
        wholeSources.push_back(n->second);
      }
    }
    header.Entries.push_back(std::move(e));
  }

  {
    TStream& out = OpenOutput();
    std::vector<uint8_t> headerBytes = WriteUpgradeHeader(header);
    out.WriteBuffer(headerBytes.data(), static_cast<int64_t>(headerBytes.size()));
    const std::unique_ptr<TKX_CryptStream> cipher = PayloadCipher(header.Salt);
    TDeflater deflater(out, cipher.get());
    size_t nextPacked = 0, nextWhole = 0;
    std::vector<uint8_t> buffer(1 << 20);
    for (const TUpgradeEntry& e : header.Entries) {
      if (e.Kind == TUpgradeEntryKind::Patched || e.Kind == TUpgradeEntryKind::Delta) {
        const TMemoryStream& data = *packed[nextPacked++];
        deflater.Write(data.Memory(), static_cast<size_t>(e.DataLength));
      } else if (e.HasNew()) {
        TUpgradeFileStream file(wholeSources[nextWhole++], TUpgradeFileStream::ReadOnly);
        std::unique_ptr<TKX_DecipherStream> plain;
        if (e.StoredCopy) plain = std::make_unique<TKX_DecipherStream>(file, keys::StoredCopyKey);
        TStream& source = plain ? static_cast<TStream&>(*plain) : file;
        if (DeflateRest(deflater, source) != e.DataLength)
          throw EUpgrade(Format("The file %s changed while it was packed", e.Name));
      }
    }
    deflater.Write(nullptr, 0, true);
    header.PayloadLength = deflater.Written();
    headerBytes = WriteUpgradeHeader(header);
    out.SetPosition(0);
    out.WriteBuffer(headerBytes.data(), static_cast<int64_t>(headerBytes.size()));

    // The digest of what was written, read back, then the signature after it.
    out.SetPosition(0);
    TKX_Sha256 sha;
    for (uint64_t left = header.HeaderLength + header.PayloadLength; left > 0;) {
      const auto n = static_cast<int64_t>(std::min<uint64_t>(left, buffer.size()));
      out.ReadBuffer(buffer.data(), n);
      sha.Update(buffer.data(), static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    TSignature signature{};
    if (Signer) signature = Signer(sha.Final());
    out.WriteBuffer(signature.data(), static_cast<int64_t>(signature.size()));
  }
  return header;
}

}  // namespace qmx
