/*
 * Opens a signed upgrade package and hands out its payload. The TUpgradePackage constructor hashes
 * the file once, settles length, key and signature, and only then lets ParseUpgradeHeader turn the
 * kept header bytes into entries. A TPayloadReader then goes back to the end of the header on the
 * same open file and hashes, deciphers and inflates the payload piece by piece.
 * TUpgradeEntryStream cuts that single forward stream into entries, so callers take the entries in
 * header order, drain each one with Skip, and call Finish last, which compares the second hash
 * with the signed digest.
 */
#include "KX_UpgradeReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "KX_UpgradeFile.h"
#include "ResStrings.h"

#ifdef _WIN32
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>
#else
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#endif

namespace qmx {

namespace {

[[noreturn]] void Refuse(TResString Id, TUpgradeFailure Reason = TUpgradeFailure::NotPackage) {
  throw EUpgrade(LoadResString(Id), Reason);
}

[[noreturn]] void Damaged(const std::string& Reason) {
  throw EUpgrade(Format(LoadResString(TResString::SUpgradeDamaged), Reason), TUpgradeFailure::NotPackage);
}

// Offset counts from the first byte of the package, which is also where both field readers of
// ParseUpgradeHeader start, so the number in the message can be looked up in the file itself.
[[noreturn]] void BadField(size_t Offset) {
  Damaged(Format(LoadResString(TResString::SUpgradeBadField), std::to_string(Offset)));
}

// Little-endian fields from a bounded buffer.
class TFieldReader {
 public:
  TFieldReader(const uint8_t* Data, size_t Length) : FData(Data), FLength(Length) {}
  size_t Offset() const { return FOffset; }
  const uint8_t* Take(size_t Count) {
    // FOffset never passes FLength, so the subtraction cannot wrap, while FOffset + Count could
    // for a huge Count. The refusal names the start of the field that does not fit.
    if (Count > FLength - FOffset) BadField(FOffset);
    const uint8_t* p = FData + FOffset;
    FOffset += Count;
    return p;
  }
  uint64_t UInt(int Bytes) {
    const uint8_t* p = Take(static_cast<size_t>(Bytes));
    uint64_t v = 0;
    // Runs from the last byte to the first: the bytes 34 12 give 0x12, then 0x12 << 8 | 0x34 =
    // 0x1234. Bytes may be at most 8, the width of v.
    for (int i = Bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  }
  template <size_t N>
  void Array(std::array<uint8_t, N>& Out) {
    std::memcpy(Out.data(), Take(N), N);
  }

 private:
  const uint8_t* FData;
  size_t FLength;
  size_t FOffset = 0;
};

// Every version but the build's own is refused, the earlier ones with a text that asks for a new
// package: version 1 carried stored copies enciphered under their own keystream, version 2 in
// plain; their packages are remade, not read.
void CheckFormatVersion(unsigned Version) {
  // Version 0 is not an earlier format, so it falls through to the second test and gets the same
  // text as a version newer than the build.
  if (Version >= 1 && Version < kx_upgrade::FormatVersion)
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeFormatOld), Version), TUpgradeFailure::NotPackage);
  if (Version != kx_upgrade::FormatVersion)
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeFormatVersion), Version), TUpgradeFailure::NotPackage);
}

}  // namespace

