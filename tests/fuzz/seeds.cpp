// SPDX-License-Identifier: MIT
#include "seeds.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "model.h"

namespace {

// A patch longer than the applier's 64 KiB patch buffer: change and fill
// records of every length, scattered over the target and past its end,
// many of them over earlier ones.
std::string ManyRecords(const std::string& H) {
  std::string Patch = H;
  std::uint32_t State = 12345;
  auto Next = [&] { return State = State * 1103515245u + 12345u, State >> 8; };
  while (Patch.size() < 80000) {
    auto Offset = static_cast<std::int32_t>(Next() % 70000);
    unsigned Count = 1 + Next() % 255;
    if (Next() % 4 == 0)
      Patch += Fill(Offset, static_cast<char>(Next()), static_cast<unsigned char>(Next() % 256));
    else
      Patch += Change(Offset, std::string(Count, static_cast<char>('a' + Next() % 26)));
  }
  return Patch;
}

// One run of joined records over more than the applier's 1 MiB write
// buffer, from inside the target to far past its end: mostly fill records,
// with change records and a fill that repeats nothing among them; then a
// record back inside the run, which must win.
std::string LongRun(const std::string& H) {
  std::string Patch = H;
  std::int32_t At = 500;
  for (int n = 0; At < 500 + (1 << 20) + 60000; n++) {
    if (n % 10 == 0) {
      Patch += Change(At, std::string(255, static_cast<char>('A' + n % 26)));
      At += 255;
    } else if (n % 97 == 0) {
      Patch += Fill(At, 'z', 0);
    } else {
      Patch += Fill(At, static_cast<char>(n), 255);
      At += 255;
    }
  }
  return Patch + Change(600000, "later");
}

}  // namespace

void WriteSeeds(const std::filesystem::path& Folder) {
  const std::string H = Header("Seed");
  const std::vector<std::pair<const char*, std::string>> Seeds = {
      {"header-only", H},
      {"change", H + Change(3, "abc")},
      {"changes", H + Change(0, std::string(255, 'x')) + Change(255, "yz") + Change(900, "end")},
      {"fill", H + Fill(32, '\xff', 5)},
      {"fill-nothing", H + Fill(7, 'q', 0)},
      {"overlap", H + Change(10, "aaaaaa") + Change(12, "B") + Fill(11, '#', 3)},
      {"growth", H + Change(1000, "append") + Change(1200, "gap")},
      {"trailing", H + Change(0, "A") + "xyz"},
      {"negative", H + Change(4, "ok") + Change(-1, "Z")},
      {"cut-offset", H + Change(1, "A") + OffsetBytes(3)},
      {"cut-data", H + OffsetBytes(3) + "\x05" "ab"},
      {"cut-fill", H + OffsetBytes(3) + '\0' + 'x'},
      {"bad-signature", "zrk10" + H.substr(5) + Change(0, "A")},
      {"encoding-one", "ZRK10\x01" + H.substr(6)},
      {"signature-only", "ZRK10"},
      {"short-header", H.substr(0, 30)},
      {"many-records", ManyRecords(H)},
      {"long-run", LongRun(H)},
  };
  std::filesystem::create_directories(Folder);
  for (const auto& [Name, Bytes] : Seeds) {
    std::ofstream Out(Folder / Name, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  }
}
