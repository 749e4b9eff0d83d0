// SPDX-License-Identifier: MIT
// Where Forgepatch's patch goes: an existing output is replaced whole,
// keeping its permissions, and through a symbolic link the file it names is
// replaced; an output that cannot be replaced that way (a file with two
// names, a file in a folder that takes no new file, a FIFO) is written
// through.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "harness.h"
#include "model.h"
#include "sample_pair.h"

namespace {

class OutputFile : public ::testing::Test, protected SamplePair {
 protected:
  void SetUp() override { WriteInputs(Dir.Path()); }
  RunResult Make(const std::string& Output, const Launch& How = {}) {
    return RunSilent(Forgepatch, {"-q", "o", "n", Output}, Dir.Path(), How);
  }
  TempDir Dir;
};

TEST_F(OutputFile, AnExistingOneIsReplaced) {
  WriteFile(Dir / "p", Repeat('#', 5000));
  EXPECT_EQ(Make("p").Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "p")), Hex(Patch));
}

TEST_F(OutputFile, AReplacedOneKeepsItsPermissions) {
  SKIP_ON_WINDOWS("a replaced output takes the folder's permissions there");
  SKIP_UNLESS(Dir.Path(), Permissions, "permission bits");
  WriteFile(Dir / "mode.zrk", "old");
  fs::permissions(Dir / "mode.zrk", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Make("mode.zrk").Status, 0);
  EXPECT_EQ(ReadFile(Dir / "mode.zrk"), Patch);
  EXPECT_EQ(fs::status(Dir / "mode.zrk").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(OutputFile, ThroughASymbolicLinkTheFileItNamesIsReplaced) {
  SKIP_ON_WINDOWS("links need rights there");
  SKIP_UNLESS(Dir.Path(), SymbolicLinks, "symbolic links");
  // A symbolic link to a file in another folder: that file is replaced, in
  // its own folder, and the link stays.
  fs::create_directory(Dir / "elsewhere");
  WriteFile(Dir / "elsewhere" / "real.zrk", "old");
  fs::create_symlink("elsewhere/real.zrk", Dir / "link.zrk");
  EXPECT_EQ(Make("link.zrk").Status, 0);
  EXPECT_TRUE(fs::is_symlink(Dir / "link.zrk"));
  EXPECT_EQ(ReadFile(Dir / "elsewhere" / "real.zrk"), Patch);
  EXPECT_EQ(Listing(Dir / "elsewhere"), std::set<std::string>{"real.zrk"});
}

TEST_F(OutputFile, AFileWithTwoNamesIsWrittenThrough) {
  SKIP_ON_WINDOWS("links need rights there");
  SKIP_UNLESS(Dir.Path(), HardLinks, "hard links");
  // A file with two names is written through: both see the patch.
  // Longer than the patch: no old tail may stay.
  WriteFile(Dir / "one.zrk", Repeat('#', 5000));
  fs::create_hard_link(Dir / "one.zrk", Dir / "two.zrk");
  EXPECT_EQ(Make("two.zrk").Status, 0);
  EXPECT_EQ(ReadFile(Dir / "one.zrk"), Patch);
  EXPECT_EQ(fs::hard_link_count(Dir / "two.zrk"), 2u);
}

TEST_F(OutputFile, InAFolderThatTakesNoNewFileIsWrittenThrough) {
  SKIP_ON_WINDOWS("folder permissions and running as nobody are Linux's");
  SKIP_UNLESS(Dir.Path(), Permissions, "permission bits, so no folder takes no new file");
  if (geteuid() == 0) {
    SKIP_UNLESS(Dir.Path(), Owners, "owners, so the run cannot be another user's");
  }
  fs::create_directory(Dir / "locked");
  WriteFile(Dir / "locked" / "p.zrk", Repeat('#', 5000));  // longer than the patch
  bool Root = geteuid() == 0;
  if (Root) {
    // Root writes into any folder: let the run be nobody's, who owns the
    // patch but not the folder.
    fs::permissions(Dir.Path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const char* Name : {"o", "n"})
      fs::permissions(Dir / Name, fs::perms::others_read, fs::perm_options::add);
    ASSERT_EQ(chown((Dir / "locked" / "p.zrk").c_str(), 65534, 65534), 0);
  } else {
    fs::permissions(Dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::string Program = Root ? CopyForNobody(Forgepatch, Dir.Path()) : Forgepatch;
  Launch How;
  How.AsNobody = Root;
  RunResult Made = RunSilent(Program, {"-q", "o", "n", "locked/p.zrk"}, Dir.Path(), How);
  EXPECT_EQ(Made.Output, "");
  EXPECT_EQ(Made.Status, 0);
  EXPECT_EQ(Hex(ReadFile(Dir / "locked" / "p.zrk")), Hex(Patch));
  fs::permissions(Dir / "locked", fs::perms::owner_all);
}

TEST_F(OutputFile, AFifoTakesThePatchAndASignalEndsTheWaitForAReader) {
  SKIP_ON_WINDOWS("FIFOs and signals are Linux's");
  SKIP_UNLESS(Dir.Path(), Fifos, "FIFOs");
  ASSERT_EQ(mkfifo((Dir / "fifo").c_str(), 0644), 0);
  // With a reader, the patch goes through.
  std::string Received;
  std::thread Reader([&] { Received = ReadFile(Dir / "fifo"); });
  RunResult Made = Make("fifo");
  Reader.join();
  EXPECT_EQ(Made.Status, 0);
  EXPECT_EQ(Hex(Received), Hex(Patch));

  // Without one, the program waits in the open; SIGINT still ends it.
  Started Waiting = StartProgram(Forgepatch, {"-q", "o", "n", "fifo"}, Dir.Path());
  bool Seen = WaitUntilWaitingForAFifo(Waiting.Pid);
  kill(Waiting.Pid, SIGINT);
  RunResult Interrupted = WaitFor(Waiting);
  if (!Seen) GTEST_SKIP() << "this system does not tell where a process waits";
  EXPECT_EQ(Interrupted.Status, 128 + SIGINT);
  EXPECT_EQ(Interrupted.Errors, "");
  EXPECT_TRUE(fs::is_fifo(Dir / "fifo"));
}

// ---- the atomic path, under faults made on purpose -------------------------------

class OutputFileFaults : public FaultTest, protected SamplePair {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped()) return;
    WriteInputs(Dir.Path());
  }
  RunResult Run(const std::vector<std::string>& Args, std::vector<std::pair<std::string, std::string>> Variables,
                const Launch& How = {}) {
    fs::remove(Log / "log");
    Variables.emplace_back("FAULTINJECT_LOG", (Log / "log").string());
    return RunPreloadedWith(Forgepatch, Args, Dir.Path(), Variables, How);
  }
  std::string Logged() { return ContentsOf(Log / "log"); }
};

// An output named with a folder gets its temporary file in that folder:
// a full disk there must reach the run (and an existing output keeps its
// bytes, which writing it through would not), and a good run leaves the
// patch alone in it. Unnamed and named temporary files alike.
TEST_F(OutputFileFaults, ANameWithAFolderHasItsTemporaryFileInThatFolder) {
  fs::create_directory(Dir / "sub");
  fs::path Real = fs::canonical(Dir.Path());
  for (std::string Name : {std::string("./p.zrk"), std::string("sub/p.zrk"), (Real / "sub" / "p.zrk").string(),
                           std::string("sub/../sub/p.zrk")}) {
    fs::path Folder = fs::canonical((Dir.Path() / Name).parent_path());
    for (const char* Unnamed : {"0", "1"}) {
      SCOPED_TRACE(Name + (Unnamed[0] == '1' ? ", named temporary file" : ", unnamed temporary file"));
      WriteFile(Folder / "p.zrk", "keep me");
      std::set<std::string> Before = Listing(Folder);
      // The temporary file: "#inode (deleted)" without a name, ".p.zrk.*" with one.
      RunResult Full = Run({"-q", "o", "n", Name}, {{"FAULTINJECT_CALL", "write"},
                                                    {"FAULTINJECT_PATH", (Folder / "[#.]*").string()},
                                                    {"FAULTINJECT_ERRNO", std::to_string(ENOSPC)},
                                                    {"FAULTINJECT_NO_TMPFILE", Unnamed}});
      EXPECT_EQ(Full.Output, "Cannot write " + Name + ": No space left on device\n");
      EXPECT_EQ(Full.Status, 1);
      EXPECT_NE(Logged().find("write"), std::string::npos) << "no write in " << Folder << " was made";
      EXPECT_EQ(ContentsOf(Folder / "p.zrk"), "keep me");
      EXPECT_EQ(Listing(Folder), Before);

      RunResult Made = Run({"-q", "o", "n", Name}, {{"FAULTINJECT_NO_TMPFILE", Unnamed}});
      EXPECT_EQ(Made.Status, 0);
      EXPECT_EQ(Hex(ContentsOf(Folder / "p.zrk")), Hex(Patch));
      EXPECT_EQ(Listing(Folder), Before);
      fs::remove(Folder / "p.zrk");
    }
  }
}

// A new patch has the permissions the caller's mask leaves of 0666, on
// every path: an unnamed temporary file, a named one, and a file made
// through a symbolic link that names nothing yet.
TEST_F(OutputFileFaults, ANewPatchHasThePermissionsTheMaskLeaves) {
  SKIP_UNLESS(Dir.Path(), Permissions, "permission bits");
  bool Links = CapabilitiesOf(Dir.Path()).SymbolicLinks;
  for (int Mask : {022, 077, 002}) {
    for (const char* Path : {"unnamed", "named", "dangling link"}) {
      std::string How = std::string(Path) + ", umask " + std::to_string(Mask);
      SCOPED_TRACE(How);
      std::string Name = "p.zrk";
      if (std::string(Path) == "dangling link") {
        if (!Links) continue;
        fs::create_symlink("real.zrk", Dir / "link.zrk");
        Name = "link.zrk";
      }
      Launch Masked;
      Masked.Umask = Mask;
      RunResult Made = Run({"-q", "o", "n", Name}, {{"FAULTINJECT_NO_TMPFILE", std::string(Path) == "named" ? "1" : "0"}},
                           Masked);
      EXPECT_EQ(Made.Status, 0);
      fs::path Made_ = Name == "link.zrk" ? Dir / "real.zrk" : Dir / Name;
      EXPECT_EQ(Hex(ContentsOf(Made_)), Hex(Patch));
      struct stat Info;
      ASSERT_EQ(stat(Made_.c_str(), &Info), 0);
      EXPECT_EQ(Info.st_mode & 07777, static_cast<mode_t>(0666 & ~Mask)) << std::oct << (Info.st_mode & 07777);
      fs::remove(Made_);
      fs::remove(Dir / "link.zrk");
    }
    if (!Links) GTEST_SKIP() << "this file system has no symbolic links, so a dangling one is not tried";
  }
}

// Temporary names that another file has already: the run takes another.
TEST_F(OutputFileFaults, ATemporaryNameThatIsTakenIsPassedOver) {
  for (bool Existing : {false, true}) {
    struct stat Old = {};
    if (Existing) {
      WriteFile(Dir / "p", "the old patch");
      ASSERT_EQ(stat((Dir / "p").c_str(), &Old), 0);
    }
    RunResult Made = Run({"-q", "o", "n", "p"}, {{"FAULTINJECT_NO_TMPFILE", "1"}, {"FAULTINJECT_TAKEN", "3"}});
    // Replaced, not written through: a new file took the name.
    struct stat New = {};
    ASSERT_EQ(stat((Dir / "p").c_str(), &New), 0);
    if (Existing) {
      EXPECT_NE(New.st_ino, Old.st_ino) << "the old file was written through";
    }
    EXPECT_NE(Logged().find("taken"), std::string::npos) << "no name was taken";
    EXPECT_EQ(Made.Status, 0) << "existing: " << Existing;
    EXPECT_EQ(Hex(ContentsOf(Dir / "p")), Hex(Patch)) << "existing: " << Existing;
    EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"n", "o", "p"})) << "existing: " << Existing;
  }
}

