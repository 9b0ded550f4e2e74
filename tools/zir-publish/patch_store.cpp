/*
 * Makes, reuses and checks the patches that turn a member's earlier content into its new one.
 * PublishPatches gathers the old contents through EarlierContents, plans one job per distinct pair
 * of old and new content, and lets worker threads run PutPatch on them. PutPatch reads the old
 * content back from the store, encodes the new file against it and keeps the result if it pays.
 * CheckPatch goes the other way, decoding a stored patch and comparing digests. Contents are
 * matched by SHA-256 throughout, so members with the same bytes share patches.
 */
#include "patch_store.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "engine/store/patch_decoder.h"
#include "file_store.h"
#include "install_names.h"
#include "publish_digest.h"
#include "text.h"

namespace fs = std::filesystem;

namespace zir::publish {

// zstd's strongest level that needs no "ultra" memory: patches are made
// once and fetched by every café, so the build's time is well spent.
constexpr int kPatchLevel = 19;
// The xz decoder's memory limit when reading an old object: more than any
// preset needs.
constexpr uint64_t kDecoderMemoryLimit = uint64_t(1) << 30;

namespace {
struct CctxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
}  // namespace

static std::string ReadWhole(const fs::path& path);
static bool EncodePatch(const std::string& old, const std::string& target, std::string* patch, std::string* error);

// Gives empty text when the file cannot be opened, the same as for an empty file. Callers tell the
// cases apart by a separate existence test or by comparing size and SHA-256 afterwards.
static std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<std::string, std::vector<EarlierContent>> EarlierContents(const fs::path& channelFolder,
                                                                   const std::string& stamp, int releases) {
  std::vector<std::string> stamps;
  for (const std::string& s : ReleaseStamps(channelFolder))
    if (StampBefore(s, stamp)) stamps.push_back(s);
  if (releases < 0) releases = 0;
  // Drops from the front, so it relies on the stamps coming oldest first: with five earlier
  // releases and `releases` 3, the first two go. A negative count was raised to 0 above, which
  // drops them all and leaves the result empty.
  if (stamps.size() > static_cast<size_t>(releases)) stamps.erase(stamps.begin(), stamps.end() - releases);
  std::map<std::string, std::vector<EarlierContent>> earlier;
  for (const std::string& s : stamps) {
    FileIndex index;
    const std::string text = ReadWhole(channelFolder / (s + names::kFileIndexSuffix));
    if (text.empty() || !ParseFileIndex(text, index, IndexManifest::kOptional)) continue;
    for (const auto& [member, file] : index.files) {
      if (file.folder) continue;
      std::vector<EarlierContent>& contents = earlier[member];
      const StoreObject& content = file.content;
      // A member that went A, B, A over three releases yields A, B: a content keeps the place
      // where it was first seen, and one patch from it serves both releases.
      const bool known = std::any_of(contents.begin(), contents.end(),
                                     [&content](const EarlierContent& c) { return c.sha256 == content.sha256; });
      if (!known) contents.push_back({content.sha256, content.size, file.md5});
    }
  }
  return earlier;
}

// Prefers the raw object to the encoded one when both exist. Whichever is read, the bytes count
// only once their size and SHA-256 match, so callers may use `content` as the old side of a patch
// without hashing it again. On failure `content` is empty and `why` is set.
bool ReadObjectContent(const fs::path& storeFolder, const std::string& sha256, uint64_t size, std::string* content,
                       std::string* why) {
  content->clear();
  std::error_code ec;
  const fs::path encoded = storeFolder / ObjectName(sha256, true), raw = storeFolder / ObjectName(sha256, false);
  if (fs::is_regular_file(raw, ec)) {
    *content = ReadWhole(raw);
  } else if (fs::is_regular_file(encoded, ec)) {
    const std::string bytes = ReadWhole(encoded);
    // The output buffer is exactly the expected size, so a stream that would decode to more fails
    // instead of growing memory.
    content->assign(static_cast<size_t>(size), '\0');
    uint64_t limit = kDecoderMemoryLimit;
    size_t in = 0, out = 0;
    const lzma_ret ret = lzma_stream_buffer_decode(&limit, 0, nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   &in, bytes.size(), reinterpret_cast<uint8_t*>(content->data()),
                                                   &out, content->size());
    // Requiring every input byte to be consumed refuses an object with extra bytes after its xz
    // stream.
    if (ret != LZMA_OK || in != bytes.size()) {
      *why = "object " + encoded.filename().string() + " does not decode within its size";
      content->clear();
      return false;
    }
    // A stream that decodes to less than `size` gets this far; shrinking to the real length lets
    // the size comparison below reject it.
    content->resize(out);
  } else {
    *why = "no object of " + sha256;
    return false;
  }
  if (content->size() != size || Sha256HexOfBytes(*content) != sha256) {
    *why = "object of " + sha256 + " does not hold that content";
    content->clear();
    return false;
  }
  return true;
}

// `old` is only referenced by the encoder, not copied, so it must stay unchanged until the
// compression returns. The decoder needs the same bytes as its prefix to read the frame.
static bool EncodePatch(const std::string& old, const std::string& target, std::string* patch, std::string* error) {
  std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  // The window is derived from both sizes because matches must reach from the new content back
  // into the old. A result of 0 means no usable window, and the encoder is then not started.
  const int windowLog = static_cast<int>(PatchWindowLog(old.size(), target.size()));
  const bool set = cctx && windowLog > 0 &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kPatchLevel)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1)) &&
                   !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx.get(), old.data(), old.size()));
  if (!set) {
    *error = "the zstd encoder does not start";
    return false;
  }
  // With the bound zstd gives for the worst case, the output cannot run out of room; the buffer is
  // cut to the real length afterwards.
  patch->assign(ZSTD_compressBound(target.size()), '\0');
  const size_t made = ZSTD_compress2(cctx.get(), patch->data(), patch->size(), target.data(), target.size());
  if (ZSTD_isError(made)) {
    *error = std::string("the zstd encoder failed (") + ZSTD_getErrorName(made) + ")";
    return false;
  }
  patch->resize(made);
  return true;
}

