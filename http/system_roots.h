// The Windows Root store as a PEM bundle, for Schannels that do not check
// the server's certificate themselves.
//
// Windows' Schannel validates the peer's chain and name against the system
// store on its own. Wine's Schannel accepts any certificate, so there the
// request routine hands libcurl the same Root store as its CA bundle and
// libcurl checks chain and host name itself (its "manual" Schannel path).
#pragma once
#ifdef _WIN32

#include <string>

namespace zir {

// False under Wine, whose Schannel skips certificate validation.
bool SchannelChecksPeers();
// Every certificate of the system Root store, PEM, built once per process.
const std::string& SystemRootBundle();

}  // namespace zir

#endif  // _WIN32
