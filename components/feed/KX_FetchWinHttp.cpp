// The web fetcher on Windows: WinHTTP, with the system's proxy settings and the system's check of
// the server's certificate (never switched off).
//
// The requests run in WinHTTP's asynchronous mode: the caller's thread starts each step (send the
// request, receive the headers, read a piece) and waits for its completion in slices of a quarter
// second, asking the caller's cancel between them and keeping a watchdog of its own beside
// WinHTTP's time limits. A cancel, a stall or an exception from OnData closes the request at once;
// the state that WinHTTP's callback writes to is owned by the request handle and freed when
// WinHTTP says that the handle is closing, so a completion that arrives late writes to live memory.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KX_Fetch.h"
#include "ResStrings.h"
#include "SysUtils.h"

namespace qmx {

namespace {

// The system's text for a WinHTTP error (its texts live in winhttp.dll), or for any other code.
std::string ErrorText(DWORD Code) {
  if (Code >= WINHTTP_ERROR_BASE && Code <= WINHTTP_ERROR_LAST) {
    wchar_t* text = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), Code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string result;
    if (n > 0 && text != nullptr) result = Utf8Of(std::wstring(text, n));
    if (text != nullptr) LocalFree(text);
    result = Trim(result);
    if (!result.empty()) return result;
    return Format("WinHTTP error %u", static_cast<unsigned>(Code));
  }
  return Trim(SysErrorMessage(static_cast<int32_t>(Code)));
}

// What WinHTTP's callback reports for the one step that is under way.
struct TCompletion {
  HANDLE Event = nullptr;   // auto-reset; set once per completed step
  DWORD Status = 0;         // the callback's status of the step's completion
  DWORD Error = 0;          // REQUEST_ERROR: WinHTTP's error
  DWORD Bytes = 0;          // READ_COMPLETE: the bytes read
  DWORD SecureFailure = 0;  // the certificate's faults, when the TLS handshake was refused
  std::vector<uint8_t> Buffer;

