// The file manifest over the installer's JSON library.
#include "formats/file_manifest.h"

#include "formats/json_quote.h"
#include "json_value.h"
#include "text.h"

namespace zir {

// Reads the manifest text into entries and writes entries back as text. Reading walks the members
// by position, then fetches each one's values through key paths built from its lower-cased name,
// so a name must pass IsManifestMemberName before any lookup. Writing joins one EntryText per
// entry in the order given and checks no names.
static std::string EntryText(const ManifestEntry& e);

bool IsManifestMemberName(std::string_view name) {
  if (name.empty() || name.find_first_of(".[]\\") != std::string_view::npos) return false;
  // Unsigned, so that GBK bytes from 0x80 up do not turn negative and count as control characters.
  for (unsigned char c : name)
    if (c < 0x20) return false;
  return true;
}

// True does not mean that every member was read: skipped names are in `unreadable`. The reset
// comes first, so a refused text leaves no earlier entries behind.
bool ParseManifest(std::string_view text, Manifest& manifest) {
  manifest = Manifest();
  JsonValue doc;
  if (text.empty() || !doc.Parse(text)) return false;
  const int32_t n = doc.Count();
  manifest.entries.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int32_t k = 0; k < n; ++k) {
    ManifestEntry e;
    e.key = doc.KeyOf("[" + std::to_string(k) + "]");
    e.id = LowerAscii(e.key);
    if (!IsManifestMemberName(e.id)) {
      manifest.unreadable.push_back(e.key);
      continue;
    }
    const std::string& at = e.id;
    e.md5 = LowerAscii(doc.GetText(at + ".md5"));
    e.path = doc.GetText(at + ".path");
    e.ex = doc.GetText(at + ".ex");
    e.type = doc.GetText(at + ".type");
    e.web = doc.GetBool(at + ".web");
    e.one = doc.GetBool(at + ".one");
    e.update = doc.GetBool(at + ".update");
    e.download = doc.GetBool(at + ".download");
    e.hide = doc.GetBool(at + ".hide");
    e.zip = doc.GetText(at + ".zip");
    e.kill = doc.GetText(at + ".kill");
    manifest.entries.push_back(std::move(e));
  }
  return true;
}

static std::string EntryText(const ManifestEntry& e) {
  std::string text = JsonQuoted(e.key) + ":{";
  text += "\"md5\":" + JsonQuoted(e.md5);
  text += ",\"path\":" + JsonQuoted(e.path);
  text += ",\"ex\":" + JsonQuoted(e.ex);
  // Derived from Folder(), not copied: an empty or unknown type is written as "f".
  text += std::string(",\"type\":") + (e.Folder() ? "\"d\"" : "\"f\"");
  if (e.web) text += ",\"web\":true";
  if (e.one) text += ",\"one\":true";
  if (e.update) text += ",\"update\":true";
  if (e.download) text += ",\"download\":true";
  if (e.hide) text += ",\"hide\":true";
  if (!e.zip.empty()) text += ",\"zip\":" + JsonQuoted(e.zip);
  if (!e.kill.empty()) text += ",\"kill\":" + JsonQuoted(e.kill);
  return text + "}";
}

std::string FormatManifest(const std::vector<ManifestEntry>& entries) {
  std::string text = "{";
  for (const ManifestEntry& e : entries) {
    // Only the opening brace is there before the first entry; no entries give "{}".
    if (text.size() > 1) text += ",\n";
    text += EntryText(e);
  }
  return text + "}";
}

}  // namespace zir
