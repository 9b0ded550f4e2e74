// HttpRequest and SingleTransfer: one request in one call, with our own
// bounded redirect following on top of one libcurl exchange at a time.
#include "http_request.h"

#include <windows.h>

#include "handles.h"
#include "system_roots.h"
#include "text.h"
#include "url_text.h"

namespace zir {

static int32_t EffectiveTimeout(int32_t timeoutMs);
static std::string RedirectTarget(const std::string& currentUrl, const std::string& location);
static size_t FileWriter(const char* data, size_t count, uintptr_t userData);
static void AddNoCacheLine(std::string& headers, const char* name, const char* line);
static bool AddFormParts(MimeForm& form, const std::string& dataForm, const std::string& fileForm);

static const char kNoCacheControl[] = "Cache-Control: no-cache";
static const char kNoCachePragma[] = "Pragma: no-cache";
// A file field given as a bare path is posted under this name.
static const char kDefaultFileField[] = "file";
// Locations of this scheme prefix are taken as they are.
static const char kAbsoluteScheme[] = "http";

static int32_t EffectiveTimeout(int32_t timeoutMs) { return timeoutMs == -1 ? kLongTimeoutMs : timeoutMs; }

// Appends the chunk to the open output file. A write that does not go
// through answers 0, so libcurl stops with a write error instead of the
// request reporting a truncated file as saved.
static size_t FileWriter(const char* data, size_t count, uintptr_t userData) {
  HANDLE file = reinterpret_cast<HANDLE>(userData);
  size_t done = 0;
  while (done < count) {
    DWORD written = 0;
    if (!WriteFile(file, data + done, static_cast<DWORD>(count - done), &written, nullptr) || written == 0) return 0;
    done += written;
  }
  return count;
}

static void AddNoCacheLine(std::string& headers, const char* name, const char* line) {
  if (FindText(headers, name) != std::string::npos) return;
  if (!headers.empty()) headers += "\r\n";
  headers += line;
}

static bool AddFormParts(MimeForm& form, const std::string& dataForm, const std::string& fileForm) {
  // The part results are not checked: a field libcurl refuses is left out
  // and the rest of the form still goes.
  for (const std::string& field : SplitText(dataForm, ",")) {
    const std::vector<std::string> pieces = SplitText(field, "=");
    if (pieces.size() >= 2) form.AddDataPart(pieces[0], pieces[1]);
  }
  for (const std::string& field : SplitText(fileForm, ",")) {
    const std::vector<std::string> pieces = SplitText(field, "=");
    if (pieces.size() == 1) {
      form.AddFilePart(kDefaultFileField, pieces[0]);
    } else if (pieces.size() >= 2) {
      form.AddFilePart(pieces[0], pieces[1]);
    }
  }
  return true;
}

std::string SingleTransfer(const std::string& url, const HttpRequestParams& params, bool* completed) {
  if (completed) *completed = false;
  // The form must outlive the transfer handle: declared first, destroyed last.
  MimeForm form;
  TransferHandle handle;

  const std::string requestUrl = NormaliseUrl(url);
  if (handle.SetUrl(requestUrl) != CURLE_OK) return {};
  handle.SetVerify(true, true);
  if (!SchannelChecksPeers()) {
    // This Schannel would take any certificate: let libcurl check chain and
    // host name itself against the same Root store.
    const std::string& roots = SystemRootBundle();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    handle.SetOptionInt(CURLOPT_CAINFO_BLOB, reinterpret_cast<intptr_t>(&blob));
  }

  const std::string fileForm = TrimText(params.fileForm);
  if (params.post != 0) {
    if (handle.SetPost(true) != CURLE_OK) return {};
    if (params.dataForm.empty() && fileForm.empty() && handle.SetPostBytes(params.postData) != CURLE_OK) return {};
  }
  const std::string proxy = TrimText(params.proxy);
  if (!proxy.empty()) handle.SetProxy(proxy);
  const std::string cookieFile = TrimText(params.cookieFile);
  if (!cookieFile.empty()) {
    handle.SetCookieJar(cookieFile);
    handle.SetCookieFile(cookieFile);
  }
  std::string headers = TrimText(params.requestHeaders);
  const int32_t timeoutMs = EffectiveTimeout(params.timeoutMs);
  handle.SetTimeoutsMs(timeoutMs, timeoutMs);
  const std::string cookies = TrimText(params.cookies);
  if (!cookies.empty()) handle.SetCookie(cookies);
  // Redirects are ours to follow, so cookies and the hop count stay in hand.
  handle.SetFollowLocation(false);
  if (params.noCache) {
    handle.SetOptionInt(CURLOPT_FRESH_CONNECT, 1);
    AddNoCacheLine(headers, "Cache-Control", kNoCacheControl);
    AddNoCacheLine(headers, "Pragma", kNoCachePragma);
  }
  if (FindText(headers, "Referer") == std::string::npos && !params.referer.empty())
    handle.SetReferer(params.referer == kRefererPlaceholder ? requestUrl : params.referer);
  handle.SetUserAgent(params.userAgent.empty() ? std::string(kDefaultUserAgent) : params.userAgent);
  if (!headers.empty()) handle.SetHeaders(SplitText(headers, "\r\n"));
  if (params.progressHandler) handle.SetProgressHandler(params.progressHandler, params.progressData);
  if (!params.dataForm.empty() || !fileForm.empty()) {
    if (!form.Create(handle.RawHandle())) return {};
    AddFormParts(form, params.dataForm, fileForm);
    handle.SetOptionInt(CURLOPT_MIMEPOST, reinterpret_cast<intptr_t>(form.Mime()));
  }

  UniqueHandle output;
  const std::string outputFile = TrimText(params.outputFile);
  if (!outputFile.empty()) {
    // Others may read the file while it grows (progress displays, digests),
    // nobody else may write it.
    output.reset(CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output) return {};
    handle.SetWriteHandler(&FileWriter, reinterpret_cast<uintptr_t>(output.get()));
  }

  if (handle.Perform() != CURLE_OK) return {};
  const bool wroteFile = output.valid();
  output.reset();

  const std::string headerText = handle.HeaderText();
  const std::string setCookies = CollectSetCookies(headerText, requestUrl);
  const int32_t status = static_cast<int32_t>(handle.ResponseCode());
  if (params.responseHeaders) *params.responseHeaders = headerText;
  if (params.responseCookies) *params.responseCookies = setCookies;
  if (params.mergedCookies) *params.mergedCookies = MergeCookies(params.cookies, ParseSetCookies(setCookies));
  if (params.statusCode) *params.statusCode = status;
  if (completed) *completed = true;

  if (params.requireSuccess && (status < 200 || status >= 300)) return {};
  if (wroteFile) return std::string(1, kSavedToFile);
  return handle.BodyBytes();
}

// Where a Location leads from the current (normalised) URL.
static std::string RedirectTarget(const std::string& currentUrl, const std::string& location) {
  if (LowerAscii(location.substr(0, 4)) == kAbsoluteScheme) return location;
  if (location.compare(0, 2, "//") == 0) {
    const size_t scheme = currentUrl.find("//");
    return currentUrl.substr(0, scheme == std::string::npos ? 0 : scheme) + location;
  }
  if (location[0] == '/') {
    // Scheme and host: up to the first "/" from the 9th character on.
    const size_t path = currentUrl.find('/', 8);
    return currentUrl.substr(0, path) + location;
  }
  const size_t last = currentUrl.rfind('/');
  return currentUrl.substr(0, last == std::string::npos ? 0 : last) + "/" + location;
}

std::string HttpRequest(const std::string& url, const HttpRequestParams& params) {
  HttpRequestParams exchange = params;
  exchange.timeoutMs = EffectiveTimeout(params.timeoutMs);
  int32_t status = 0;
  std::string headers, setCookies, merged;
  exchange.statusCode = &status;
  exchange.responseHeaders = &headers;
  exchange.responseCookies = &setCookies;
  exchange.mergedCookies = &merged;

  std::string currentUrl = url;
  // Hop 0 is the request itself; kMaxRedirects redirects may follow it.
  for (int hop = 0;; ++hop) {
    bool completed = false;
    std::string result = SingleTransfer(currentUrl, exchange, &completed);
    if (!completed) return {};
    // The caller's outputs describe the last exchange, as each hop overwrites them.
    if (params.statusCode) *params.statusCode = status;
    if (params.responseHeaders) *params.responseHeaders = headers;
    if (params.responseCookies) *params.responseCookies = setCookies;
    if (params.mergedCookies) *params.mergedCookies = merged;

    if (!params.followRedirects || std::to_string(status)[0] != '3') return result;
    const std::string location = TrimText(TextBetween(headers, "Location:", "\r\n"));
    if (location.empty()) return result;
    // Past the bound the chain is a loop (or close enough to one): fail
    // rather than recurse without end.
    if (hop >= kMaxRedirects) return {};

    currentUrl = RedirectTarget(NormaliseUrl(currentUrl), location);
    // The next hop is a plain GET carrying the cookies this answer set.
    exchange.post = 0;
    exchange.postData.clear();
    exchange.fileForm.clear();
    exchange.dataForm.clear();
    exchange.cookies = merged;
  }
}

}  // namespace zir
