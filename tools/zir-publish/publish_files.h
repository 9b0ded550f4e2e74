// Writing the channel's files so that a crash or a full disk never leaves
// a short file under a name the installers read: every write is flushed
// before its name is used, and every failure says which path and what the
// system answered.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace zir::publish {

// "<path>: <what the system said>" for the errno of the last call.
std::string SystemFailure(const std::string& what, const std::filesystem::path& path);

// Creates `path` (never replacing a file that is there), writes `bytes`,
// flushes it to disk and closes it. A failure removes what it wrote.
bool WriteNewFile(const std::filesystem::path& path, const std::string& bytes, std::string* error,
                  mode_t mode = 0644);
// Flushes a file or folder (a folder: the names placed in it) to disk.
bool FlushPath(const std::filesystem::path& path, std::string* error);
// The whole content of a file; false with `error` when it cannot be read.
bool ReadWholeFile(const std::filesystem::path& path, std::string* bytes, std::string* error);

}  // namespace zir::publish
