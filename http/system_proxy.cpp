// The current user's Windows proxy settings, read through WinHTTP.
#include "system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <map>
#include <mutex>

#include "proxy_text.h"
#include "url_text.h"

namespace zir {

namespace {
// What a configuration script or automatic detection answered.
struct AutoAnswer {
  bool answered = false;  // false: no script found or it failed; the manual settings stand
  std::string proxy;      // empty with answered: go direct
};

// WinHTTP hands its texts over in GlobalAlloc blocks.
class GlobalText {
 public:
  explicit GlobalText(LPWSTR text = nullptr) : text_(text) {}
  ~GlobalText() {
    if (text_) GlobalFree(text_);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  LPWSTR get() const { return text_; }
  // Proxy names and host patterns are ASCII; anything else stays as the code page has it.
  std::string Narrow() const {
    if (!text_) return {};
    const int size = WideCharToMultiByte(CP_ACP, 0, text_, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text_, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
  }

 private:
  LPWSTR text_;
};

class SessionHandle {
 public:
  explicit SessionHandle(HINTERNET handle) : handle_(handle) {}
  ~SessionHandle() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};
}  // namespace

static AutoAnswer AskWinHttp(const std::wstring& url, bool autoDetect, LPCWSTR scriptUrl);
static AutoAnswer CachedAutoAnswer(const std::string& key, const std::wstring& url, bool autoDetect,
                                   LPCWSTR scriptUrl);
static std::wstring Widen(const std::string& text);

static const wchar_t kSessionAgent[] = L"ZIRadazev";

static std::wstring Widen(const std::string& text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return {};
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out.data(), size);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

// Detection first, then the script, the order Internet Explorer tries them.
static AutoAnswer AskWinHttp(const std::wstring& url, bool autoDetect, LPCWSTR scriptUrl) {
  AutoAnswer answer;
  SessionHandle session(
      WinHttpOpen(kSessionAgent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.get()) return answer;
  for (int attempt = 0; attempt < 2 && !answer.answered; ++attempt) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (attempt == 0) {
      if (!autoDetect) continue;
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
      if (!scriptUrl || !*scriptUrl) continue;
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = scriptUrl;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) continue;
    // The script has already weighed the host: its answer is not checked
    // against a bypass list again.
    const GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
    answer.answered = true;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) answer.proxy = proxy.Narrow();
  }
  return answer;
}

// One question per scheme, host and setting for the process: detection on a
// network without a script costs seconds, every request would pay them.
static AutoAnswer CachedAutoAnswer(const std::string& key, const std::wstring& url, bool autoDetect,
                                   LPCWSTR scriptUrl) {
  static std::mutex lock;
  static std::map<std::string, AutoAnswer> answers;
  {
    std::lock_guard<std::mutex> hold(lock);
    const auto found = answers.find(key);
    if (found != answers.end()) return found->second;
  }
  // Asked outside the lock: two threads may both ask once; either answer is right.
  const AutoAnswer answer = AskWinHttp(url, autoDetect, scriptUrl);
  std::lock_guard<std::mutex> hold(lock);
  answers[key] = answer;
  return answer;
}

std::string SystemProxyFor(const std::string& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const GlobalText scriptUrl(config.lpszAutoConfigUrl), manualProxy(config.lpszProxy),
      manualBypass(config.lpszProxyBypass);
  const size_t colon = url.find("://");
  const std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  if (config.fAutoDetect || (scriptUrl.get() && *scriptUrl.get())) {
    const std::string key = std::string(config.fAutoDetect ? "detect|" : "|") + scriptUrl.Narrow() + "|" + scheme +
                            "://" + UrlHost(url);
    const AutoAnswer answer = CachedAutoAnswer(key, Widen(url), config.fAutoDetect != FALSE, scriptUrl.get());
    if (answer.answered) return ProxyFromList(answer.proxy, scheme);
  }
  const std::string proxy = manualProxy.Narrow();
  if (proxy.empty() || ProxyBypassed(UrlHost(url, true), manualBypass.Narrow())) return {};
  return ProxyFromList(proxy, scheme);
}

}  // namespace zir
