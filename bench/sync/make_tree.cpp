// Lays out the data of the synchronisation benchmark: an agent directory on
// a server drive with its configuration files, and the master trees of the
// software items, through the agent's own record codecs.
//
// Usage: make_tree ROOT ITEMS FILES SIZE [UNLISTED]
//   ROOT/server/KOVRA        the agent's directory (F:\KOVRA)
//   ROOT/server/master/iN    item N's master files, names in small letters
//                            (f0000001.dat ...), SIZE bytes each
//   ROOT/c                   the workstation drive; item N goes to C:\IN
// UNLISTED more empty files per master folder (u0000001.dat ...) that no
// list names: a large directory of which a sweep asks about a part.
// Group BENCH (key BENCH) lists items 1 to ITEMS.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"

namespace fs = std::filesystem;
using namespace kovra;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string FileName(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "f%07d.dat", k);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: make_tree ROOT ITEMS FILES SIZE [UNLISTED]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const int items = std::atoi(argv[2]);
  const int files = std::atoi(argv[3]);
  const long long size = std::atoll(argv[4]);
  const int unlisted = argc == 6 ? std::atoi(argv[5]) : 0;
  const fs::path agent = root / "server" / "KOVRA";

  GroupRecord header;
  header.name = PadField("Velmorand LAN Manager 1.0", 30);
  GroupRecord group;
  group.name = PadField("Bench", 30);
  group.key = PadField("BENCH", 16);
  group.number = 1;
  for (int i = 1; i <= items && i <= 100; ++i) group.items[i] = static_cast<std::int16_t>(i);
  Write(agent / "NETGROUP.CNF", EncodeGroupRecord(header, true) + EncodeGroupRecord(group, false));

  ProgramRecord titles;
  titles.title = PadField("Velmorand LAN Manager 1.0", 60);
  std::string programs = EncodeProgramRecord(titles, true);
  for (int i = 1; i <= items; ++i) {
    ProgramRecord p;
    p.title = PadField("Item " + std::to_string(i), 60);
    p.number = static_cast<std::int16_t>(i);
    p.sourceDir = PadField("F:\\MASTER\\I" + std::to_string(i), 128);
    p.destDir = PadField("C:\\I" + std::to_string(i), 128);
    p.enabled = -1;
    p.logActivity = -1;
    programs += EncodeProgramRecord(p, false);

    FileListEntry listHeader;
    listHeader.name = PadField(CutAtNul(p.title).substr(0, 13), 13);
    std::string list = EncodeFileListEntry(listHeader, true);
    for (int k = 1; k <= files; ++k) {
      FileListEntry e;
      e.name = PadField(ToUpperAscii(FileName(k)), 13);
      e.action = UpdateByDate;
      e.attribute = 0x20;
      list += EncodeFileListEntry(e, false);
    }
    Write(agent / (std::to_string(i) + ".ACF"), list);

    const fs::path master = root / "server" / "master" / ("i" + std::to_string(i));
    fs::create_directories(master);
    std::string data(static_cast<std::size_t>(std::min<long long>(size, 1 << 20)), '\0');
    for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<char>('a' + b % 26);
    for (int k = 1; k <= files; ++k) {
      std::ofstream out(master / FileName(k), std::ios::binary | std::ios::trunc);
      for (long long left = size; left > 0;) {
        long long n = std::min<long long>(left, static_cast<long long>(data.size()));
        out.write(data.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    for (int k = 1; k <= unlisted; ++k) {
      char name[16];
      std::snprintf(name, sizeof name, "u%07d.dat", k);
      std::ofstream(master / name, std::ios::binary | std::ios::trunc);
    }
  }
  Write(agent / "PROTITLE.CNF", programs);
  for (const char* name : {"PLANRUNR.EXE", "SCREEN.INI", "PLANRUNW.EXE", "GUARDTSR.EXE"}) {
    Write(agent / name, std::string("stand-in for ") + name + "\r\n");
  }
  fs::create_directories(root / "c");
  return 0;
}
