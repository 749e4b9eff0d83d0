// SPDX-License-Identifier: MIT
// Where a symbolic link of Windows points, read from its reparse data as
// the system hands it over: the name a patch whose output is a link to a
// file not made yet takes. Built for Windows only, on buffers, since Wine
// makes no such links for the end-to-end tests to follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "windows_shared.h"

namespace {

constexpr std::uint32_t SymbolicLinkTag = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
constexpr std::uint32_t MountPointTag = 0xA0000003;    // IO_REPARSE_TAG_MOUNT_POINT

template <class Number>
void Put(std::vector<unsigned char>& Bytes, Number Value) {
  unsigned char Raw[sizeof Value];
  std::memcpy(Raw, &Value, sizeof Value);
  Bytes.insert(Bytes.end(), Raw, Raw + sizeof Value);
}

// Reparse data the way the system gives it for a link made by
// CreateSymbolicLinkW: the print name first, the substitute name after it,
// as mklink stores them.
std::vector<unsigned char> LinkData(const std::wstring& Substitute, bool Relative,
                                    std::uint32_t Tag = SymbolicLinkTag) {
  std::wstring Print = Substitute.rfind(L"\\??\\", 0) == 0 ? Substitute.substr(4) : Substitute;
  auto PrintBytes = static_cast<std::uint16_t>(Print.size() * 2);
  auto SubstituteBytes = static_cast<std::uint16_t>(Substitute.size() * 2);
  std::vector<unsigned char> Bytes;
  Put(Bytes, Tag);
  Put(Bytes, static_cast<std::uint16_t>(12 + PrintBytes + SubstituteBytes));
  Put(Bytes, std::uint16_t{0});
  Put(Bytes, PrintBytes);  // the substitute name's offset
  Put(Bytes, SubstituteBytes);
  Put(Bytes, std::uint16_t{0});  // the print name's offset
  Put(Bytes, PrintBytes);
  Put(Bytes, std::uint32_t{Relative ? 1u : 0u});
  for (const std::wstring& Name : {Print, Substitute})
    for (wchar_t C : Name) Put(Bytes, static_cast<std::uint16_t>(C));
  return Bytes;
}

std::string Narrow(const std::wstring& Text) {
  std::string Result;
  for (wchar_t C : Text) Result += C < 128 ? static_cast<char>(C) : '?';
  return Result;
}

struct TargetCase {
  const char* Name;
  std::wstring Link;    // the link's full path
  std::wstring Target;  // the substitute name stored in it
  bool Relative;
  std::wstring Expected;  // empty: not followed
};
void PrintTo(const TargetCase& Case, std::ostream* Out) { *Out << Case.Name; }

class LinkTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(LinkTarget, IsTheNameTheSystemWouldOpen) {
  const TargetCase& Case = GetParam();
  std::vector<unsigned char> Data = LinkData(Case.Target, Case.Relative);
  EXPECT_EQ(Narrow(LinkTargetOf(Case.Link, Data.data(), Data.size())), Narrow(Case.Expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkTarget,
    ::testing::Values(
        TargetCase{"BesideTheLink", L"C:\\patches\\current.zrk", L"v2.zrk", true, L"C:\\patches\\v2.zrk"},
        TargetCase{"IntoAFolderAndBack", L"C:\\p\\links\\mid.zrk", L"..\\out\\.\\v2.zrk", true, L"C:\\p\\out\\v2.zrk"},
        TargetCase{"ForwardSlashes", L"C:\\p\\links\\mid.zrk", L"../out/v2.zrk", true, L"C:\\p\\out\\v2.zrk"},
        TargetCase{"NoHigherThanTheDrive", L"C:\\p\\l.zrk", L"..\\..\\..\\v2.zrk", true, L"C:\\v2.zrk"},
        TargetCase{"FromTheDrivesRoot", L"D:\\a\\b\\l.zrk", L"\\top\\v2.zrk", true, L"D:\\top\\v2.zrk"},
        TargetCase{"OnAShare", L"\\\\server\\share\\a\\l.zrk", L"..\\..\\v2.zrk", true, L"\\\\server\\share\\v2.zrk"},
        TargetCase{"FromALongPath", L"\\\\?\\C:\\a\\b\\l.zrk", L"..\\v2.zrk", true, L"\\\\?\\C:\\a\\v2.zrk"},
        TargetCase{"FromALongPathOnAShare", L"\\\\?\\UNC\\server\\share\\l.zrk", L"..\\v2.zrk", true,
                   L"\\\\?\\UNC\\server\\share\\v2.zrk"},
        TargetCase{"AbsoluteOnADrive", L"C:\\p\\l.zrk", L"\\??\\D:\\out\\v2.zrk", false, L"D:\\out\\v2.zrk"},
        TargetCase{"AbsoluteOnAShare", L"C:\\p\\l.zrk", L"\\??\\UNC\\server\\share\\v2.zrk", false,
                   L"\\\\server\\share\\v2.zrk"},
        TargetCase{"AbsoluteOnAVolume", L"C:\\p\\l.zrk", L"\\??\\Volume{0d5e2c8a-1111-2222-3333-444455556666}\\v2.zrk",
                   false, L"\\\\?\\Volume{0d5e2c8a-1111-2222-3333-444455556666}\\v2.zrk"},
        TargetCase{"AbsoluteInTheDeviceSpace", L"C:\\p\\l.zrk", L"\\Device\\HarddiskVolume2\\v2.zrk", false, L""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Data that is not a symbolic link's, or that ends before the name it
// promises, gives no name: the output is then written through.
TEST(LinkTargetData, ThatCannotBeTrustedGivesNoName) {
  const std::wstring Link = L"C:\\p\\l.zrk";
  std::vector<unsigned char> Good = LinkData(L"v2.zrk", true);
  ASSERT_EQ(Narrow(LinkTargetOf(Link, Good.data(), Good.size())), "C:\\p\\v2.zrk");

  std::vector<unsigned char> Junction = LinkData(L"\\??\\C:\\elsewhere", false, MountPointTag);
  EXPECT_EQ(LinkTargetOf(Link, Junction.data(), Junction.size()), L"") << "a folder's junction";
  EXPECT_EQ(LinkTargetOf(Link, Good.data(), Good.size() - 2), L"") << "the name cut short";
  EXPECT_EQ(LinkTargetOf(Link, Good.data(), 19), L"") << "the fields cut short";
  std::vector<unsigned char> Empty = LinkData(L"", true);
  EXPECT_EQ(LinkTargetOf(Link, Empty.data(), Empty.size()), L"") << "an empty name";
  std::vector<unsigned char> Odd = Good;
  Odd[10] = static_cast<unsigned char>(Odd[10] - 1);  // a substitute name of an odd number of bytes
  EXPECT_EQ(LinkTargetOf(Link, Odd.data(), Odd.size()), L"") << "half a character";
  std::vector<unsigned char> Overstated = Good;
  Overstated[4] = 4;  // the data's length says the names lie beyond it
  EXPECT_EQ(LinkTargetOf(Link, Overstated.data(), Overstated.size()), L"") << "beyond the stated length";
}

}  // namespace
