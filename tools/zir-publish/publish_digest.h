// MD5 and SHA-256 of files and bytes for the publisher, as lower-case hexadecimal.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zir::publish {

// Empty text when the file cannot be read.
std::string Md5HexOfFile(const std::string& path);
std::string Md5HexOfBytes(std::string_view bytes);
std::string Sha256HexOfFile(const std::string& path);
std::string Sha256HexOfBytes(std::string_view bytes);
// Both digests of a file in one read; false when it cannot be read.
// `progressBytes`, when given, grows by every byte read (a progress line).
bool DigestsOfFile(const std::string& path, std::string* md5, std::string* sha256,
                   std::atomic<uint64_t>* progressBytes = nullptr);

// A digest fed piece by piece (a file being encoded or decoded).
class StreamDigest {
 public:
  enum class Kind { kMd5, kSha256 };
  explicit StreamDigest(Kind kind);
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  void Update(const void* bytes, size_t size);
  std::string FinalHex();  // once

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zir::publish
