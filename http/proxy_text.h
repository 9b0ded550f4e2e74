// The texts of the Windows proxy settings: which proxy of a list serves a
// URL's scheme, and whether a host is exempt by a bypass list. Pure
// functions without a Windows dependency, so they also build natively for
// tests and fuzzing (a PAC answer comes from a server).
#pragma once

#include <string>
#include <string_view>

namespace zir {

// The proxy for `scheme` ("https") out of a Windows proxy list, as libcurl
// proxy text; empty when the list names none ("DIRECT", empty). A list is
// one proxy for every scheme ("host:port") or entries per scheme
// ("http=h:80;https=h2:443;socks=h3:1080"), separated by ';' or white space.
// An entry for the scheme wins over a plain one, which wins over socks.
std::string ProxyFromList(std::string_view list, std::string_view scheme);

// Whether `host` (without port) skips the proxy by a bypass list such as
// "<local>;*.lan;10.*" (entries separated by ';', ',' or white space, '*'
// matching any run of characters, letter case ignored, a "scheme://" in
// front and a ":port" behind an entry ignored). As on Windows, loopback
// names always skip the proxy unless the list holds "<-loopback>".
bool ProxyBypassed(std::string_view host, std::string_view bypass);

}  // namespace zir
