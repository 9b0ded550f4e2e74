// The install log: URLs without their secrets, rotation of earlier runs, the
// bound on its size, and the lines the log reporter writes before passing
// each call on.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "engine/install/install_log.h"
#include "engine_test_support.h"
#include "files.h"

namespace zir {
namespace {

using test::ScratchFolder;

// Splits on CRLF and cuts the time stamp from each line, so tests compare the text alone. Text
// after the last CRLF still counts as a line. A line shorter than the 24-character stamp makes
// substr throw, which fails the test.
std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  const std::string text = ReadWholeFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    // Each line starts with "YYYY-MM-DD HH:MM:SS.mmm ".
    lines.push_back(text.substr(start, end - start).substr(24));
    // Steps over the two CRLF bytes. After an unterminated last line this lands past the end of
    // the text, which ends the loop as well.
    start = end + 2;
  }
  return lines;
}

TEST(InstallLogText, UrlsLoseQueriesFragmentsAndCredentials) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http: GET https://h/r/setup.update?t=1700000000123 -> status 200", "http: GET https://h/r/setup.update -> status 200"},
      {"https://user:secret@h:8443/r/a?x=1#frag", "https://h:8443/r/a"},
      {"failed: https://h/a?k=v (HTTP 500)", "failed: https://h/a (HTTP 500)"},
      {"two https://a/x?1 and https://b/y?2", "two https://a/x and https://b/y"},
      {"a path D:\\tavrin\\a?b stays", "a path D:\\tavrin\\a?b stays"},
      {"https://h/@not-a-user?q", "https://h/@not-a-user"},
      {"no url at all", "no url at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUrlSecrets(c.in), c.out) << c.in;
}

TEST(InstallLog, EachOpenKeepsTheLastRunsAndDropsTheOldest) {
  ScratchFolder folder("log-rotate");
  InstallLog log;
  // One InstallLog is opened again without being closed, so Open itself has to let go of the
  // current file before it shifts the generations.
  for (int run = 1; run <= kLogGenerations + 2; ++run) {
    ASSERT_TRUE(log.Open(folder.path()));
    log.Write("run " + std::to_string(run));
  }
  // Run 5 is current, runs 4, 3, 2 are kept as generations 1 to 3; run 1 is gone.
  for (int generation = 0; generation <= kLogGenerations; ++generation)
    EXPECT_EQ(LinesOf(LogPathOf(folder.path(), generation)),
              std::vector<std::string>{"run " + std::to_string(kLogGenerations + 2 - generation)})
        << generation;
  // With three generations kept, a generation 4 would mean that rotation shifts the oldest file up
  // instead of dropping it.
  EXPECT_FALSE(PathExists(LogPathOf(folder.path(), kLogGenerations + 1)));
}

TEST(InstallLog, StopsAtItsBoundWithOneLastLine) {
  ScratchFolder folder("log-bound");
  InstallLog log;
  ASSERT_TRUE(log.Open(folder.path()));
  const std::string line(1000, 'x');
  // The text alone comes to about 50,000 bytes more than the bound, and stamps and line ends add
  // 26 bytes a line, so the limit is certainly crossed and many writes follow it.
  for (uint32_t k = 0; k < kLogMaxBytes / 1000 + 50; ++k) log.Write(line);
  const std::string path = LogPathOf(folder.path(), 0);
  // The slack leaves room for the closing notice, which takes 57 bytes: a 24-byte stamp, 31
  // characters and CRLF.
  EXPECT_LE(ReadWholeFile(path).size(), kLogMaxBytes + 100);
  const std::vector<std::string> lines = LinesOf(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "log full: further lines dropped");
  // The line before the notice is whole: a line that no longer fits is dropped, not cut short. The
  // notice stands once, although many writes came after it.
  EXPECT_EQ(lines[lines.size() - 2], line);
}

TEST(InstallLog, NothingIsWrittenBeforeOpenAndTheCopyNeedsAnExistingFolder) {
  ScratchFolder folder("log-copy");
  InstallLog log;
  log.Write("lost");
  // Without an open log there is nothing to copy, so this fails even though the target folder
  // exists.
  EXPECT_FALSE(log.CopyInto(folder.path()));
  // Open does not make the folder. After this failure the same object can still be opened, as
  // happens below once the folder is there.
  EXPECT_FALSE(log.Open(folder.path() + "temp\\"));
  EXPECT_TRUE(log.path().empty());  // a folder that does not exist: no log
  ASSERT_TRUE(CreateDirectoryA((folder.path() + "temp").c_str(), nullptr));
  ASSERT_TRUE(log.Open(folder.path() + "temp\\"));
  log.Write("kept");
  EXPECT_FALSE(log.CopyInto(folder.path() + "missing\\"));
  EXPECT_TRUE(log.CopyInto(folder.path()));
  // The copy is taken while the log is still open and already holds the last write. That "kept" is
  // its sole line also shows that "lost" was dropped and not held back until Open.
  EXPECT_EQ(LinesOf(folder.path() + kLogFileName), std::vector<std::string>{"kept"});
}

