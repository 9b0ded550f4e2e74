#include "engine/download/server_choice.h"

namespace zir {

std::vector<std::string> SplitServers(std::string_view text) {
  std::vector<std::string> bases;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(kServerSeparator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    const size_t first = piece.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
      std::string base(piece);
      if (base.back() != '/') base += '/';
      bases.push_back(std::move(base));
    }
    start = end + 1;
  }
  return bases;
}

ServerChoice::ServerChoice(std::string_view serversText) : bases_(SplitServers(serversText)) {}

std::string ServerChoice::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ < bases_.size() ? bases_[current_] : std::string();
}

bool ServerChoice::Failed(const std::string& base) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ >= bases_.size()) return false;
  if (bases_[current_] != base) return true;
  if (current_ + 1 >= bases_.size()) return false;
  ++current_;
  return true;
}

std::string ServerChoice::FirstAnswerFrom(std::string_view url) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bases_.size() < 2 || current_ >= bases_.size() || url.substr(0, bases_[current_].size()) != bases_[current_] ||
      lastReported_ == current_)
    return std::string();
  lastReported_ = current_;
  return bases_[current_];
}

std::string CurrentServer(const ServerChoice* servers, const std::string& baseUrl) {
  if (servers) return servers->Current();
  const std::vector<std::string> bases = SplitServers(baseUrl);
  return bases.empty() ? std::string() : bases.front();
}

}  // namespace zir