namespace kx_upgrade {

// A step of the system library that fails gives false just as a wrong signature does, so the
// caller refuses the package in both cases. The two branches differ mainly in the form they need:
// BCrypt takes the raw X || Y and r || s, OpenSSL an encoded point and a DER signature.
bool VerifySignature(const TSha256Digest& Digest, const TSignature& Signature, const TPublicKey& Key) {
#ifdef _WIN32
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0) != 0) return false;
  // BCrypt expects the coordinates directly behind the blob's header, X then Y, with cbKey giving
  // the length of one coordinate: 32 bytes each, 64 together.
  struct {
    BCRYPT_ECCKEY_BLOB Header;
    uint8_t XY[64];
  } blob{};
  blob.Header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  blob.Header.cbKey = 32;
  std::memcpy(blob.XY, Key.data(), 64);
  BCRYPT_KEY_HANDLE key = nullptr;
  bool ok = false;
  if (BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, reinterpret_cast<PUCHAR>(&blob), sizeof blob, 0) ==
      0) {
    ok = BCryptVerifySignature(key, nullptr, const_cast<PUCHAR>(Digest.data()), 32,
                               const_cast<PUCHAR>(Signature.data()), 64, 0) == 0;
    BCryptDestroyKey(key);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return ok;
#else
  // The uncompressed point form is a leading 4 followed by X and Y, hence 1 + 32 + 32 = 65 bytes.
  uint8_t point[65];
  point[0] = 4;  // uncompressed
  std::memcpy(point + 1, Key.data(), 64);
  bool ok = false;
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (build != nullptr && fromData != nullptr && sig != nullptr &&
      OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(fromData) == 1 &&
      EVP_PKEY_fromdata(fromData, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    BIGNUM* r = BN_bin2bn(Signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(Signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s when it succeeds, and ECDSA_SIG_free releases them
    // below. Only when it was not reached or failed are they still ours to free; freeing them in
    // both cases would be a double free.
    if (r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
      unsigned char* der = nullptr;
      // With der null, i2d_ECDSA_SIG allocates the buffer itself, which is why OPENSSL_free
      // follows. A result of 0 or less means that there is no encoding to verify.
      const int derLength = i2d_ECDSA_SIG(sig, &der);
      EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(pkey, nullptr);
      ok = derLength > 0 && verify != nullptr && EVP_PKEY_verify_init(verify) == 1 &&
           EVP_PKEY_verify(verify, der, static_cast<size_t>(derLength), Digest.data(), Digest.size()) == 1;
      EVP_PKEY_CTX_free(verify);
      OPENSSL_free(der);
    } else {
      BN_free(r);
      BN_free(s);
    }
  }
  // Reached on success and failure alike; these calls accept null, so whatever was not created
  // needs no test.
  ECDSA_SIG_free(sig);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY_free(pkey);
  return ok;
#endif
}

}  // namespace kx_upgrade

using namespace kx_upgrade;

// Length may exceed the header, so the fixed fields are read against Length and everything after
// them against the HeaderLength they state. Sizes are checked before they are used to read or
// allocate.
TUpgradeHeader ParseUpgradeHeader(const uint8_t* Data, size_t Length) {
  TFieldReader in(Data, Length);
  if (Length < sizeof Magic || std::memcmp(in.Take(sizeof Magic), Magic, sizeof Magic) != 0)
    Refuse(TResString::SUpgradeNotPackage);
  CheckFormatVersion(static_cast<unsigned>(in.UInt(2)));
  // Bytes 10 and 11 must be 0; a package that sets them is refused rather than read with their
  // meaning ignored.
  if (in.UInt(2) != 0) BadField(10);
  TUpgradeHeader h;
  const uint64_t headerLength = in.UInt(4);
  if (headerLength < FixedHeaderLength || headerLength > MaxHeaderLength) BadField(12);
  if (headerLength > Length) BadField(12);
  h.HeaderLength = static_cast<uint32_t>(headerLength);
  h.PayloadLength = in.UInt(8);
  if (h.PayloadLength > (uint64_t(1) << 62)) BadField(16);
  in.Array(h.KeyId);
  in.Array(h.Salt);
  // Only the header's own bytes from here on.
  TFieldReader body(Data, h.HeaderLength);
  body.Take(FixedHeaderLength);
  for (std::string* text : {&h.FromVersion, &h.ToVersion}) {
    // Kept before the length is read, so that a bad length and bad text are both reported at the
    // start of the field. The entry loop does the same with its own offsets.
    const size_t at = body.Offset();
    const uint64_t n = body.UInt(2);
    if (n > MaxVersionLength) BadField(at);
    const uint8_t* p = body.Take(static_cast<size_t>(n));
    text->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    if (!IsValidUtf8(*text) || text->find('\0') != std::string::npos) BadField(at);
  }
  const size_t countAt = body.Offset();
  const uint64_t count = body.UInt(4);
  if (count > MaxEntries) BadField(countAt);
  TEntryNameSet names;
  // Room for no more entries than the header's length can hold: a short header that states many
  // entries is refused at its end, not after a reservation for all of them.
  h.Entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, (h.HeaderLength - body.Offset()) / MinEntryLength)));
  // An entry's length depends on its kind: 4 bytes and the name, then 40 for the old size and
  // hash, then 48 for the new size, hash and data length. With a name of 5 bytes, a removed file
  // takes 49 bytes, an added one 57 and a changed one 97.
  for (uint64_t i = 0; i < count; ++i) {
    TUpgradeEntry e;
    const size_t kindAt = body.Offset();
    const uint64_t kind = body.UInt(1);
    if (!IsEntryKind(kind)) BadField(kindAt);
    e.Kind = static_cast<TUpgradeEntryKind>(kind);
    const uint64_t flags = body.UInt(1);
    if (!EntryFlagsFit(e.Kind, flags)) BadField(kindAt + 1);
    e.StoredCopy = (flags & EntryFlagStoredCopy) != 0;
    const size_t nameAt = body.Offset();
    const uint64_t nameLength = body.UInt(2);
    if (nameLength == 0 || nameLength > MaxNameLength) BadField(nameAt);
    e.Name.assign(reinterpret_cast<const char*>(body.Take(static_cast<size_t>(nameLength))),
                  static_cast<size_t>(nameLength));
    // One rule for names, the maker's too (KX_UpgradeNames).
    if (const TNameFault fault = CheckEntryName(e.Name); fault != TNameFault::None)
      Damaged(Format(LoadResString(TResString::SUpgradeNameRefused), e.Name, NameFaultText(fault)));
    // Runs after CheckEntryName because Add expects a name that is valid alone. The set lives
    // across the whole loop, so a clash is found however far apart the two entries are.
    if (const std::string clash = names.Add(e.Name); !clash.empty())
      Damaged(Format(LoadResString(TResString::SUpgradeNameRefused), e.Name, clash));
    if (e.HasOld()) {
      const size_t at = body.Offset();
      e.OldSize = body.UInt(8);
      if (e.OldSize > MaxFileSize) BadField(at);
      body.Array(e.OldHash);
    }
    if (e.HasNew()) {
      size_t at = body.Offset();
      e.NewSize = body.UInt(8);
      if (e.NewSize > MaxFileSize) BadField(at);
      body.Array(e.NewHash);
      at = body.Offset();
      e.DataLength = body.UInt(8);
      // Needs Kind and NewSize, both read and checked by now, since the permitted data length
      // depends on them.
      if (!DataLengthFits(e.Kind, e.DataLength, e.NewSize)) BadField(at);
    }
    h.Entries.push_back(std::move(e));
  }
  // The entries must fill the header exactly; bytes left over would be signed but never
  // interpreted.
  if (body.Offset() != h.HeaderLength) BadField(body.Offset());
  return h;
}

