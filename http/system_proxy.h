// The proxy the user's own Windows settings give for a URL, for requests
// that name none: cafés often reach the internet only through one.
#pragma once
#ifdef _WIN32

#include <string>

namespace zir {

// libcurl proxy text for `url` (normalised, with scheme), empty for a direct
// connection. The current user's Internet settings decide: a configuration
// script or automatic detection first (through WinHTTP; their answer is kept
// per scheme and host for the process, since detection may take seconds),
// then the manual proxy with its bypass list.
std::string SystemProxyFor(const std::string& url);

}  // namespace zir

#endif  // _WIN32