// The name a symbolic link gives is taken as the system takes it: an
// absolute one as it stands, not below the link's folder, and a relative one
// from the link's own folder, not from the folder the run works in, where
// the same name may name another file. The patch appears there alone, and nothing else changes.
TEST_F(OutputFile, ALinkToAFileNotMadeYetIsFollowedAsTheSystemFollowsIt) {
  SKIP_ON_WINDOWS("links need rights there");
  SKIP_UNLESS(Dir.Path(), SymbolicLinks, "symbolic links");
  fs::create_directories(Dir / "out");
  fs::create_directories(Dir / "sub" / "a");
  fs::create_directories(Dir / "a");
  WriteFile(Dir / "a" / "b", "the same name from the working folder");
  fs::create_symlink(fs::canonical(Dir.Path()) / "out" / "v.zrk", Dir / "sub" / "absolute.zrk");
  fs::create_symlink("a/b", Dir / "sub" / "relative.zrk");
  const std::set<std::string> Top = Listing(Dir.Path());
  struct {
    std::string Output;
    fs::path Made;
  } Cases[] = {{"sub/absolute.zrk", Dir / "out" / "v.zrk"}, {"sub/relative.zrk", Dir / "sub" / "a" / "b"}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Output);
    EXPECT_EQ(Make(Case.Output).Status, 0);
    EXPECT_TRUE(fs::is_symlink(Dir / Case.Output));
    EXPECT_EQ(Hex(ContentsOf(Case.Made)), Hex(Patch));
    EXPECT_EQ(Listing(Case.Made.parent_path()), std::set<std::string>{Case.Made.filename().string()});
  }
  EXPECT_EQ(ReadFile(Dir / "a" / "b"), "the same name from the working folder");
  EXPECT_EQ(Listing(Dir / "a"), std::set<std::string>{"b"});
  EXPECT_EQ(Listing(Dir.Path()), Top);
  EXPECT_EQ(Listing(Dir / "sub"), (std::set<std::string>{"a", "absolute.zrk", "relative.zrk"}));
}