// ---------------------------------------------------------------------------------------------
// The package file

namespace {

// Exactly Count bytes of the package, or the refusal for a package that ends early.
void ReadPackage(TStream& File, void* Buffer, uint64_t Count, uint64_t Missing) {
  if (static_cast<uint64_t>(File.Read(Buffer, static_cast<int64_t>(Count))) != Count)
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeTruncated), std::to_string(Missing)),
                   TUpgradeFailure::NotPackage);
}

}  // namespace

TUpgradePackage::~TUpgradePackage() = default;
// A TPayloadReader keeps a reference to its package, so a package must not be moved away or
// destroyed while a reader on it is still in use.
TUpgradePackage::TUpgradePackage(TUpgradePackage&&) noexcept = default;

TUpgradePackage::TUpgradePackage(const std::string& FileUtf8, const TPublicKey& Key) : FFileName(FileUtf8) {
  try {
    // Only the opening is inside the try: a file that cannot be opened is reported with the
    // default reason Failed, not as NotPackage, because nothing is known about its contents yet.
    FFile = std::make_unique<TUpgradeFileStream>(PathFromUtf8(FileUtf8), TUpgradeFileStream::ReadOnly);
  } catch (const Exception& e) {
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeCannotRead), e.Message()));
  }
  TUpgradeFileStream* file = FFile.get();
  const auto size = static_cast<uint64_t>(file->Size());
  uint8_t fixed[FixedHeaderLength];
  const auto got = static_cast<size_t>(file->Read(fixed, sizeof fixed));
  // Compares only as many bytes as were read, so a file cut inside the magic still counts as a
  // package that ends early: "QMXU" alone passes here and is refused as truncated below. An empty
  // file would match trivially, hence the test for 0.
  if (std::memcmp(fixed, Magic, std::min(got, sizeof Magic)) != 0 || got == 0) Refuse(TResString::SUpgradeNotPackage);
  if (got < 10)
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeTruncated), std::string("some")),
                   TUpgradeFailure::NotPackage);
  // Bytes 8 and 9 are enough for this, so a package of another format is named as such before any
  // field whose place or meaning may differ is read.
  CheckFormatVersion(fixed[8] | unsigned(fixed[9]) << 8);
  if (got < FixedHeaderLength)
    throw EUpgrade(Format(LoadResString(TResString::SUpgradeTruncated), std::string("some")),
                   TUpgradeFailure::NotPackage);
  TFieldReader in(fixed, sizeof fixed);
  in.Take(12);
  const uint64_t headerLength = in.UInt(4);
  const uint64_t payloadLength = in.UInt(8);
  if (headerLength < FixedHeaderLength || headerLength > MaxHeaderLength) BadField(12);
  if (payloadLength > (uint64_t(1) << 62)) BadField(16);
  // Cannot overflow: the header is bounded by MaxHeaderLength and the payload by 2^62, as tested
  // just above.
  const uint64_t signedLength = headerLength + payloadLength;
  // With a header of 100 bytes and a payload of 1000, a file of 1100 is unsigned, 1160 lacks 4
  // bytes, 1164 is right and 1165 is too long.
  if (size == signedLength) Refuse(TResString::SUpgradeUnsigned, TUpgradeFailure::Signature);
  if (size < signedLength + SignatureLength)
    throw EUpgrade(
        Format(LoadResString(TResString::SUpgradeTruncated), std::to_string(signedLength + SignatureLength - size)),
        TUpgradeFailure::NotPackage);
  if (size > signedLength + SignatureLength) Damaged(LoadResString(TResString::SUpgradeTooLong));

  // Everything once, in order: the header kept, the payload only hashed.
  FHeaderBytes.assign(fixed, fixed + FixedHeaderLength);
  FHeaderBytes.resize(static_cast<size_t>(headerLength));
  ReadPackage(*file, FHeaderBytes.data() + FixedHeaderLength, headerLength - FixedHeaderLength, SignatureLength);
  // signedSha stops before the signature, which cannot cover itself; wholeSha takes it in as well
  // and so identifies the complete file.
  TKX_Sha256 signedSha, wholeSha;
  signedSha.Update(FHeaderBytes.data(), FHeaderBytes.size());
  wholeSha.Update(FHeaderBytes.data(), FHeaderBytes.size());
  std::vector<uint8_t> buffer(1 << 20);
  for (uint64_t left = payloadLength; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, buffer.size());
    ReadPackage(*file, buffer.data(), n, SignatureLength);
    signedSha.Update(buffer.data(), static_cast<size_t>(n));
    wholeSha.Update(buffer.data(), static_cast<size_t>(n));
    left -= n;
  }
  TSignature signature;
  ReadPackage(*file, signature.data(), signature.size(), SignatureLength);
  wholeSha.Update(signature.data(), signature.size());
  FSignedDigest = signedSha.Final();
  FPackageHash = wholeSha.Final();

  if (std::all_of(signature.begin(), signature.end(), [](uint8_t b) { return b == 0; }))
    Refuse(TResString::SUpgradeUnsigned, TUpgradeFailure::Signature);
  TKeyId keyId;
  // The key id follows the magic, version, zero field, header length and payload length: 8 + 2 + 2
  // + 4 + 8 = 24. It is compared first so that a package for another key gets its own message
  // instead of a bad signature.
  std::memcpy(keyId.data(), fixed + 24, keyId.size());
  if (keyId != KeyIdOf(Key)) Refuse(TResString::SUpgradeWrongKey, TUpgradeFailure::Signature);
  if (!VerifySignature(FSignedDigest, signature, Key))
    Refuse(TResString::SUpgradeBadSignature, TUpgradeFailure::Signature);
  // Parses the bytes in memory that were hashed, not a second read of the file, so the entries are
  // exactly those that the signature covers.
  FHeader = ParseUpgradeHeader(FHeaderBytes.data(), FHeaderBytes.size());
}

