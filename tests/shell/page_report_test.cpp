// The page as the engine's reporter: what of a server's address reaches the
// page's message line, and a report made on the window's own thread.
#include <gtest/gtest.h>

#include "page_reporter.h"
#include "stand_in_window.h"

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

// The page bridge refuses a request inside the page's own script call, on
// the window's thread: the page hears it there and then.
TEST(PageReporterOnTheWindowsThread, AFailureRunsAtOnce) {
  test::StandInWindow window;
  window.page().Failed(RunFailure::kDriveNotListed, Result::Fail("drive not offered", "F:"));
  // The message, then its failure form (no log yet: an empty path).
  ASSERT_EQ(window.scripts().size(), 2u);
  EXPECT_EQ(window.scripts().front(), FailureScript(RunFailure::kDriveNotListed));
  EXPECT_EQ(window.scripts().back(), "showFailure('');");
}

}  // namespace
}  // namespace zir
