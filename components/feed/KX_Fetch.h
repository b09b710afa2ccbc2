// KX_Fetch: reads a file named by an address, for the update feed and its packages. One interface
// and three ways behind it: WinHTTP on Windows (the system's proxy settings, HTTPS checked against
// the system's certificate store), libcurl elsewhere (the tool and the tests), and plain file
// reads for a path (a share's UNC path, a local folder, or a file:// address).
//
// Every read is bounded: by the caller's byte limit (the feed's bound, or a package's size as the
// feed gives it), by a time limit to connect and by a time limit for a stall, so a server that
// stops answering half way, or sends more than it may, ends the read with EFetch within a bounded
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "SysUtils.h"

namespace qmx {

enum class TFetchFailure : uint8_t {
  Unreachable,  // no connection, a name that does not resolve, a refused TLS handshake, a missing file
  Status,       // the server answered with an HTTP status other than 200 or 206
  TooLong,      // more bytes than the caller's limit
  Stalled,      // no byte for the stall limit, or a connection cut before the end
  Cancelled,    // the caller's cancel returned true
};

// A read that failed. SystemError() is the system's or the library's own error code (WinHTTP's
// ERROR_WINHTTP_*, errno for a path, CURLcode), 0 when none; Status() the HTTP status for Status.
class EFetch : public Exception {
 public:
  EFetch(std::string Message, TFetchFailure Reason, uint32_t SystemError = 0, int Status = 0)
      : Exception(std::move(Message)), FReason(Reason), FSystemError(SystemError), FStatus(Status) {}
  TFetchFailure Reason() const noexcept { return FReason; }
  uint32_t SystemError() const noexcept { return FSystemError; }
  int Status() const noexcept { return FStatus; }

 private:
  TFetchFailure FReason;
  uint32_t FSystemError;
  int FStatus;
};

struct TFetchLimits {
  std::chrono::seconds Connect{15};  // to resolve, connect and finish the TLS handshake
  std::chrono::seconds Stall{20};    // with no byte received
};

// One read. The reader calls OnStart once the answer is known (before the first OnData), then
// OnData with each piece as it arrives, in order; either may throw to end the read (the exception
// passes through Get).
struct TFetchRequest {
  std::string Address;    // http://, https://, file:// or a path
  uint64_t From = 0;      // > 0: ask for the bytes from this offset on (an HTTP range request)
  uint64_t MaxBytes = 0;  // the most bytes the whole file may have; more ends the read with TooLong
  // Whether the bytes that follow start at From (true: a range answer) or at 0 (false: the whole
  // file, which a server without range requests sends; the caller drops what it held). Called
  // once for every answer that delivers bytes, before OnData; may be empty.
  std::function<void(bool Resumed)> OnStart;
  std::function<void(const uint8_t* Data, size_t Length)> OnData;
  std::function<bool()> OnCancel;  // asked at least once a second while waiting; true ends with Cancelled
};

struct TFetchResult {
  // Whether the bytes delivered start at From (a range answer); false: they start at 0, and the
  // caller must drop what it held (a server without range requests answers the whole file).
  bool Resumed = false;
  uint64_t Delivered = 0;  // bytes passed to OnData
};

class TKX_Fetcher {
 public:
  virtual ~TKX_Fetcher() = default;
  // Reads the request's file, from From on when the server can. Throws EFetch.
  virtual TFetchResult Get(const TFetchRequest& Request) = 0;
};

// Whether Address is an http:// or https:// address (compared without case); otherwise it names
// a file (file:// or a path).
bool IsWebAddress(const std::string& Address);

// The address of Name relative to the feed at FeedAddress: the feed's folder and Name (which the
// feed's own rules keep to a plain file name).
std::string AddressBeside(const std::string& FeedAddress, const std::string& Name);

// The web fetcher of this platform: KX_FetchWinHttp.cpp on Windows, KX_FetchCurl.cpp elsewhere.
std::unique_ptr<TKX_Fetcher> MakeWebFetcher(const TFetchLimits& Limits);

// The fetcher for Address: the web one for http:// and https:// (WinHTTP or libcurl), the file
// one otherwise.
std::unique_ptr<TKX_Fetcher> FetcherFor(const std::string& Address, const TFetchLimits& Limits = {});

}  // namespace qmx