// Holds references to the package and its open file, so the package must outlive the reader. The
// file's position is shared too: two readers on one package at the same time would disturb each
// other.
struct TUpgradePackage::TPayloadReader::TState {
  const TUpgradePackage& Package;
  TUpgradeFileStream& File;
  z_stream Z{};
  bool Ended = false;
  uint64_t CompressedLeft;
  TKX_Sha256 Sha;
  std::unique_ptr<TKX_CryptStream> Cipher;
  std::vector<uint8_t> In = std::vector<uint8_t>(1 << 16);

  explicit TState(const TUpgradePackage& P)
      : Package(P), File(*P.FFile), CompressedLeft(P.FHeader.PayloadLength), Cipher(PayloadCipher(P.FHeader.Salt)) {
    if (inflateInit(&Z) != Z_OK) throw EOutOfMemory(LoadResString(TResString::SOutOfMemory));
    // Starts the second hash with the header, so that it spans the same range as FSignedDigest
    // once the payload has gone through.
    Sha.Update(P.FHeaderBytes.data(), P.FHeaderBytes.size());
    File.SetPosition(P.FHeader.HeaderLength);
  }
  ~TState() { inflateEnd(&Z); }

  // Inflates into Out until it is full or the stream ends; returns the bytes produced.
  size_t Inflate(uint8_t* Out, size_t Count) {
    Z.next_out = Out;
    Z.avail_out = static_cast<uInt>(Count);
    while (Z.avail_out > 0 && !Ended) {
      // Refills only when zlib has used up its input, as a refill overwrites In. Once Ended is set
      // nothing more is read, and surplus input stays in avail_in for Finish to find.
      if (Z.avail_in == 0 && CompressedLeft > 0) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(CompressedLeft, In.size()));
        if (static_cast<size_t>(File.Read(In.data(), static_cast<int64_t>(n))) != n)
          Refuse(TResString::SUpgradeBadSignature);
        Sha.Update(In.data(), n);  // the signature covers the enciphered bytes
        Cipher->Crypt(In.data(), n);
        CompressedLeft -= n;
        Z.next_in = In.data();
        Z.avail_in = static_cast<uInt>(n);
      }
      const int rc = inflate(&Z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        Ended = true;
      } else if (rc == Z_BUF_ERROR && Z.avail_in == 0 && CompressedLeft == 0) {
        Damaged(LoadResString(TResString::SUpgradePayload));
      } else if (rc != Z_OK) {
        Damaged(LoadResString(TResString::SUpgradePayload));
      }
    }
    return Count - Z.avail_out;
  }
};