// Records what reaches the reporter behind the log.
struct Recorder : SilentReporter {
  // Calls are kept as text in the order they arrive, so one comparison checks both their order and
  // their arguments. Summary has no override here and leaves no entry.
  std::vector<std::string> calls;
  // The phase is recorded as its enum number, so reordering RunPhase changes the expected strings;
  // the same holds for RunFailure in Failed.
  void Phase(RunPhase phase, int32_t index, int32_t count) override {
    calls.push_back("phase " + std::to_string(static_cast<int>(phase)) + " " + std::to_string(index) + "/" +
                    std::to_string(count));
  }
  void Progress(float) override { calls.push_back("progress"); }
  void Failed(RunFailure failure, const Result&) override {
    calls.push_back("failed " + std::to_string(static_cast<int>(failure)));
  }
  void Countdown(int32_t n) override { calls.push_back("countdown " + std::to_string(n)); }
  void Note(std::string_view line) override { calls.push_back("note " + std::string(line)); }
  void Finish() override { calls.push_back("finish"); }
};

TEST(LogReporter, WritesPhasesFailuresAndNotesAndPassesEveryCallOn) {
  ScratchFolder folder("log-reporter");
  InstallLog log;
  ASSERT_TRUE(log.Open(folder.path()));
  Recorder next;
  LogReporter reporter(log, &next);
  reporter.Phase(RunPhase::kFetchingList, 0, 0);
  reporter.Progress(0.5f);
  // The two sides differ on purpose: the next reporter gets this note with "?t=1", while the log
  // line has lost it.
  reporter.Note("http: GET https://h/r/setup.update?t=1 -> status 500, 0 bytes, 3 ms (failed)");
  reporter.Phase(RunPhase::kDownloading, 2, 3);
  reporter.Failed(RunFailure::kDownload, Result::Fail("volume download", "https://h/r/1_setup.7z.002?t=2").Http(404));
  reporter.Failed(RunFailure::kPlacement, Result::Fail("copy", "D:\\tavrin\\a.dll").Win32(32));
  reporter.Countdown(3);
  reporter.Finish();
  // This result carries no failure kind. The "(download)" in the summary line must come from the
  // first Failed call, which the reporter remembers; the later placement failure does not replace
  // it.
  reporter.Summary("install", Result::Fail("volume download"));

  EXPECT_EQ(next.calls, (std::vector<std::string>{
                            "phase 0 0/0", "progress",
                            "note http: GET https://h/r/setup.update?t=1 -> status 500, 0 bytes, 3 ms (failed)",
                            "phase 1 2/3", "failed 1", "failed 3", "countdown 3", "finish"}));
  const std::vector<std::string> lines = LinesOf(log.path());
  // Two phases, one note, two failures and the summary make six. Progress, Countdown and Finish
  // are passed on but write no line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "phase: fetching the package list");
  EXPECT_EQ(lines[1], "http: GET https://h/r/setup.update -> status 500, 0 bytes, 3 ms (failed)");
  EXPECT_EQ(lines[2], "phase: downloading volume 2 of 3");
  EXPECT_EQ(lines[3], "failed: download: volume download failed: https://h/r/1_setup.7z.002 (HTTP 404)");
  EXPECT_EQ(lines[4], "failed: placement: copy failed: D:\\tavrin\\a.dll (Win32 error 32)");
  // The summary names the first failure.
  EXPECT_EQ(lines[5].rfind("summary: install failed (download) after ", 0), 0u) << lines[5];
}

TEST(LogReporter, SummaryOfACompleteRun) {
  ScratchFolder folder("log-summary");
  InstallLog log;
  ASSERT_TRUE(log.Open(folder.path()));
  // A null next reporter is allowed: the lines are written and nothing is passed on.
  LogReporter reporter(log, nullptr);
  reporter.Phase(RunPhase::kInstalled, 0, 0);
  reporter.Summary("install", Result::Ok());
  // A second reporter on the same log appends to it but starts with its own state, so its lines
  // are numbers 2 and 3.
  LogReporter stopped(log, nullptr);
  stopped.Phase(RunPhase::kPlacing, 0, 0);
  // A failed result without an earlier Failed call reads "ended", not "failed (...)": a stopped
  // run is no failure of a step.
  stopped.Summary("install", Result::Fail("install stopped by closing"));
  const std::vector<std::string> lines = LinesOf(log.path());
  ASSERT_EQ(lines.size(), 4u);
  // The elapsed time after this prefix varies, so just the start of the line is compared; rfind
  // with position 0 matches nowhere else.
  EXPECT_EQ(lines[1].rfind("summary: install done after ", 0), 0u) << lines[1];
  EXPECT_NE(lines[3].find("summary: install ended after "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find(": install stopped by closing failed"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace zir
