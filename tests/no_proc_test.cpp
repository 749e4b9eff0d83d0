// SPDX-License-Identifier: MIT
// Forgepatch in a root that holds nothing but the programs and their
// libraries (a chroot, a minimal container): no /proc, no /sys. It makes the
// same patch there, in as many threads as elsewhere, for root (who may link
// an unnamed file by its descriptor) and for a user without that right (who
// writes under a temporary name from the start), and leaves nothing beside
// the output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "bare_root.h"
#include "harness.h"
#include "model.h"
#include "scanner.h"

namespace {

class NoProc : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS("chroot is Linux's");
    SKIP_ON_ANOTHER_PROCESSOR("the programs' libraries are not this machine's");
    if (std::string Why = MakeBareRoot(Root, {}, Original, Modified); !Why.empty()) GTEST_SKIP() << Why;
    // FUSE volumes may give every file the same owner and permissions.
    struct stat Info;
    KeepsPermissions = chmod((Work / "o").c_str(), 0604) == 0 && stat((Work / "o").c_str(), &Info) == 0 &&
                       (Info.st_mode & 07777) == 0604;
    KeepsOwners = chown((Work / "n").c_str(), 65534, 65534) == 0 && stat((Work / "n").c_str(), &Info) == 0 &&
                  Info.st_uid == 65534;
    chmod((Work / "o").c_str(), 0644);
  }

  RunResult MakeInside(const std::string& User) {
    return RunSilent("/usr/sbin/chroot",
                     {"--userspec=" + User, Root.string(), "/bin/Forgepatch", "-q", "/w/o", "/w/n", "/w/p.zrk"},
                     Dir.Path());
  }

  // Inputs of several chunks with changes in each, so that several threads
  // share the scan.
  static std::string MakeOriginal() { return std::string(5 * ChunkLength + 1000, 'o'); }
  static std::string MakeModified() {
    std::string Bytes = MakeOriginal();
    for (std::size_t At = 100; At < Bytes.size(); At += ChunkLength / 3) Bytes.replace(At, 300, 300, 'n');
    Bytes.back() = 'n';
    return Bytes;
  }

  bool KeepsPermissions = false;
  bool KeepsOwners = false;
  TempDir Dir;
  fs::path Root = Dir / "root";
  fs::path Work = Root / "w";
  const std::string Original = MakeOriginal();
  const std::string Modified = MakeModified();
};

TEST_F(NoProc, TheSamePatchAndNothingLeft) {
  const std::string Patch = ModelPatch(Original, Modified);
  for (const std::string User : {"0:0", "65534:65534"}) {
    for (bool Existing : {false, true}) {
      SCOPED_TRACE(User + (Existing ? ", existing output" : ", new output"));
      fs::remove(Work / "p.zrk");
      if (Existing) {
        WriteFile(Work / "p.zrk", "the old patch");
        if (KeepsOwners) {
          ASSERT_EQ(chown((Work / "p.zrk").c_str(), User == "0:0" ? 0 : 65534, User == "0:0" ? 0 : 65534), 0);
        }
        if (KeepsPermissions) {
          ASSERT_EQ(chmod((Work / "p.zrk").c_str(), 0640), 0);
        }
      }
      RunResult Made = MakeInside(User);
      EXPECT_EQ(Made.Output, "");
      EXPECT_EQ(Made.Status, 0);
      EXPECT_EQ(FirstDifference(ReadFile(Work / "p.zrk"), Patch), "");
      EXPECT_EQ(Listing(Work), (std::set<std::string>{"n", "o", "p.zrk"})) << "nothing left beside it";
      struct stat Info;
      ASSERT_EQ(stat((Work / "p.zrk").c_str(), &Info), 0);
      mode_t Mask = umask(0);
      umask(Mask);
      if (KeepsPermissions) {
        EXPECT_EQ(Info.st_mode & 07777, Existing ? 0640u : 0666u & ~Mask);
      }
      if (KeepsOwners) {
        EXPECT_EQ(Info.st_uid, User == "0:0" ? 0u : 65534u);
      }
    }
  }
}

}  // namespace