TUpgradePackage::TPayloadReader::TPayloadReader(const TUpgradePackage& Package)
    : F(std::make_unique<TState>(Package)) {}
TUpgradePackage::TPayloadReader::~TPayloadReader() = default;

void TUpgradePackage::TPayloadReader::Read(void* Buffer, size_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  while (Count > 0) {
    // zlib counts output in a 32-bit uInt, so a larger request is split: 3 GiB becomes three steps
    // of 1 GiB.
    const size_t step = std::min<size_t>(Count, 1 << 30);
    if (F->Inflate(out, step) != step) Damaged(LoadResString(TResString::SUpgradePayload));
    out += step;
    Count -= step;
  }
}

void TUpgradePackage::TPayloadReader::Finish() {
  uint8_t extra;
  // After the last payload byte zlib may not yet have processed the stream's end and checksum.
  // Asking for one more byte drives it there; if a byte does come out, the payload is longer than
  // the entries that were read.
  if (!F->Ended && F->Inflate(&extra, 1) != 0) Damaged(LoadResString(TResString::SUpgradePayload));
  if (F->Z.avail_in != 0 || F->CompressedLeft != 0) Damaged(LoadResString(TResString::SUpgradePayload));
  // Bytes that Read handed out are confirmed only here, so a caller must not put its results into
  // use before Finish has returned.
  if (F->Sha.Final() != F->Package.FSignedDigest) Refuse(TResString::SUpgradeBadSignature);
}

int64_t TUpgradeEntryStream::Read(void* Buffer, int64_t Count) {
  // A negative Count reads as 0, and a request past the entry's end is shortened: with 10 bytes
  // left, a Count of 4096 returns 10, and the next call 0. The following entry's bytes are thus
  // left untouched.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(Count, 0)), FLength - FPosition);
  FReader.Read(Buffer, static_cast<size_t>(n));
  FPosition += n;
  return static_cast<int64_t>(n);
}

int64_t TUpgradeEntryStream::Write(const void*, int64_t) { throw EStreamError("The package is read-only"); }

int64_t TUpgradeEntryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Accepts only seeks that move nothing, such as asking for the current position; inflated data
  // cannot be rewound. A negative offset from the beginning turns into a huge unsigned value and
  // is refused.
  const bool stays = (Origin == TSeekOrigin::soCurrent && Offset == 0) ||
                     (Origin == TSeekOrigin::soBeginning && static_cast<uint64_t>(Offset) == FPosition);
  if (!stays) throw EStreamError("The package's contents are read in order only");
  return static_cast<int64_t>(FPosition);
}

// Leaves the shared reader at the start of the next entry. Without it, unread bytes would be taken
// for that entry's data.
void TUpgradeEntryStream::Skip() {
  uint8_t buffer[4096];
  while (FPosition < FLength) Read(buffer, sizeof buffer);
}

}  // namespace qmx