// Links that lead back to themselves name no file: each program refuses
// them at once, the maker with the system's reason, and the links stay.
TEST_F(OutputFile, ALoopOfLinksIsRefusedAtOnce) {
  SKIP_ON_WINDOWS("links need rights there");
  SKIP_UNLESS(Dir.Path(), SymbolicLinks, "symbolic links");
  fs::create_symlink("b", Dir / "a");
  fs::create_symlink("a", Dir / "b");
  fs::create_symlink("self", Dir / "self");
  WriteFile(Dir / "p.zrk", Patch);
  struct {
    const char* Name;
    std::string Program;
    std::vector<std::string> Args;
    std::string Output;
  } Cases[] = {
      {"the maker's output, a loop of two", Forgepatch, {"-q", "o", "n", "a"}, "Cannot create a: Too many levels of symbolic links\n"},
      {"the maker's output, a link to itself", Forgepatch, {"-q", "o", "n", "self"}, "Cannot create self: Too many levels of symbolic links\n"},
      {"the file to patch", Fitpatch, {"-q", "a", "p.zrk"}, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    bool Hung = false;
    RunResult Result = WaitAtMost(StartProgram(Case.Program, Case.Args, Dir.Path()), 30, Hung);
    EXPECT_FALSE(Hung) << "the run went round the loop";
    EXPECT_EQ(Result.Output, Case.Output);
    EXPECT_EQ(Result.Status, 1);
  }
  for (const char* Link : {"a", "b", "self"}) EXPECT_TRUE(fs::is_symlink(Dir / Link)) << Link;
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"a", "b", "n", "o", "p.zrk", "self"}));
}

