// Reads a 7z archive from a ByteSource: its catalogue, the checks on every
// entry name, and the decoding of every entry into an EntrySink.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive_types.h"
#include "folder_decoder.h"

namespace sevenzip32 {

// Splits a stored name into the components it may be written under. False
// (and nothing in `parts`) when the name could reach outside the output
// folder: an absolute name, a drive or stream colon, a ".." component or one
// made only of dots and spaces (Windows trims those to ".."/""), a control
// character, or nothing left to name.
bool SplitEntryName(const std::u16string& name, std::vector<std::u16string>* parts);

class ArchiveReader {
 public:
  ArchiveReader();
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Reads the catalogue and checks every name; kOk or an ArchiveError.
  // On kErrorUnsafeName, `badName` holds the first refused name.
  int Open(ByteSource& source, const DecodeLimits& limits);
  const std::vector<ArchiveEntry>& entries() const { return entries_; }
  const std::u16string& badName() const { return badName_; }

  // Hands every entry to `sink` in archive order: folders first, then the
  // files of each solid block as it decodes, each file's CRC checked at its
  // end. Stops at the first error and answers it.
  int Extract(EntrySink& sink);

 private:
  struct Catalogue;
  std::unique_ptr<Catalogue> catalogue_;
  ByteSource* source_ = nullptr;
  DecodeLimits limits_;
  std::vector<ArchiveEntry> entries_;
  std::u16string badName_;
};

}  // namespace sevenzip32
