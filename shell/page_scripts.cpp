// The page's scripts and the one table of its texts.
#include "page_scripts.h"

#include <cstdio>

#include "text.h"

namespace zir {

static const char* PhaseTextUtf8(RunPhase phase);

// The page texts of every outcome, exactly as the page shows them. The
// download phase adds "(i/n)..." to its text; a countdown adds "(n)" to the
// text shown last.
static const char* PhaseTextUtf8(RunPhase phase) {
  switch (phase) {
    case RunPhase::kFetchingList: return "正在拉取列表...";
    case RunPhase::kDownloading:
    case RunPhase::kFetchingFiles: return "正在下载文件";
    case RunPhase::kExtracting: return "正在提取文件...";
    case RunPhase::kPlacing: return "正在安装...";
    case RunPhase::kPublishing: return "正在配置...";
    case RunPhase::kInstalled: return "安装完成";
    case RunPhase::kUninstalled: return "卸载完成";
  }
  return "";
}

const char* FailureTextUtf8(RunFailure failure) {
  switch (failure) {
    case RunFailure::kList: return "安装失败,拉取列表失败";
    case RunFailure::kOlderRelease: return "安装失败,服务器上的版本比已安装的旧";
    case RunFailure::kExpired: return "安装失败,服务器上的版本已过期";
    case RunFailure::kDownload: return "安装失败,下载文件失败";
    case RunFailure::kExtract: return "安装失败,提取文件失败";
    case RunFailure::kPlacement: return "安装失败,安装文件失败";
    case RunFailure::kDiskSpace: return "安装失败,磁盘空间不足";
    case RunFailure::kDriveNotListed: return "安装失败,所选磁盘不可用";
    case RunFailure::kOtherInstallation: return "安装失败,平台已安装在";
    case RunFailure::kNoInstallLocation: return "未卸载:找不到安装位置";
    case RunFailure::kUnsafeLocation: return "未卸载:安装位置不安全";
    case RunFailure::kNoPlatformThere: return "未卸载:安装位置中没有本平台";
    case RunFailure::kRemovalIncomplete: return "卸载未完成:部分文件被占用";
  }
  return "";
}

std::string MessageScript(const std::string& utf8Text) {
  return Utf8ToLocal("$('#msg').html('" + utf8Text + "')");
}

std::string PhaseTextOf(RunPhase phase, int32_t index, int32_t count) {
  std::string text = PhaseTextUtf8(phase);
  if (phase == RunPhase::kDownloading || phase == RunPhase::kFetchingFiles) {
    text += '(';
    text += std::to_string(index);
    text += '/';
    text += std::to_string(count);
    text += ")...";
  }
  return text;
}

std::string PhaseScript(RunPhase phase, int32_t index, int32_t count) {
  return MessageScript(PhaseTextOf(phase, index, count));
}

std::string FailureScript(RunFailure failure) { return MessageScript(FailureTextUtf8(failure)); }

std::string CountdownScript(const std::string& shownText, int32_t secondsLeft) {
  return MessageScript(shownText + "(" + std::to_string(secondsLeft) + ")");
}

std::string ProgressScript(float fraction) {
  char buf[64];
  // %g writes 0, 0.37 or 1: a number the page's script reads as it stands.
  std::snprintf(buf, sizeof buf, "getNewPro(%g);", static_cast<double>(fraction));
  return buf;
}

std::string ServerNoteUtf8(std::string_view baseUrl) {
  const size_t scheme = baseUrl.find("://");
  std::string_view host = scheme == std::string_view::npos ? baseUrl : baseUrl.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  const size_t at = host.rfind('@');
  if (at != std::string_view::npos) host = host.substr(at + 1);
  std::string note;
  for (char c : host)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == ':' || c == '[' || c == ']')
      note += c;
  return note.empty() ? std::string() : " [" + note + "]";
}

}  // namespace zir
