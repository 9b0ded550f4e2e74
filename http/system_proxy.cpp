// The current user's Windows proxy settings, read through WinHTTP.
#include "system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <map>
#include <mutex>

#include "handles.h"
#include "proxy_text.h"
#include "text.h"
#include "url_text.h"

namespace zir {

namespace {
// What a configuration script or automatic detection answered.
struct AutoAnswer {
  bool answered = false;  // false: no script found or it failed; the manual settings stand
  std::string proxy;      // empty with answered: go direct
};

// WinHTTP hands its texts over in GlobalAlloc blocks.
struct GlobalTextTraits {
  static LPWSTR Empty() { return nullptr; }
  static bool Valid(LPWSTR text) { return text != nullptr; }
  static void Close(LPWSTR text) { GlobalFree(text); }
};
using GlobalText = UniqueResource<LPWSTR, GlobalTextTraits>;

struct SessionTraits {
  static HINTERNET Empty() { return nullptr; }
  static bool Valid(HINTERNET handle) { return handle != nullptr; }
  static void Close(HINTERNET handle) { WinHttpCloseHandle(handle); }
};
using SessionHandle = UniqueResource<HINTERNET, SessionTraits>;
}  // namespace

static AutoAnswer AskWinHttp(const std::u16string& url, bool autoDetect, LPCWSTR scriptUrl);
static AutoAnswer CachedAutoAnswer(const std::string& key, const std::u16string& url, bool autoDetect,
                                   LPCWSTR scriptUrl);
static std::string Narrow(const GlobalText& text);

static const wchar_t kSessionAgent[] = L"ZIRadazev";

// Proxy names and host patterns are ASCII; anything else keeps the ANSI code page's reading.
static std::string Narrow(const GlobalText& text) {
  return text.valid() ? WideToLocal(reinterpret_cast<const char16_t*>(text.get()), CP_ACP) : std::string();
}

// Detection first, then the script, the order Internet Explorer tries them.
static AutoAnswer AskWinHttp(const std::u16string& url, bool autoDetect, LPCWSTR scriptUrl) {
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
    if (!WinHttpGetProxyForUrl(session.get(), AsWide(url), &options, &info)) continue;
    const GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
    answer.answered = true;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) answer.proxy = Narrow(proxy);
  }
  return answer;
}

// One question per scheme, host and setting for the process: detection on a
// network without a script costs seconds, every request would pay them.
static AutoAnswer CachedAutoAnswer(const std::string& key, const std::u16string& url, bool autoDetect,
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
    const std::string key = std::string(config.fAutoDetect ? "detect|" : "|") + Narrow(scriptUrl) + "|" + scheme +
                            "://" + UrlHost(url);
    const AutoAnswer answer =
        CachedAutoAnswer(key, LocalToWide(url, CP_ACP), config.fAutoDetect != FALSE, scriptUrl.get());
    // The script has already weighed the host: no bypass list applies to its answer.
    if (answer.answered) return ProxyFromList(answer.proxy, scheme);
  }
  const std::string proxy = Narrow(manualProxy);
  if (proxy.empty() || ProxyBypassed(UrlHost(url, true), Narrow(manualBypass))) return {};
  return ProxyFromList(proxy, scheme);
}

}  // namespace zir
