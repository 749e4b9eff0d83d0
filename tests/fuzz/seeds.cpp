#include "seeds.h"

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "patches.h"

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
  };
  std::filesystem::create_directories(Folder);
  for (const auto& [Name, Bytes] : Seeds) {
    std::ofstream Out(Folder / Name, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  }
}
