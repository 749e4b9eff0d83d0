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

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"
#include "model.h"

namespace {

// The shared libraries that ldd lists for Program, by absolute path.
std::vector<std::string> LibrariesOf(const std::string& Program) {
  std::vector<std::string> Paths;
  FILE* Listed = popen(("ldd '" + Program + "'").c_str(), "r");
  if (Listed == nullptr) return Paths;
  char Line[4096];
  while (fgets(Line, sizeof Line, Listed) != nullptr) {
    std::istringstream Words(Line);
    for (std::string Word; Words >> Word;)
      if (!Word.empty() && Word[0] == '/') Paths.push_back(Word);
  }
  pclose(Listed);
  return Paths;
}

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
    if (geteuid() != 0) GTEST_SKIP() << "making a chroot needs root";
    if (access("/usr/sbin/chroot", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/chroot here";
    // chroot itself takes the preloaded library too (a 32-bit build's
    // library cannot be preloaded into a 64-bit chroot).
    if (ElfClassOf("/usr/sbin/chroot") != ElfClassOf(FaultInjectionLibrary()))
      GTEST_SKIP() << "chroot is built for another word size than the fault-injection library";
    std::vector<std::string> Libraries = LibrariesOf(Forgepatch);
    for (const std::string& Library : Libraries)
      if (Library.find("libasan") != std::string::npos || Library.find("libtsan") != std::string::npos)
        GTEST_SKIP() << "the sanitizers' runtime reads /proc itself";
    // The library lies at the same path inside as outside, so that one
    // LD_PRELOAD serves chroot and the program it starts.
    Libraries.push_back(FaultInjectionLibrary());
    fs::create_directories(Root / "bin");
    fs::copy_file(Forgepatch, Root / "bin" / "Forgepatch");
    for (const std::string& Library : Libraries) {
      fs::path Inside = Root / fs::path(Library).relative_path();
      fs::create_directories(Inside.parent_path());
      fs::copy_file(Library, Inside, fs::copy_options::skip_existing);
    }
    fs::create_directory(Work);
    fs::permissions(Work, fs::perms::all);
    WriteFile(Work / "o", "An original with a few bytes to change.");
    WriteFile(Work / "n", "An ORIGINAL with a few bytes to change!");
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
