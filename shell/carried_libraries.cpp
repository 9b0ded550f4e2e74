// The libraries the program carries, put beside it and loaded from there,
// and the end of a program whose carried part cannot be used.
#include "carried_libraries.h"

#include "digest_service.h"
#include "files.h"
#include "handles.h"
#include "installer_state.h"
#include "library_loader.h"
#include "startup.h"
#include "text.h"
#include "unattended.h"

namespace zir {

bool PlaceCompanionLibrary(const std::string& path, std::string_view image, CompanionPolicy policy,
                           const DigestService* digests) {
  const SameAsImage sameMd5 = [digests](const std::string& file, std::string_view carried) {
    return FileHasMd5Of(digests, file, carried);
  };
  return PlaceCarriedLibrary(path, image,
                             policy == CompanionPolicy::KeepExisting ? CarriedPolicy::kKeepExisting
                                                                     : CarriedPolicy::kReplaceWhenDifferent,
                             sameMd5)
      .ok();
}

Result LoadCompanionLibrary(const std::string& path, std::string_view image) {
  UniqueHandle held;
  Result placed = PlaceCarriedLibrary(path, image, CarriedPolicy::kReplaceWhenDifferent, nullptr, &held);
  if (!placed) return placed;
  // Kept for the process: later calls bind by name to exactly this copy.
  if (!LoadCarriedLibrary(std::wstring(AsWide(LocalToWide(path, kPathCodePage)))))
    return Result::FailWithLastError("load carried library", path);
  return Result::Ok();
}

void ShowDamagedProgramMessage(const char* part, const std::string& problem) {
  std::wstring text = L"安装程序已损坏，无法运行：内置的 " + std::wstring(AsWide(Utf8ToWide(part))) + L" 不可用（" +
                      std::wstring(AsWide(Utf8ToWide(problem))) + L"）。\n请重新下载 ZIRadazev.exe。";
  MessageBoxW(nullptr, text.c_str(), kMessageBoxCaption, MB_OK | MB_ICONERROR);
}

void EndDamagedProgram(const char* part, const std::string& problem, bool tellUser) {
  State().log.Write(std::string("damaged program: ") + part + ": " + problem);
  if (tellUser) ShowDamagedProgramMessage(part, problem);
  ExitProcess(kExitDamagedProgram);
}

}  // namespace zir
