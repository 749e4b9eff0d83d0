// SPDX-License-Identifier: MIT
// Which way Forgepatch writes its patch in a root without /proc: root, who
// may link an unnamed file by its descriptor, uses one; a user without that
// right cannot name one at the end, and writes under a temporary name from
// the start. The fault-injection library, copied into the root, makes the
// first temporary name it tries look taken and logs it: a run that writes
// under a temporary name logs one, a run with an unnamed file none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "bare_root.h"
#include "harness.h"
#include "model.h"

namespace {

// The word size an ELF file is built for (its class byte), 0 if unreadable.
int ElfClassOf(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  char Head[5] = {};
  return In.read(Head, sizeof Head) ? Head[4] : 0;
}

class NoProcWays : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped()) return;
    // chroot itself takes the preloaded library too (a 32-bit build's
    // library cannot be preloaded into a 64-bit chroot).
    if (ElfClassOf("/usr/sbin/chroot") != ElfClassOf(FaultInjectionLibrary()))
      GTEST_SKIP() << "chroot is built for another word size than the fault-injection library";
    // The library lies at the same path inside as outside, so that one
    // LD_PRELOAD serves chroot and the program it starts.
    if (std::string Why = MakeBareRoot(Root, {FaultInjectionLibrary()}, "An original with a few bytes to change.",
                                       "An ORIGINAL with a few bytes to change!");
        !Why.empty())
      GTEST_SKIP() << Why;
  }
  fs::path Root = Dir / "root";
  fs::path Work = Root / "w";
};

// Where the file system has no unnamed files (NTFS and exFAT through FUSE,
// or the pass that refuses them), root too writes under a temporary name.
TEST_F(NoProcWays, RootLinksAnUnnamedFileAndAnotherUserWritesUnderATemporaryName) {
  int Unnamed = open(Work.c_str(), O_TMPFILE | O_WRONLY, 0600);
  bool FolderHasUnnamed = Unnamed >= 0;
  if (Unnamed >= 0) close(Unnamed);
  bool RootUnnamed = FolderHasUnnamed && !WithoutUnnamedTemporaries();
  for (const std::string User : {"0:0", "65534:65534"}) {
    SCOPED_TRACE(User);
    fs::remove(Work / "p.zrk");
    fs::remove(Work / "log");
    RunResult Made = RunPreloaded("/usr/sbin/chroot",
                                  {"--userspec=" + User, Root.string(), "/bin/Forgepatch", "-q", "/w/o", "/w/n", "/w/p.zrk"},
                                  Dir.Path(),
                                  {{"FAULTINJECT_TAKEN", "1"},
                                   {"FAULTINJECT_NO_TMPFILE", WithoutUnnamedTemporaries() ? "1" : "0"},
                                   {"FAULTINJECT_LOG", "/w/log"}});
    EXPECT_EQ(Made.Output, "");
    EXPECT_EQ(Made.Status, 0);
    EXPECT_EQ(Hex(ContentsOf(Work / "p.zrk")), Hex(ModelPatch(ReadFile(Work / "o"), ReadFile(Work / "n"))));
    std::string Log = fs::exists(Work / "log") ? ReadFile(Work / "log") : "";
    if (User == "0:0" && RootUnnamed) {
      EXPECT_EQ(Log.find("taken "), std::string::npos) << "root wrote under a temporary name: " << Log;
    } else {
      EXPECT_NE(Log.find("taken /w/.p.zrk.forgepatch-"), std::string::npos) << "no temporary name was tried: " << Log;
    }
    fs::remove(Work / "log");
    EXPECT_EQ(Listing(Work), (std::set<std::string>{"n", "o", "p.zrk"})) << "nothing left beside it";
  }
}

}  // namespace
