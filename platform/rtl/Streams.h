// Byte streams: the abstract stream, file streams with Windows open and share modes, and a
// growable memory stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "Classes.h"

namespace qmx {

// Open modes and share modes, combined with "|" as on Windows.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareCompat = 0x0000,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyRead = 0x0030,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,  // create always, read and write, no sharing
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
public:
  // Read and Write move up to count bytes and return how many they moved.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize);

  // The whole count or EReadError ("Stream read error") / EWriteError ("Stream write error").
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position (count 0: all of source, from its start).
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over an open operating-system file handle (a HANDLE on Windows, a descriptor elsewhere).
class THandleStream : public TStream {
public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  intptr_t Handle() const { return FHandle; }

protected:
  THandleStream() = default;
  intptr_t FHandle = -1;
};

// A named file. fmCreate creates or truncates the file for reading and writing with no
// sharing ("Cannot create file %s" on failure); the open modes open an existing file with the
// given share mode ("Cannot open file %s"). Outside Windows, sharing is approximated with
// advisory locks: fmShareExclusive and fmCreate take an exclusive lock, fmShareDenyWrite a
// shared one, fmShareDenyNone none; a conflicting lock makes the open fail.
class TFileStream : public THandleStream {
public:
  TFileStream(const std::string& fileName, uint16_t mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  const std::string& FileName() const { return FFileName; }

protected:
  // Opens the file that path names, with the same modes and texts; fileName is the name that
  // messages show. The path reaches the system in full (wide calls on Windows).
  TFileStream(const std::string& fileName, const std::filesystem::path& path, uint16_t mode);

private:
  std::string FFileName;
};

// A stream over a block of memory that grows as it is written.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t newSize) override;
  void Clear();

  void* Memory() { return FMemory; }
  const void* Memory() const { return FMemory; }

  // Replaces the contents by the whole file: opened read-only with no sharing (the open fails
  // while another process holds the file open), read to its end and closed. Position 0.
  void LoadFromFile(const std::string& fileName);
  void LoadFromStream(TStream& stream);
  // Creates the file afresh (fmCreate) and writes all of the stream's bytes.
  void SaveToFile(const std::string& fileName);
  void SaveToStream(TStream& stream);

private:
  void SetCapacity(int64_t newCapacity);

  unsigned char* FMemory = nullptr;
  int64_t FSize = 0;
  int64_t FCapacity = 0;
  int64_t FPosition = 0;
};

}  // namespace qmx