// Every temporary name taken: the output is written through, a new one
// with the permissions the caller's mask leaves of 0666 (through a link
// that names nothing yet too), an existing one keeping its own.
TEST_F(OutputFileFaults, AnOutputWrittenThroughWhenEveryNameIsTakenHasTheRightMode) {
  SKIP_UNLESS(Dir.Path(), Permissions, "permission bits");
  bool Links = CapabilitiesOf(Dir.Path()).SymbolicLinks;
  for (int Mask : {022, 002, 077}) {
    for (const char* Kind : {"new", "dangling link", "existing"}) {
      SCOPED_TRACE(std::string(Kind) + ", umask " + std::to_string(Mask));
      std::string Name = "p.zrk";
      fs::path Made = Dir / "p.zrk";
      mode_t Expected = static_cast<mode_t>(0666 & ~Mask);
      if (std::string(Kind) == "dangling link") {
        if (!Links) continue;
        fs::create_symlink("real.zrk", Dir / "link.zrk");
        Name = "link.zrk";
        Made = Dir / "real.zrk";
      } else if (std::string(Kind) == "existing") {
        WriteFile(Made, "the old patch");
        ASSERT_EQ(chmod(Made.c_str(), 0640), 0);
        Expected = 0640;
      }
      Launch Masked;
      Masked.Umask = Mask;
      RunResult Result =
          Run({"-q", "o", "n", Name}, {{"FAULTINJECT_NO_TMPFILE", "1"}, {"FAULTINJECT_TAKEN", "1000"}}, Masked);
      EXPECT_NE(Logged().find("taken"), std::string::npos) << "no name was taken";
      EXPECT_EQ(Result.Status, 0);
      EXPECT_EQ(Hex(ContentsOf(Made)), Hex(Patch));
      struct stat Info;
      ASSERT_EQ(stat(Made.c_str(), &Info), 0);
      EXPECT_EQ(Info.st_mode & 07777, Expected) << std::oct << (Info.st_mode & 07777);
      for (const std::string& Left : Listing(Dir.Path())) EXPECT_FALSE(IsTemporaryOf(Left, Made.filename())) << Left;
      fs::remove(Made);
      fs::remove(Dir / "link.zrk");
    }
  }
  if (!Links) GTEST_SKIP() << "this file system has no symbolic links, so a dangling one is not tried";
}

