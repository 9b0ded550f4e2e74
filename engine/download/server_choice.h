// The download servers of one run: config.ini's [local] url may name
// several base URLs separated by ';' (the café's own mirror first, say, then
// the publisher's server). They are asked in order: a server that fails a
// request is skipped for the rest of the run and the next one is asked; the
// last one left is asked for every further attempt. Any mirror is safe to
// name: what it serves counts only with the publisher's signature.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zir {

inline constexpr char kServerSeparator = ';';

// The base URLs `text` names, in order: each trimmed of spaces, empty ones
// dropped, each ending in "/".
std::vector<std::string> SplitServers(std::string_view text);

class ServerChoice {
 public:
  explicit ServerChoice(std::string_view serversText);
  ServerChoice(const ServerChoice&) = delete;
  ServerChoice& operator=(const ServerChoice&) = delete;

  // The base URL to ask now (empty when none is named).
  std::string Current() const;
  // A request to `base` failed: unless it is the last server, it is skipped
  // from now on. True when another server is to be asked now (also when a
  // request on another thread already moved past `base`); false when
  // `base` stays the one to ask.
  bool Failed(const std::string& base);
  // A request for `url` was answered. When several servers are named and
  // the current one answered it for the first time, its base URL (the
  // moment to tell which server serves); otherwise empty.
  std::string FirstAnswerFrom(std::string_view url);
  size_t Count() const { return bases_.size(); }

 private:
  mutable std::mutex mutex_;
  const std::vector<std::string> bases_;
  size_t current_ = 0;
  size_t lastReported_ = static_cast<size_t>(-1);
};

// What a request asks now: the choice's current server or, without a
// choice, the first server `baseUrl` names.
std::string CurrentServer(const ServerChoice* servers, const std::string& baseUrl);

}  // namespace zir
