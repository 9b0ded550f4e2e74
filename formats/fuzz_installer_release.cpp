// Hostile bytes as a release record and as a program image: the parser and
// the build time search never read past their input, and what the parser
// accepts formats back into a record it accepts the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/installer_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zir::InstallerRelease release;
  std::string why;
  if (zir::ParseInstallerRelease(bytes, &release, &why)) {
    zir::InstallerRelease again;
    if (!zir::ParseInstallerRelease(zir::FormatInstallerRelease(release), &again, &why) ||
        again.md5 != release.md5 || again.sha256 != release.sha256 || again.size != release.size ||
        again.builtAt != release.builtAt)
      std::abort();
  }
  int64_t seconds = 0;
  if (zir::FindBuildTime(bytes, &seconds, &why) && seconds < 0) std::abort();
  return 0;
}
