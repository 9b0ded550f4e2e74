// The package list: the local override or the server's "setup.update",
// fetched, its signature checked, and its stamp against the installed release.
#include <windows.h>

#include <cstdint>

#include "engine/download/package_download.h"
#include "engine/install/install_log.h"
#include "engine/register/release_record.h"
#include "files.h"
#include "formats/signature_format.h"
#include "http_request.h"
#include "install_names.h"
#include "publisher_key.h"
#include "text.h"

namespace zir {

// The café's uplink drops often: three tries, three seconds apart.
constexpr int kListAttempts = names::kAttempts;
constexpr DWORD kListRetryWaitMs = names::kRetryWaitMs;
// FILETIME counts 100 ns steps from 1601; Unix milliseconds start at 1970.
constexpr int64_t kEpochAsFileTime = 116444736000000000LL;
constexpr int64_t kFileTimePerMs = 10000;

static Result CheckListSignature(const InstallContext& context, const std::string& text, const std::string& source,
                                 const std::string& server);
static std::string ClockText(int64_t unixMs);

// With a carried key the list counts only with the publisher's signature
// over its exact bytes: "setup.update.sig" from where the list came (beside
// the installer for the local override, else the server that served it:
// `server`). Without a key every list is used as it comes.
static Result CheckListSignature(const InstallContext& context, const std::string& text, const std::string& source,
                                 const std::string& server) {
  if (!CarriesPublisherKey()) return Result::Ok();
  const std::string sigName = std::string(names::kPackageList) + kSignatureSuffix;
  std::string signature;
  if (server.empty()) {
    signature = ReadWholeFile(context.ownFolder + sigName);
  } else {
    signature = LoggedHttpRequest(context, ServerUrlOn(context, server, "/" + sigName));
  }
  const SignatureResult checked = VerifyPublisherSignature(text, signature);
  if (checked.ok()) return Result::Ok();
  return Result::Fail("package list signature refused (" + checked.reason + ")", source);
}

Result FetchPackageList(const InstallContext& context, PackageList& list) {
  list = PackageList();
  const std::string localList = context.ownFolder + names::kPackageList;
  std::string text;
  bool parsed = false;
  Result failure;
  std::string source = localList;
  std::string server;  // the one that served `text`; empty: the local override
  int attempt = 0;
  while (attempt < kListAttempts && !context.Closing()) {
    int32_t status = 0;
    if (PathExists(localList)) {
      text = ReadWholeFile(localList);
      source = localList;
      server.clear();
    }
    if (text.empty()) {
      server = context.ServerBase();
      source = ServerUrlOn(context, server, std::string("/") + names::kPackageList);
      // Only to end the request when the window closes: the list has no bar.
      DownloadWatch watch{&context, 0};
      text = LoggedHttpRequest(context, source,
                               {.statusCode = &status,
                                .progressHandler = DownloadProgress,
                                .progressData = reinterpret_cast<uintptr_t>(&watch)});
    }
    if (!text.empty() && ParsePackageList(text, list)) {
      // The list and its signature both arrived: a refusal is what the
      // server (or the folder) holds, not a dropped line, and asking again
      // gives the same bytes.
      if (Result signedList = CheckListSignature(context, text, source, server); !signedList) {
        list = PackageList();
        // A mirror's unsigned list is passed over for the next server's.
        if (server.empty() || !context.ServerFailed(server)) return signedList;
        context.Report().Note(signedList.Describe());
        text.clear();
        continue;
      }
      parsed = true;
      break;
    }
    failure = Result::Fail(text.empty() ? "package list request" : "package list parse", source).Http(status);
    context.Report().Note(failure.Describe());
    // Another server is asked at once; the last one gets the retries.
    if (!server.empty() && context.ServerFailed(server)) {
      text.clear();
      continue;
    }
    ++attempt;
    if (!context.Pause(kListRetryWaitMs)) break;
  }
  if (context.Closing()) return Result::Fail("package list: the window was closed");
  if (!parsed) return failure;
  return CheckPackageListNames(list);
}

// "1766339220000 (2025-12-21 17:47:00 UTC)": the figure the list carries and
// what it means, for the log.
static std::string ClockText(int64_t unixMs) {
  std::string text = std::to_string(unixMs);
  const int64_t fileTime = unixMs * kFileTimePerMs + kEpochAsFileTime;
  FILETIME ft{static_cast<DWORD>(fileTime), static_cast<DWORD>(static_cast<uint64_t>(fileTime) >> 32)};
  SYSTEMTIME utc{};
  if (unixMs >= 0 && unixMs < (INT64_MAX - kEpochAsFileTime) / kFileTimePerMs && FileTimeToSystemTime(&ft, &utc)) {
    char when[40];
    wsprintfA(when, " (%04u-%02u-%02u %02u:%02u:%02u UTC)", utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute,
              utc.wSecond);
    text += when;
  }
  return text;
}

int64_t UnixTimeMs() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t fileTime = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (fileTime - kEpochAsFileTime) / kFileTimePerMs;
}

Result CheckListAgainst(const PackageList& list, const ReleaseRecord* installed, int64_t nowMs,
                        RunFailure& failure) {
  failure = RunFailure::kList;
  if (installed) {
    const StampOrder order = CompareStamps(list.time, installed->time);
    const std::string both = "list " + list.time + ", installed " + installed->time;
    // Replaying an older signed list (with its old volumes) would take the
    // café back to a release with known faults; a stamp we cannot place
    // might be just that.
    if (order == StampOrder::kOlder) {
      failure = RunFailure::kOlderRelease;
      return Result::Fail("package list older than the installed release", both);
    }
    if (order == StampOrder::kUnordered) {
      failure = RunFailure::kOlderRelease;
      return Result::Fail("package list stamp cannot be ordered against the installed release", both);
    }
  }
  if (list.hasExpiry) {
    int64_t expires = 0;
    if (!ParseUnixMs(list.expires, expires)) return Result::Fail("package list expiry unreadable", list.expires);
    // A server that keeps handing out one signed list keeps the café on
    // it; the publisher's expiry ends that. A wrong local clock is the
    // operator's to fix, which is why the log shows it.
    if (nowMs > expires) {
      failure = RunFailure::kExpired;
      return Result::Fail("package list expired", "expires " + ClockText(expires) + ", local clock " + ClockText(nowMs));
    }
  }
  return Result::Ok();
}

Result CheckListIsCurrent(const InstallContext& context, const PackageList& list, RunFailure& failure) {
  ReleaseRecord installed;
  const Result recorded = ReadReleaseRecord(context.installFolder, installed);
  // A first install has no record yet: that is not a fault, and the log
  // must not read as one.
  if (!recorded && !PathExists(context.installFolder + kReleaseRecordFile))
    context.Report().Note("no release installed yet: any signed list is current");
  else if (!recorded)
    context.Report().Note(recorded.Describe());
  return CheckListAgainst(list, recorded ? &installed : nullptr, UnixTimeMs(), failure);
}

}  // namespace zir
