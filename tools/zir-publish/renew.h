// Renewing the live list: the same release (stamp, volumes, index) signed
// again with a later expiry, so a channel built with --expires-days stays
// fresh without a rebuild.
#pragma once

#include <string>

namespace zir::publish {

struct RenewOptions {
  std::string outFolder, channel = "r";
  int expiresDays = 0;  // from now; at least 1
  std::string signingKey, passFile;
};

// Under the channel's lock: the key must be the channel's, the new expiry
// later than the list's, and everything the list names in place. The new
// list and its signature go in by rename. `message` says what was done or
// why not.
bool RenewList(const RenewOptions& options, std::string* message);

}  // namespace zir::publish
