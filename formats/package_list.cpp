// The package list, read with the installer's JSON library.
#include "formats/package_list.h"

#include "formats/file_index.h"
#include "formats/json_quote.h"
#include "install_names.h"
#include "json_value.h"
#include "text.h"

namespace zir {

bool ParsePackageList(const std::string& text, PackageList& list) {
  JsonValue doc;
  if (!doc.Parse(std::string_view(text))) return false;
  list.text = text;
  list.time = doc.GetText("time");
  list.hasExpiry = doc.TypeOf("expires") != JsonType::Raw;
  list.expires = list.hasExpiry ? doc.GetText("expires") : std::string();
  list.volumes.clear();
  const int32_t n = doc.Count("7z");
  for (int32_t j = 0; j < n; ++j) {
    PackageVolume v;
    v.suffix = doc.KeyOf("7z.[" + std::to_string(j) + "]");
    v.md5 = doc.GetText("7z." + v.suffix + ".md5");
    v.sha256 = doc.GetText("7z." + v.suffix + ".sha256");
    v.size = doc.GetInteger("7z." + v.suffix + ".size");
    list.volumes.push_back(std::move(v));
  }
  // Read as given; the store route checks it before any use (a list
  // without it, or with one that is unusable, is still a list).
  list.files.listed = doc.TypeOf("files") != JsonType::Raw;
  list.files.name = doc.GetText("files.name");
  const int64_t indexSize = doc.GetInteger("files.size");
  list.files.size = indexSize > 0 ? static_cast<uint64_t>(indexSize) : 0;
  list.files.sha256 = LowerAscii(doc.GetText("files.sha256"));
  return true;
}

bool IsPlainName(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (text.find_first_of("\\/:*?\"<>|") != std::string::npos) return false;
  for (unsigned char c : text)
    if (c < 0x20) return false;
  return IsContainedRelativePath(text);
}

Result CheckPackageListNames(const PackageList& list) {
  if (list.volumes.empty()) return Result::Fail("package list names no volume");
  if (!IsPlainName(list.time)) return Result::Fail("package list stamp refused", list.time);
  for (const PackageVolume& v : list.volumes) {
    // A suffix is also a key path's segment: path syntax cannot stand in it.
    if (!IsPlainName(v.suffix) || v.suffix.find_first_of(".[]") != std::string::npos)
      return Result::Fail("package list volume name refused", v.suffix);
    if (v.size <= 0) return Result::Fail("package list volume size missing", v.suffix);
  }
  return Result::Ok();
}

Result CheckListedFileIndex(const PackageList& list) {
  // The index of a large release is a few megabytes; one far beyond that
  // is not an index.
  constexpr uint64_t kMaxIndexBytes = 64u << 20;
  const ListedFileIndex& files = list.files;
  if (files.name.empty()) return Result::Fail("the list names no file index");
  if (files.name != list.time + names::kFileIndexSuffix) return Result::Fail("file index name refused", files.name);
  if (!IsLowerHex(files.sha256, kSha256Digits)) return Result::Fail("file index digest refused", files.name);
  if (files.size == 0 || files.size > kMaxIndexBytes) return Result::Fail("file index size refused", files.name);
  return Result::Ok();
}

std::string FormatPackageList(const PackageList& list) {
  std::string text = "{\"time\":" + JsonQuoted(list.time);
  if (!list.expires.empty()) text += ",\"expires\":" + JsonQuoted(list.expires);
  text += ",\"7z\":{";
  for (size_t i = 0; i < list.volumes.size(); ++i) {
    const PackageVolume& v = list.volumes[i];
    if (i) text += ",";
    text += JsonQuoted(v.suffix) + ":{\"md5\":" + JsonQuoted(v.md5) + ",\"sha256\":" + JsonQuoted(v.sha256) +
            ",\"size\":" + std::to_string(v.size) + "}";
  }
  text += "}";
  if (!list.files.name.empty())
    text += ",\"files\":{\"name\":" + JsonQuoted(list.files.name) + ",\"size\":" + std::to_string(list.files.size) +
            ",\"sha256\":" + JsonQuoted(list.files.sha256) + "}";
  return text + "}";
}

}  // namespace zir
