// The web fetcher outside Windows: libcurl. HTTPS is checked against the system's certificate
// authorities (libcurl's own default, never switched off); an administrator or a test names
// another bundle through CURL_CA_BUNDLE or SSL_CERT_FILE, as curl and OpenSSL take them. Proxies
// come from the environment (http_proxy, https_proxy, no_proxy) as libcurl reads them.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "KX_Fetch.h"
#include "ResStrings.h"

namespace qmx {

namespace {

using TClock = std::chrono::steady_clock;

struct TTransfer {
  const TFetchRequest* Request = nullptr;
  CURL* Curl = nullptr;
  TFetchLimits Limits;
  TFetchResult Result;
  bool Started = false;    // OnStart was called for this answer
  long Status = 0;         // the answer's HTTP status, once known
  bool BadRange = false;   // a range answer that does not start at From
  bool TooLong = false;    // more bytes than MaxBytes
  bool Cancelled = false;  // OnCancel said so
  bool Stalled = false;    // no byte for the stall limit
  bool Connected = false;  // the server has answered (a stall from here on is not "unreachable")
  TClock::time_point LastByte = TClock::now();
  std::exception_ptr Thrown;  // from OnStart or OnData, passed on through Get
};

// "Content-Range: bytes N-M/T": the first byte N of a range answer.
bool RangeStart(const char* Line, size_t Length, uint64_t& Start) {
  static constexpr char Name[] = "content-range:";
  if (Length < sizeof(Name) - 1) return false;
  for (size_t i = 0; i < sizeof(Name) - 1; ++i) {
    char c = Line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != Name[i]) return false;
  }
  size_t i = sizeof(Name) - 1;
  while (i < Length && Line[i] == ' ') ++i;
  if (Length - i < 6 || std::string(Line + i, 6) != "bytes ") return false;
  i += 6;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < Length && Line[i] >= '0' && Line[i] <= '9' && digits < 19; ++i, ++digits)
    v = v * 10 + static_cast<uint64_t>(Line[i] - '0');
  if (digits == 0 || i >= Length || Line[i] != '-') return false;
  Start = v;
  return true;
}

size_t OnHeader(char* Data, size_t Size, size_t Count, void* User) {
  auto& t = *static_cast<TTransfer*>(User);
  const size_t length = Size * Count;
  t.Connected = true;
  t.LastByte = TClock::now();
  // A new answer (after a redirect, or a 100 Continue) starts with its status line.
  if (length >= 5 && std::string(Data, 5) == "HTTP/") {
    t.BadRange = false;
    t.Result.Resumed = false;
  }
  uint64_t start = 0;
  if (RangeStart(Data, length, start)) {
    t.Result.Resumed = start == t.Request->From && t.Request->From > 0;
    t.BadRange = !t.Result.Resumed;
  }
  return length;
}

size_t OnWrite(char* Data, size_t Size, size_t Count, void* User) {
  auto& t = *static_cast<TTransfer*>(User);
  const size_t length = Size * Count;
  t.LastByte = TClock::now();
  try {
    if (!t.Started) {
      curl_easy_getinfo(t.Curl, CURLINFO_RESPONSE_CODE, &t.Status);
      if (t.Status == 200) t.Result.Resumed = false;
      // Another status, or a range that is not the one asked for, delivers nothing.
      if ((t.Status != 200 && t.Status != 206) || (t.Status == 206 && (t.BadRange || !t.Result.Resumed))) return 0;
      t.Started = true;
      if (t.Request->OnStart) t.Request->OnStart(t.Result.Resumed);
    }
    const uint64_t start = t.Result.Resumed ? t.Request->From : 0;
    if (start + t.Result.Delivered + length > t.Request->MaxBytes) {
      t.TooLong = true;
      return 0;
    }
    t.Result.Delivered += length;
    if (t.Request->OnData && length > 0) t.Request->OnData(reinterpret_cast<const uint8_t*>(Data), length);
  } catch (...) {
    t.Thrown = std::current_exception();
    return 0;
  }
  return length;
}

// Called by libcurl about once a second while it waits, and as data move.
int OnProgress(void* User, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<TTransfer*>(User);
  try {
    if (t.Request->OnCancel && t.Request->OnCancel()) {
      t.Cancelled = true;
      return 1;
    }
  } catch (...) {
    t.Thrown = std::current_exception();
    return 1;
  }
  if (t.Connected && TClock::now() - t.LastByte > t.Limits.Stall) {
    t.Stalled = true;
    return 1;
  }
  return 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class TCurlFetcher : public TKX_Fetcher {
 public:
  explicit TCurlFetcher(const TFetchLimits& Limits) : FLimits(Limits) { GlobalInit(); }

  TFetchResult Get(const TFetchRequest& Request) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
      throw EFetch(Format(LoadResString(TResString::SFetchUnreachable), Request.Address, "libcurl"),
                   TFetchFailure::Unreachable);
    struct TCleanup {
      CURL* C;
      ~TCleanup() { curl_easy_cleanup(C); }
    } cleanup{curl};

    TTransfer t;
    t.Request = &Request;
    t.Curl = curl;
    t.Limits = FLimits;
    char error[CURL_ERROR_SIZE] = {};
    const std::string range = std::to_string(Request.From) + "-";
    curl_easy_setopt(curl, CURLOPT_URL, Request.Address.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "QMX Upgrade");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(FLimits.Connect.count()));
    // libcurl's own stall check, beside the one in OnProgress: under 1 byte a second for the limit.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(FLimits.Stall.count()));
    if (Request.From > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
      const char* bundle = std::getenv(name);
      if (bundle != nullptr && *bundle != 0) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
        break;
      }
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(curl);
    if (t.Thrown) std::rethrow_exception(t.Thrown);
    const auto system = static_cast<uint32_t>(code);
    const std::string reason = error[0] != 0 ? std::string(error) : std::string(curl_easy_strerror(code));
    if (t.Cancelled) throw EFetch(LoadResString(TResString::SFetchCancelled), TFetchFailure::Cancelled, system);
    if (t.TooLong)
      throw EFetch(Format(LoadResString(TResString::SFetchTooLong), Request.Address, std::to_string(Request.MaxBytes)),
                   TFetchFailure::TooLong, system);
    if (code == CURLE_OK || code == CURLE_WRITE_ERROR) {
      if (t.Status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.Status);
      if (t.Status != 200 && t.Status != 206)
        throw EFetch(Format(LoadResString(TResString::SFetchStatus), static_cast<int>(t.Status), Request.Address),
                     TFetchFailure::Status, system, static_cast<int>(t.Status));
      if (t.Status == 206 && (t.BadRange || !t.Result.Resumed))
        throw EFetch(Format(LoadResString(TResString::SFetchStatus), 206, Request.Address), TFetchFailure::Status,
                     system, 206);
      if (code == CURLE_OK) {
        if (!t.Started && Request.OnStart) Request.OnStart(t.Result.Resumed);  // an empty file
        return t.Result;
      }
    }
    if (t.Stalled || (t.Connected && (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_PARTIAL_FILE ||
                                      code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)))
      throw EFetch(Format(LoadResString(TResString::SFetchStalled), Request.Address, reason), TFetchFailure::Stalled,
                   system);
    throw EFetch(Format(LoadResString(TResString::SFetchUnreachable), Request.Address, reason),
                 TFetchFailure::Unreachable, system);
  }

 private:
  TFetchLimits FLimits;
};

}  // namespace

std::unique_ptr<TKX_Fetcher> MakeWebFetcher(const TFetchLimits& Limits) {
  return std::make_unique<TCurlFetcher>(Limits);
}

}  // namespace qmx