// Returning true with `outcome->ref.from` empty means no patch: the contents are equal, no window
// fits, the old object cannot be read or the patch is too large. PublishPatches skips such
// outcomes.
bool PutPatch(const fs::path& channelFolder, const PatchJob& job, PatchOutcome* outcome, std::string* error) {
  *outcome = PatchOutcome();
  if (job.from.sha256 == job.to || PatchWindowLog(job.from.size, job.toSize) == 0) return true;
  const fs::path folder = channelFolder / names::kPatchFolder;
  const std::string name = PatchName(job.from.sha256, job.to);
  std::error_code ec;
  std::string patch = ReadWhole(folder / name);
  // A patch already in place is taken as it is: its bytes, read just above, supply the size and
  // digest of the reference, and neither the old object nor the new file is opened.
  const bool there = fs::is_regular_file(folder / name, ec);
  if (!there) {
    std::string old, why;
    // The old content's object was pruned: nothing to make a patch from.
    if (!ReadObjectContent(channelFolder / names::kStoreFolder, job.from.sha256, job.from.size, &old, &why))
      return true;
    const std::string target = ReadWhole(job.toPath);
    // The job's digest was taken earlier. Hashing the very bytes about to be encoded keeps a file
    // edited since then from giving a patch whose name promises other content.
    if (target.size() != job.toSize || Sha256HexOfBytes(target) != job.to) {
      *error = job.toPath + ": changed while it was published";
      return false;
    }
    if (!EncodePatch(old, target, &patch, error)) {
      *error = job.toPath + ": " + *error;
      return false;
    }
    // For an object of 1000 bytes, a patch of 799 is kept and one of 800 is dropped.
    if (static_cast<double>(patch.size()) >= kPatchShareOfObject * static_cast<double>(job.objectBytes)) return true;
    fs::create_directories(folder, ec);
    if (!PutOnce(folder, name, patch, error)) return false;
  }
  outcome->ref = {job.from.sha256, job.from.size, job.from.md5, name, patch.size(), Sha256HexOfBytes(patch)};
  outcome->written = !there;
  return true;
}

