/*
 * Wraps the POSIX calls for creating, flushing and reading whole files. Each function turns
 * `errno` into a message through SystemFailure and closes its descriptor before returning.
 */
#include "publish_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zir::publish {

// Must run before another system call can overwrite `errno`.
std::string SystemFailure(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes, std::string* error, mode_t mode) {
  // O_EXCL makes an existing name an error, so the `unlink` below can only concern a file this
  // call created.
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    *error = SystemFailure("cannot create", path);
    return false;
  }
  const char* at = bytes.data();
  size_t left = bytes.size();
  bool ok = true;
  // `write` may take only part of the bytes, so the loop advances by what was accepted and repeats
  // calls interrupted by a signal.
  while (ok && left > 0) {
    const ssize_t n = write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      at += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (!ok) *error = SystemFailure("cannot write", path);
  // A failing close also fails the write, but an earlier error keeps its own message.
  if (close(fd) != 0 && ok) {
    *error = SystemFailure("cannot write", path);
    ok = false;
  }
  if (!ok) unlink(path.c_str());
  return ok;
}

bool FlushPath(const std::filesystem::path& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && fsync(fd) == 0;
  if (!ok) *error = SystemFailure("cannot flush", path);
  if (fd >= 0) close(fd);
  return ok;
}

bool ReadWholeFile(const std::filesystem::path& path, std::string* bytes, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = SystemFailure("cannot open", path);
    return false;
  }
  bytes->clear();
  char buffer[1 << 16];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  // `n` is 0 only when the end was reached; after an error `bytes` may hold a partial content.
  const bool ok = n == 0;
  if (!ok) *error = SystemFailure("cannot read", path);
  close(fd);
  return ok;
}

}  // namespace zir::publish
