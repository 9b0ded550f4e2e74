// MD5 and SHA-256 of files and bytes for the publisher, as lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace zir::publish {

// Empty text when the file cannot be read.
std::string Md5HexOfFile(const std::string& path);
std::string Md5HexOfBytes(std::string_view bytes);
std::string Sha256HexOfFile(const std::string& path);

}  // namespace zir::publish