bool PublishPatches(const fs::path& channelFolder, const std::string& stamp, int releases, int jobs,
                    const std::vector<PatchTarget>& targets,
                    std::map<std::string, std::vector<StorePatch>>* byContent, PatchReport* report,
                    std::string* error) {
  byContent->clear();
  const auto earlier = EarlierContents(channelFolder, stamp, releases);
  std::vector<PatchJob> work;
  std::set<std::pair<std::string, std::string>> planned;  // (from, to)
  for (const PatchTarget& t : targets) {
    // Keyed as the reader keys the index's text (the manifest's code page).
    const auto found = earlier.find(LowerAscii(Utf8ToLocal(t.id)));
    if (found == earlier.end()) continue;
    // Two members changing from the same old to the same new content plan one job. Without
    // `planned`, two workers could make the same patch name at once and `byContent` would list it
    // twice.
    for (const EarlierContent& from : found->second)
      if (from.sha256 != t.sha256 && planned.emplace(from.sha256, t.sha256).second)
        work.push_back({from, t.sha256, t.size, t.path, t.objectBytes});
  }
  std::vector<PatchOutcome> outcomes(work.size());
  std::vector<std::string> errors(work.size());
  std::atomic<size_t> next{0};
  auto worker = [&]() {
    // `fetch_add` hands each index to one worker, which alone writes that slot of `outcomes` and
    // `errors`. That is why no lock is needed, and why both vectors are sized before the threads
    // start and read only after the joins.
    for (size_t k; (k = next.fetch_add(1)) < work.size();) PutPatch(channelFolder, work[k], &outcomes[k], &errors[k]);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < std::max(jobs, 1); ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  bool ok = true;
  for (size_t k = 0; k < work.size(); ++k) {
    // The error reported is the first in job order, whichever worker failed first. The loop still
    // runs to its end, so `report->written` names every patch written even when the call returns
    // false.
    if (!errors[k].empty() && ok) {
      *error = errors[k];
      ok = false;
    }
    const PatchOutcome& o = outcomes[k];
    if (o.ref.from.empty()) continue;
    (*byContent)[work[k].to].push_back(o.ref);
    ++report->patches;
    report->patchBytes += o.ref.size;
    if (o.written) {
      report->written.push_back(channelFolder / names::kPatchFolder / o.ref.name);
      ++report->patchesWritten;
      report->patchBytesWritten += o.ref.size;
    }
  }
  return ok;
}

bool CheckPatch(const fs::path& channelFolder, const StorePatch& ref, const std::string& sha256, uint64_t size,
                bool* applied, std::string* why) {
  *applied = false;
  const fs::path path = channelFolder / names::kPatchFolder / PatchName(ref.from, sha256);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *why = "is missing";
    return false;
  }
  const std::string patch = ReadWhole(path);
  if (patch.size() != ref.size || Sha256HexOfBytes(patch) != ref.sha256) {
    *why = "size or SHA-256 differs from the index";
    return false;
  }
  const fs::path store = channelFolder / names::kStoreFolder;
  std::string old, result;
  // The old object may be gone along with its release, which is no failure. What can still be
  // checked is the content size the encoder stored in the frame header; `*applied` stays false to
  // tell the caller that the patch was not decoded.
  if (!fs::exists(store / ObjectName(ref.from, true), ec) && !fs::exists(store / ObjectName(ref.from, false), ec)) {
    // ZSTD_getFrameHeader returns 0 only for a complete header; an error code or a request for
    // more input counts as a failure here.
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, patch.data(), patch.size()) != 0 || header.frameContentSize != size) {
      *why = "has no frame of the file's size";
      return false;
    }
    return true;
  }
  if (!ReadObjectContent(store, ref.from, ref.fromSize, &old, why)) return false;
  if (Result decoded = ApplyPatch(patch, old, size, result); !decoded) {
    *why = decoded.Describe();
    return false;
  }
  // The patch's own digest only shows that the file is the one the index names; this comparison
  // shows that it leads to the right content.
  if (Sha256HexOfBytes(result) != sha256) {
    *why = "gives content of another SHA-256";
    return false;
  }
  *applied = true;
  return true;
}

}  // namespace zir::publish