// Through a link to a file not made yet, the patch is made beside the file
// the link names, not written through the link: a full disk there fails the
// run and leaves no file under either name.
TEST_F(OutputFileFaults, ThroughALinkThePatchIsMadeBesideTheFileItNames) {
  SKIP_UNLESS(Dir.Path(), SymbolicLinks, "symbolic links");
  fs::create_directories(Dir / "out");
  fs::create_directories(Dir / "sub" / "a");
  fs::create_symlink(fs::canonical(Dir.Path()) / "out" / "v.zrk", Dir / "sub" / "absolute.zrk");
  fs::create_symlink("a/b", Dir / "sub" / "relative.zrk");
  struct {
    std::string Output;
    fs::path Made;
  } Cases[] = {{"sub/absolute.zrk", Dir / "out" / "v.zrk"}, {"sub/relative.zrk", Dir / "sub" / "a" / "b"}};
  for (const auto& Case : Cases) {
    for (const char* Unnamed : {"0", "1"}) {
      SCOPED_TRACE(Case.Output + (Unnamed[0] == '1' ? ", named temporary file" : ", unnamed temporary file"));
      fs::path Folder = fs::canonical(Case.Made.parent_path());
      RunResult Full = Run({"-q", "o", "n", Case.Output}, {{"FAULTINJECT_CALL", "write"},
                                                          {"FAULTINJECT_PATH", (Folder / "[#.]*").string()},
                                                          {"FAULTINJECT_ERRNO", std::to_string(ENOSPC)},
                                                          {"FAULTINJECT_NO_TMPFILE", Unnamed}});
      EXPECT_EQ(Full.Output, "Cannot write " + Case.Output + ": No space left on device\n");
      EXPECT_EQ(Full.Status, 1);
      EXPECT_NE(Logged().find("write"), std::string::npos) << "no write beside " << Case.Made << " was made";
      EXPECT_TRUE(Listing(Folder).empty());
      EXPECT_TRUE(fs::is_symlink(Dir / Case.Output));
    }
  }
}

}  // namespace
