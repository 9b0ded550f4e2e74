// zir-publish as a publisher runs it: the command line it refuses, a key
// made with keygen taken through build and verify, two builds at once, a
// killed build, and outputs that are read-only or full.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "publish_fixture.h"

#ifndef ZIR_PUBLISH_PROGRAM
#error "the tests need the zir-publish program (ZIR_PUBLISH_PROGRAM)"
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace zir::publish {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

class Cli : public PublishFolder {
 protected:
  void SetUp() override {
    PublishFolder::SetUp();
    Write(work / "src/server.exe", std::string(30000, 's'));
    Write(work / "src/config.ini", "[server]\n");
  }
  static std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Runs a shell command line with stdin from /dev/null (no terminal).
  Outcome Shell(const std::string& command) {
    const fs::path out = work / "stdout", err = work / "stderr";
    const int status = std::system((command + " </dev/null >" + Quoted(out) + " 2>" + Quoted(err)).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Read(out), Read(err)};
  }
  Outcome Tool(const std::string& args) { return Shell(Quoted(ZIR_PUBLISH_PROGRAM) + " " + args); }
  std::string Out() const { return (work / "out").string(); }
  std::string BuildArgs(int release, const std::string& extra = "") const {
    return "build --source " + Quoted((work / "src").string()) + " --out " + Quoted(Out()) + " --time " +
           TestStamp(release) + " --volume-size 16k --level 1 " + extra;
  }
  std::map<std::string, std::string> Snapshot(const fs::path& dir) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = Read(entry.path());
    return files;
  }
  // A stand-in for 7-Zip: the shell `script`, then the real 7zz.
  std::string FakeSevenZip(const std::string& script) {
    const fs::path path = work / "fake7z.sh";
    Write(path, "#!/bin/sh\n" + script + "\nexec 7zz \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
};

// The process a stand-in 7-Zip leaves running (it writes its id, then execs
// into it) is ended by the test whatever the build did. While the watch
// lasts the test process is the subreaper of what it starts, so a stand-in
// its build left behind becomes the test's own child: it is killed and
// reaped by that id, which no other process can have taken meanwhile.
class StandInWatch {
 public:
  explicit StandInWatch(fs::path pidFile) : pidFile_(std::move(pidFile)) { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~StandInWatch() {
    EndLeftover();
    // What else became the test's child once its parent ended (a stand-in
    // whose build was killed) has ended too: it is reaped, not left a zombie.
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  const fs::path& PidFile() const { return pidFile_; }
  // True when the stand-in was still running once its build had ended; it
  // is then ended here.
  bool EndLeftover() {
    pid_t pid = 0;
    std::ifstream(pidFile_) >> pid;
    std::error_code ignored;
    fs::remove(pidFile_, ignored);
    if (pid <= 0) return false;
    int status = 0;
    // Reaped now (it ended after its build) or never the test's (the build
    // reaped it): nothing is left.
    if (waitpid(pid, &status, WNOHANG) != 0) return false;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return true;
  }

 private:
  fs::path pidFile_;
};

TEST_F(Cli, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    const char* args;
    int code;
    const char* said;  // on stderr
  } cases[] = {
      {"build --source s --out o --expire-days 30", 2, "unknown option --expire-days"},
      {"build --source s --out o --expires-days abc", 2, "takes a whole number"},
      {"build --source s --out o --expires-days -3", 2, "takes a whole number"},
      {"build --source s --out o --level 12", 2, "from 0 to 9"},
      {"build --source s --out", 2, "--out needs a value"},
      {"build --out o", 2, "build needs --source"},
      {"build --source s --out o --out p", 2, "given twice"},
      {"build --source s --out o stray", 2, "unexpected argument stray"},
      {"prune --out o --keep 0", 2, "from 1 to"},
      {"renew --out o --sign k", 2, "renew needs --expires-days"},
      {"publish --out o", 2, "unknown command publish"},
      {"", 2, "no command given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome run = Tool(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  const Outcome help = Tool("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.err.empty());
  for (const char* option : {"--source", "--rules", "--time", "--expires-days", "--volume-size", "--level",
                             "--channel", "--installer", "--7z", "--sign", "--pass-file", "--new-key", "--no-files",
                             "--jobs", "--key", "--keep", "--dry-run", "renew", "prune", "keygen", "verify"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const Outcome version = Tool("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("zir-publish ", 0), 0u) << version.out;
}

TEST_F(Cli, KeygenBuildVerifyWithAnEncryptedKey) {
  const std::string key = (work / "channel.pem").string(), pub = (work / "channel.pub.pem").string();
  Write(work / "pass", "correct horse\n");
  const std::string pass = Quoted((work / "pass").string());
  ASSERT_EQ(Tool("keygen --out " + Quoted(key) + " --pass-file " + pass).code, 0);
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(pub));
  EXPECT_NE(Tool("keygen --out " + Quoted(key)).code, 0) << "a key is never overwritten";

  // No terminal and no passphrase: a reason, not a prompt.
  Outcome run = Tool(BuildArgs(1, "--sign " + Quoted(key)));
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("is encrypted: give its passphrase"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(work / "out/r/setup.update"));
  run = Tool(BuildArgs(1, "--sign " + Quoted(key) + " --pass-file " + pass + " --expires-days 30"));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("stamp " + TestStamp(1) + ", expires 20"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("the channel's first release"), std::string::npos) << run.out;
  Write(work / "src/added.txt", "new in release 2");
  run = Shell("ZIR_SIGNING_PASSPHRASE='correct horse' " + Quoted(ZIR_PUBLISH_PROGRAM) + " " +
              BuildArgs(2, "--sign " + Quoted(key)));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("1 files added"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("added added.txt (16 bytes)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("an update from release " + TestStamp(1) + " fetches"), std::string::npos) << run.out;

  run = Tool("verify --out " + Quoted(Out()) + " --key " + Quoted(pub));
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_NE(run.out.find("signatures valid"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("since release " + TestStamp(1)), std::string::npos) << run.out;
  run = Tool("prune --out " + Quoted(Out()) + " --keep 1 --dry-run");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("would remove " + Out() + "/r/" + TestStamp(1) + "_setup.7z.001"), std::string::npos)
      << run.out;
  EXPECT_TRUE(fs::exists(work / "out/r" / (TestStamp(1) + "_setup.7z.001")));
}

// The second build waits for the lock, then names the first one's process;
// the first completes and the list is sound throughout.
TEST_F(Cli, TwoBuildsAtOnce) {
  ASSERT_EQ(Tool(BuildArgs(1)).code, 0);
  const fs::path started = work / "started", go = work / "go";
  ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
  const std::string fake = FakeSevenZip("echo packing > '" + started.string() + "'; read x < '" + go.string() + "'");
  const std::vector<std::string> args = {ZIR_PUBLISH_PROGRAM, "build", "--source", (work / "src").string(), "--out",
                                         Out(), "--time", TestStamp(2), "--volume-size", "16k", "--7z", fake};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t first = 0;
  const int spawned = posix_spawn(&first, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  std::string line;
  std::ifstream(started) >> line;  // the first build holds the lock and packs
  EXPECT_EQ(line, "packing");
  const Outcome second = Tool(BuildArgs(3));
  std::ofstream(go) << "go\n";
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("is being published by process " + std::to_string(first)), std::string::npos)
      << second.err;
  const Outcome verify = Tool("verify --out " + Quoted(Out()));
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_NE(verify.out.find("stamp " + TestStamp(2)), std::string::npos) << verify.out;
}

// A build stopped once its volumes are packed leaves the live channel as
// it was: one that is TERMinated removes what it staged itself; one that is
// KILLed leaves its staging folder, which the next build clears.
TEST_F(Cli, AStoppedBuild) {
  ASSERT_EQ(Tool(BuildArgs(1)).code, 0);
  const std::map<std::string, std::string> live = Snapshot(work / "out/r");
  Write(work / "src/config.ini", "[server]\nchanged\n");
  struct Case {
    const char* what;
    std::string script;  // the stand-in 7-Zip's
    bool killed;         // no exit of its own: the staging stays
  } cases[] = {
      // Stopped, the build stops its 7-Zip: the sleep never runs out.
      {"TERM", "7zz \"$@\" >/dev/null; echo $$ > \"$ZIR_STAND_IN_PID\"; kill -TERM $PPID; exec sleep 30", false},
      {"KILL", "7zz \"$@\" >/dev/null; kill -9 $PPID; exit 1", true},
  };
  StandInWatch standIn(work / "stand-in.pid");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome stopped = Shell("ZIR_STAND_IN_PID=" + Quoted(standIn.PidFile().string()) + " " +
                                  Quoted(ZIR_PUBLISH_PROGRAM) + " " +
                                  BuildArgs(2, "--7z " + Quoted(FakeSevenZip(c.script))));
    EXPECT_FALSE(standIn.EndLeftover()) << "the stopped build left its 7-Zip running";
    if (c.killed) {
      EXPECT_NE(stopped.code, 0);
      EXPECT_NE(stopped.code, 1) << "killed, not failed";
    } else {
      EXPECT_EQ(stopped.code, 1);
      EXPECT_NE(stopped.err.find("interrupted by signal 15"), std::string::npos) << stopped.err;
    }
    std::map<std::string, std::string> now = Snapshot(work / "out/r");
    size_t staged = 0;
    for (auto it = now.begin(); it != now.end();)
      it = it->first.rfind(".staging-", 0) == 0 ? (++staged, now.erase(it)) : ++it;
    EXPECT_EQ(now, live);
    EXPECT_EQ(staged > 0, c.killed) << staged << " staged files left";
  }
  ASSERT_EQ(Tool(BuildArgs(3)).code, 0);
  for (const auto& entry : fs::directory_iterator(work / "out/r"))
    EXPECT_NE(entry.path().filename().string().rfind(".staging-", 0), 0u) << entry.path();
}

// From the build's system calls: every file is flushed before its name
// goes into the channel, the folders after, and the list's rename is last.
TEST_F(Cli, EverythingIsOnDiskBeforeTheListNamesIt) {
  if (Shell("command -v strace").code != 0) GTEST_SKIP() << "no strace";
  ASSERT_EQ(Tool(BuildArgs(1)).code, 0);
  Write(work / "src/added.txt", "new");
  const fs::path trace = work / "trace";
  const std::string out = fs::absolute(work / "out").string(), channel = out + "/r";
  const Outcome run = Shell("strace -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat -o " +
                            Quoted(trace.string()) + " " + Quoted(ZIR_PUBLISH_PROGRAM) + " build --source " +
                            Quoted((work / "src").string()) + " --out " + Quoted(out) + " --time " + TestStamp(2) +
                            " --volume-size 16k");
  ASSERT_EQ(run.code, 0) << run.err;
  std::ifstream in(trace);
  std::set<std::string> flushed;  // paths fsync'd so far
  std::vector<std::string> placed;  // final names, in order
  bool channelFlushed = false, storeFlushed = false, listLast = false;
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('<'), close = line.find('>');
    if (line.find(" fsync(") != std::string::npos && open != std::string::npos && close > open) {
      const std::string path = line.substr(open + 1, close - open - 1);
      flushed.insert(path);
      if (path == channel) channelFlushed = true;
      if (path == channel + "/files") storeFlushed = true;
      continue;
    }
    const bool rename = line.find(" rename(") != std::string::npos, link = line.find(" link(") != std::string::npos;
    if (!rename && !link) continue;
    const size_t a = line.find('"'), b = line.find('"', a + 1), c = line.find('"', b + 1), d = line.find('"', c + 1);
    const std::string from = line.substr(a + 1, b - a - 1), to = line.substr(c + 1, d - c - 1);
    if (to.rfind(channel + "/", 0) != 0 || to.find("/.staging-") != std::string::npos) continue;  // 7-Zip's, staging's
    SCOPED_TRACE(line);
    if (from.find("/src/") != std::string::npos) continue;
    EXPECT_TRUE(flushed.count(from)) << "renamed or linked in before it was flushed";
    EXPECT_FALSE(listLast) << "a name went in after the list";
    if (to == channel + "/setup.update") {
      EXPECT_TRUE(channelFlushed && storeFlushed) << "the list went in before the folders were flushed";
      listLast = true;
    }
    placed.push_back(to);
  }
  EXPECT_TRUE(listLast) << placed.size() << " names placed";
  EXPECT_GE(placed.size(), 3u);  // a volume, the index, the new object, the list
}

// Outputs that cannot be written, in a mount namespace of their own: the
// build names the path and the system's reason and the channel stays.
TEST_F(Cli, ReadOnlyOrFullOutput) {
  if (Shell("unshare -rm true").code != 0) GTEST_SKIP() << "no mount namespaces here (unshare -rm)";
  ASSERT_EQ(Tool(BuildArgs(1)).code, 0);
  Write(work / "src/big.bin", std::string(400000, 'b'));
  const std::map<std::string, std::string> live = Snapshot(work / "out/r");
  const std::string program = Quoted(ZIR_PUBLISH_PROGRAM), out = Quoted(Out());
  const fs::path full = work / "full", after = work / "after";
  fs::create_directories(full);
  struct Case {
    const char* what;
    std::string script;  // run in the namespace; the channel ends up in `channel`
    fs::path channel;
    const char* reason;
  } cases[] = {
      {"read-only", "mount --bind " + out + " " + out + " && mount -o remount,ro,bind " + out + " && " + program +
                        " " + BuildArgs(2),
       work / "out/r", "Read-only file system"},
      {"full",
       "mount -t tmpfs -o size=1m none " + Quoted(full.string()) + " && cp -a " + out + "/. " +
           Quoted(full.string()) + " && (dd if=/dev/zero of=" + Quoted((full / "filler").string()) +
           " bs=4k 2>/dev/null; true) && " + program + " " + BuildArgs(2).replace(BuildArgs(2).find(out), out.size(),
                                                                                   Quoted(full.string())) +
           "; code=$?; cp -a " + Quoted((full / "r").string()) + " " + Quoted(after.string()) + "; exit $code",
       after, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Shell("unshare -rm sh -c " + Quoted(c.script));
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("/"), std::string::npos) << "a path is named: " << run.err;
    EXPECT_EQ(Snapshot(c.channel), live);
  }
}

}  // namespace
}  // namespace zir::publish