  TCompletion() : Event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~TCompletion() {
    if (Event != nullptr) CloseHandle(Event);
  }
  TCompletion(const TCompletion&) = delete;
  TCompletion& operator=(const TCompletion&) = delete;
};

// Held by the request handle through its context value; deleted by the callback's last call.
struct TContext {
  std::shared_ptr<TCompletion> Shared;
};

void CALLBACK Callback(HINTERNET, DWORD_PTR Context, DWORD Status, LPVOID Info, DWORD Length) {
  auto* context = reinterpret_cast<TContext*>(Context);
  if (context == nullptr) return;
  if (Status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete context;
    return;
  }
  TCompletion& c = *context->Shared;
  switch (Status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (Info != nullptr && Length >= sizeof(DWORD)) c.SecureFailure = *static_cast<DWORD*>(Info);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      c.Bytes = Length;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      c.Bytes = Info != nullptr && Length >= sizeof(DWORD) ? *static_cast<DWORD*>(Info) : 0;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      c.Error = Info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(Info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  c.Status = Status;
  SetEvent(c.Event);
}

class THttpHandle {
 public:
  explicit THttpHandle(HINTERNET h = nullptr) : FHandle(h) {}
  ~THttpHandle() { Close(); }
  THttpHandle(const THttpHandle&) = delete;
  THttpHandle& operator=(const THttpHandle&) = delete;
  HINTERNET Get() const { return FHandle; }
  void Close() { Reset(nullptr); }
  void Reset(HINTERNET h) {
    if (FHandle != nullptr) WinHttpCloseHandle(FHandle);
    FHandle = h;
  }

 private:
  HINTERNET FHandle;
};

// The steps of a read, for what a failure is called.
enum class TStep { Connect, Answer, Body };

class TWinHttpFetcher : public TKX_Fetcher {
 public:
  explicit TWinHttpFetcher(const TFetchLimits& Limits) : FLimits(Limits) {}
  TFetchResult Get(const TFetchRequest& Request) override;

 private:
  TFetchLimits FLimits;
};

// One read: the handles, the shared completion, and the wait for each step.
class TRead {
 public:
  TRead(const TFetchLimits& Limits, const TFetchRequest& Request) : FLimits(Limits), FRequest(Request) {}
  TFetchResult Run();

 private:
  // Closed before an exception leaves: a completion that comes later finds only the shared state.
  void CloseAll() {
    FHandle.Close();
    FConnection.Close();
    FSession.Close();
  }
  [[noreturn]] void Fail(TFetchFailure Reason, DWORD Error, int Status = 0);
  [[noreturn]] void Fail(TStep Step, DWORD Error);
  // Waits for the step started last; throws on an error, a cancel or the watchdog.
  void Await(TStep Step, DWORD Expected);
  void Open();
  int StatusCode();
  std::wstring Header(DWORD Query);

  const TFetchLimits& FLimits;
  const TFetchRequest& FRequest;
  THttpHandle FSession, FConnection, FHandle;
  std::shared_ptr<TCompletion> FShared = std::make_shared<TCompletion>();
  // The request handle's context value (its TContext); every call that takes a context passes it.
  DWORD_PTR FContext = 0;
};

void TRead::Fail(TFetchFailure Reason, DWORD Error, int Status) {
  CloseAll();
  std::string message;
  const std::string& a = FRequest.Address;
  switch (Reason) {
    case TFetchFailure::Unreachable:
      message = Format(LoadResString(TResString::SFetchUnreachable), a, ErrorText(Error));
      break;
    case TFetchFailure::Status:
      message = Format(LoadResString(TResString::SFetchStatus), Status, a);
      break;
    case TFetchFailure::TooLong:
      message = Format(LoadResString(TResString::SFetchTooLong), a, std::to_string(FRequest.MaxBytes));
      break;
    case TFetchFailure::Stalled:
      message =
          Format(LoadResString(TResString::SFetchStalled), a,
                 Error != 0 ? ErrorText(Error)
                            : Format(LoadResString(TResString::SFetchNoByte), static_cast<int>(FLimits.Stall.count())));
      break;
    case TFetchFailure::Cancelled:
      message = LoadResString(TResString::SFetchCancelled);
      break;
  }
  throw EFetch(message, Reason, Error, Status);
}

void TRead::Fail(TStep Step, DWORD Error) {
  if (Error == ERROR_WINHTTP_SECURE_FAILURE && FShared->SecureFailure != 0) {
    // The handshake was refused: the certificate's own fault says more than the error.
    const DWORD f = FShared->SecureFailure;
    std::string why;
    if (f & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
      why = LoadResString(TResString::SFetchCertUnknownCa);
    else if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
      why = LoadResString(TResString::SFetchCertName);
    else if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
      why = LoadResString(TResString::SFetchCertDate);
    else if (f & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
      why = LoadResString(TResString::SFetchCertRevoked);
    if (!why.empty()) {
      CloseAll();
      throw EFetch(
          Format(LoadResString(TResString::SFetchUnreachable), FRequest.Address, ErrorText(Error) + " (" + why + ")"),
          TFetchFailure::Unreachable, Error);
    }
  }
  // Before the request is answered nothing was learnt from the server: it cannot be reached. After
  // that a failure is a connection that broke or stopped.
  if (Step == TStep::Connect) Fail(TFetchFailure::Unreachable, Error);
  if (Error == ERROR_WINHTTP_TIMEOUT) Fail(TFetchFailure::Stalled, 0);
  Fail(TFetchFailure::Stalled, Error);
}

void TRead::Await(TStep Step, DWORD Expected) {
  // WinHTTP keeps its own time limits (set in Open), but counts the name's resolution and the
  // connection each on its own, and a request's sending besides. The watchdog bounds each step as
  // a whole: resolving, connecting, the TLS handshake and sending the request within the connect
  // limit (and a little more, for WinHTTP to report first), and every later step within the stall
  // limit.
  const auto limit = Step == TStep::Connect ? FLimits.Connect : FLimits.Stall;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count()) * 1000 + 3000;
  for (;;) {
    const DWORD woken = WaitForSingleObject(FShared->Event, 250);
    if (woken == WAIT_OBJECT_0) break;
    if (FRequest.OnCancel && FRequest.OnCancel()) Fail(TFetchFailure::Cancelled, 0);
    if (GetTickCount64() >= deadline) {
      if (Step == TStep::Connect) Fail(TFetchFailure::Unreachable, ERROR_WINHTTP_TIMEOUT);
      Fail(TFetchFailure::Stalled, 0);
    }
  }
  if (FShared->Status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) Fail(Step, FShared->Error);
  if (FShared->Status != Expected) Fail(Step, ERROR_WINHTTP_INTERNAL_ERROR);
  if (FRequest.OnCancel && FRequest.OnCancel()) Fail(TFetchFailure::Cancelled, 0);
}

void TRead::Open() {
  const std::wstring address = WideOf(FRequest.Address);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(address.c_str(), static_cast<DWORD>(address.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || parts.dwHostNameLength == 0)
    Fail(TFetchFailure::Unreachable, ERROR_WINHTTP_INVALID_URL);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The proxy as the system is set for it: Windows 8.1 and later take the automatic detection and
  // the configuration script too; earlier systems refuse that access type and take their default
  // proxy setting (netsh winhttp).
  const wchar_t* agent = L"QMX Upgrade";
  FSession.Reset(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                             WINHTTP_FLAG_ASYNC));
  if (FSession.Get() == nullptr)
    FSession.Reset(WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
  if (FSession.Get() == nullptr) Fail(TFetchFailure::Unreachable, GetLastError());
  const int connect = static_cast<int>(FLimits.Connect.count()) * 1000;
  const int stall = static_cast<int>(FLimits.Stall.count()) * 1000;
  WinHttpSetTimeouts(FSession.Get(), connect, connect, stall, stall);

  FConnection.Reset(WinHttpConnect(FSession.Get(), host.c_str(), parts.nPort, 0));
  if (FConnection.Get() == nullptr) Fail(TFetchFailure::Unreachable, GetLastError());
  const DWORD flags = WINHTTP_FLAG_REFRESH | (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  FHandle.Reset(WinHttpOpenRequest(FConnection.Get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (FHandle.Get() == nullptr) Fail(TFetchFailure::Unreachable, GetLastError());

  // From here the request handle owns a reference to the completion, given back when it closes.
  auto* context = new TContext{FShared};
  DWORD_PTR value = reinterpret_cast<DWORD_PTR>(context);
  FContext = value;
  if (!WinHttpSetOption(FHandle.Get(), WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value)) {
    const DWORD error = GetLastError();
    delete context;
    Fail(TFetchFailure::Unreachable, error);
  }
  if (WinHttpSetStatusCallback(
          FHandle.Get(), Callback,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    const DWORD error = GetLastError();
    // No callback will come to free it.
    value = 0;
    WinHttpSetOption(FHandle.Get(), WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value);
    delete context;
    Fail(TFetchFailure::Unreachable, error);
  }
}

std::wstring TRead::Header(DWORD Query) {
  DWORD size = 0;
  WinHttpQueryHeaders(FHandle.Get(), Query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(FHandle.Get(), Query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return value;
}

int TRead::StatusCode() {
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(FHandle.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    Fail(TStep::Answer, GetLastError());
  return static_cast<int>(status);
}

// A decimal number of at most 19 digits; false for anything else.
bool ParseCount(const std::wstring& Text, uint64_t& Value) {
  if (Text.empty() || Text.size() > 19) return false;
  Value = 0;
  for (const wchar_t c : Text) {
    if (c < L'0' || c > L'9') return false;
    Value = Value * 10 + static_cast<uint64_t>(c - L'0');
  }
  return true;
}

TFetchResult TRead::Run() {
  if (FRequest.MaxBytes > 0 && FRequest.From >= FRequest.MaxBytes) Fail(TFetchFailure::TooLong, 0);
  Open();
  std::wstring headers;
  if (FRequest.From > 0) headers = L"Range: bytes=" + std::to_wstring(FRequest.From) + L"-\r\n";
  if (!WinHttpSendRequest(FHandle.Get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, FContext))
    Fail(TStep::Connect, GetLastError());
  Await(TStep::Connect, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  if (!WinHttpReceiveResponse(FHandle.Get(), nullptr)) Fail(TStep::Answer, GetLastError());
  Await(TStep::Answer, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);

  TFetchResult result;
  const int status = StatusCode();
  if (status == 206 && FRequest.From > 0) {
    // Only the range asked for is taken: a server that answers another one would splice the file.
    const std::wstring range = Header(WINHTTP_QUERY_CONTENT_RANGE);
    const std::wstring expected = L"bytes " + std::to_wstring(FRequest.From) + L"-";
    if (range.compare(0, expected.size(), expected) != 0) Fail(TFetchFailure::Status, 0, status);
    result.Resumed = true;
  } else if (status != 200) {
    Fail(TFetchFailure::Status, 0, status);
  }
  const uint64_t start = result.Resumed ? FRequest.From : 0;
  // A length that the server announces beyond the limit ends the read before a byte is taken.
  uint64_t announced = 0;
  const bool known = ParseCount(Header(WINHTTP_QUERY_CONTENT_LENGTH), announced);
  if (known && FRequest.MaxBytes > 0 && announced > FRequest.MaxBytes - start) Fail(TFetchFailure::TooLong, 0);
  if (FRequest.OnStart) {
    try {
      FRequest.OnStart(result.Resumed);
    } catch (...) {
      CloseAll();
      throw;
    }
  }

  FShared->Buffer.resize(64 * 1024);
  for (;;) {
    // First the bytes that have arrived, then a read of those only: a read of more than has
    // arrived may wait inside WinHTTP (Wine's does), where no cancel is asked.
    if (!WinHttpQueryDataAvailable(FHandle.Get(), nullptr)) Fail(TStep::Body, GetLastError());
    Await(TStep::Body, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE);
    const DWORD available = FShared->Bytes;
    if (available == 0) break;
    const DWORD asked = std::min<DWORD>(available, static_cast<DWORD>(FShared->Buffer.size()));
    if (!WinHttpReadData(FHandle.Get(), FShared->Buffer.data(), asked, nullptr)) Fail(TStep::Body, GetLastError());
    Await(TStep::Body, WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
    const DWORD got = FShared->Bytes;
    if (got == 0) break;
    // The limit holds as the bytes arrive, whatever the server announced.
    if (FRequest.MaxBytes > 0 && got > FRequest.MaxBytes - start - result.Delivered) Fail(TFetchFailure::TooLong, 0);
    if (FRequest.OnData) {
      try {
        FRequest.OnData(FShared->Buffer.data(), got);
      } catch (...) {
        CloseAll();
        throw;
      }
    }
    result.Delivered += got;
  }
  // The server closed the connection before the length it announced: cut half way.
  if (known && result.Delivered < announced) Fail(TFetchFailure::Stalled, ERROR_WINHTTP_CONNECTION_ERROR);
  return result;
}

TFetchResult TWinHttpFetcher::Get(const TFetchRequest& Request) {
  TRead read(FLimits, Request);
  return read.Run();
}

}  // namespace

std::unique_ptr<TKX_Fetcher> MakeWebFetcher(const TFetchLimits& Limits) {
  return std::make_unique<TWinHttpFetcher>(Limits);
}

}  // namespace qmx
