// The page as the engine's reporter: what of a server's address reaches the
// page's message line.
#include <gtest/gtest.h>

#include "page_reporter.h"

namespace zir {
namespace {

TEST(PageServerNote, OnlyTheHostReachesThePage) {
  struct Case {
    const char* base;
    const char* note;
  } cases[] = {
      {"https://mirror.example:8443/zir/", " [mirror.example:8443]"},
      {"https://user:secret@mirror.example/", " [mirror.example]"},
      {"https://[::1]:8443/", " [[::1]:8443]"},
      {"https://h');alert(1);('/", " [halert1]"},  // quotes and brackets never reach the script
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerNoteUtf8(c.base), c.note) << c.base;
}

}  // namespace
}  // namespace zir
