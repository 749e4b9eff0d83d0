// SPDX-License-Identifier: MIT
// Forgepatch's temporary files and what takes their place: the leftovers
// of killed runs that only their owner can read or only write, removed by
// the next run of that user; the short form of the temporary name where
// the long one would not fit the folder; and the replacement that keeps
// every permission bit of the file it replaces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "harness.h"
#include "model.h"

namespace {

const std::string Original = "A small original, with bytes to change.";
const std::string Modified = "A small ORIGINAL, with bytes to change!";

class TemporaryFiles : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped()) return;
    WriteFile(Dir / "o", Original);
    WriteFile(Dir / "n", Modified);
  }
};

// As a user without root's rights, whose leftovers have modes that let it
// open them only for reading (0400) or only for writing (0200).
TEST_F(TemporaryFiles, LeftoversOnlyTheirOwnerCanReadOrOnlyWriteAreRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder to another user needs root";
  SKIP_UNLESS(Dir.Path(), Owners, "owners");
  SKIP_UNLESS(Dir.Path(), Permissions, "permission bits");
  fs::path Work = Dir / "w";
  fs::create_directory(Work);
  fs::permissions(Dir.Path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  WriteFile(Work / "o", Original);
  WriteFile(Work / "n", Modified);
  const std::set<std::string> Leftovers = {".p.forgepatch-00000200", ".p.forgepatch-00000400"};
  for (const std::string& Name : Leftovers) WriteFile(Work / Name, "left by a killed run");
  ASSERT_EQ(chmod((Work / ".p.forgepatch-00000200").c_str(), 0200), 0);
  ASSERT_EQ(chmod((Work / ".p.forgepatch-00000400").c_str(), 0400), 0);
  for (const auto& Entry : fs::directory_iterator(Work)) ASSERT_EQ(chown(Entry.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(Work.c_str(), 65534, 65534), 0);
  Launch How;
  How.AsNobody = true;
  RunResult Result = RunSilent(CopyForNobody(Forgepatch, Dir.Path()), {"-q", "o", "n", "p"}, Work, How);
  EXPECT_EQ(Result.Output, "");
  EXPECT_EQ(Result.Status, 0);
  EXPECT_EQ(Listing(Work), (std::set<std::string>{"n", "o", "p"})) << "the leftovers stay";
}

// The log of the first name tried, made to be taken (FAULTINJECT_TAKEN),
// shows which form the temporary names take.
TEST_F(TemporaryFiles, ANameTooLongForTheLongFormGetsTheShortOne) {
  long NameMax = pathconf(Dir.Path().c_str(), _PC_NAME_MAX);
  if (NameMax < 0) GTEST_SKIP() << "this file system does not tell its longest name";
  constexpr std::size_t Added = 1 + 1 + 11 + 8;  // the dots, "forgepatch-" and the digits
  for (std::size_t Length : {static_cast<std::size_t>(NameMax) - Added, static_cast<std::size_t>(NameMax) - Added + 1}) {
    std::string Name(Length, 'a');
    bool Long = Length + Added <= static_cast<std::size_t>(NameMax);
    SCOPED_TRACE("a name of " + std::to_string(Length) + " characters");
    fs::remove(Log / "log");
    RunResult Result = RunPreloaded(Forgepatch, {"-q", "o", "n", Name}, Dir.Path(),
                                    {{"FAULTINJECT_NO_TMPFILE", "1"},
                                     {"FAULTINJECT_TAKEN", "1"},
                                     {"FAULTINJECT_LOG", (Log / "log").string()}});
    EXPECT_EQ(Result.Output, "");
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Hex(ContentsOf(Dir / Name)), Hex(ModelPatch(Original, Modified)));
    std::string Line;
    {
      std::ifstream In(Log / "log");
      while (std::getline(In, Line) && Line.rfind("taken ", 0) != 0) {
      }
    }
    std::string Tried = fs::path(Line.substr(Line.find(' ') + 1)).filename().string();
    EXPECT_TRUE(IsTemporaryOf(Tried, Name)) << Tried;
    EXPECT_EQ(Tried.size(), Long ? Length + Added : Added - 1) << Tried;
    EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", Name}));
    fs::remove(Dir / Name);
  }
}

// The set-user-ID, set-group-ID and sticky bits too.
TEST_F(TemporaryFiles, AReplacedPatchKeepsEveryPermissionBit) {
  SKIP_UNLESS(Dir.Path(), Permissions, "permission bits");
  for (mode_t Mode : {04755, 02750, 01640, 06444, 0600}) {
    SCOPED_TRACE("mode " + std::to_string(Mode));
    WriteFile(Dir / "p", "the old patch");
    ASSERT_EQ(chmod((Dir / "p").c_str(), Mode), 0);
    struct stat Info;
    ASSERT_EQ(stat((Dir / "p").c_str(), &Info), 0);
    if ((Info.st_mode & 07777) != Mode) continue;  // a file system that keeps fewer bits
    RunResult Result = RunSilent(Forgepatch, {"-q", "o", "n", "p"}, Dir.Path());
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(ModelPatch(Original, Modified)));
    ASSERT_EQ(stat((Dir / "p").c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, Mode);
    fs::remove(Dir / "p");
  }
}

}  // namespace
