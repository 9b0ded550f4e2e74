// Checking a download server tree against every rule the installer relies
// on: the package list parses with the installer's own JSON library, every
// volume is present with its listed MD5 and size, the first suffix is "001",
// every name and path stays inside the folders it is joined to, the manifest
// parses and every stored name is in the package with its listed MD5; a
// volume's "sha256", when listed, matches too. Given the publisher's public
// key, the package list and the installer's digest file must carry its
// signature. When the list names a file index ("files"), the index must have
// the listed size and SHA-256, name every manifest entry once with its
// stored name and MD5, and every object it names must be in the store and
// decode to the listed size, SHA-256 and MD5.
#pragma once

#include <string>
#include <vector>

namespace zir::publish {

struct CheckReport {
  std::vector<std::string> problems;  // empty: the tree is sound
  int volumes = 0, entries = 0;
  int objects = 0;  // the store's objects checked (0: the list names no file index)
  int patches = 0;  // the store's patches applied to their old objects and checked
  int patchesUnapplied = 0;  // patches checked without their old object (pruned)
  bool installerChecked = false;
  int signaturesChecked = 0;
};

// `publicKey`: empty, or a file in a form LoadVerifyingKey takes.
CheckReport CheckServerTree(const std::string& outFolder, const std::string& channel = "r",
                            const std::string& sevenZip = "7zz", const std::string& publicKey = "");

}  // namespace zir::publish
