// Lays out the server directory of the memory benchmark, with the agent's
// own record codecs:
//   NETGROUP.CNF  group SALES (7) with item 4, group LAB (8) without items
//   PROTITLE.CNF  item 4 "Big Master": F:\MASTER\BIG -> C:\BIG
//   4.ACF         BIG.DAT, renewed by date
//   7.GRD, 8.GRD  the monitor settings, then lines of 1 MiB up to GRD_MB
//   GUARDTSR.EXE  a monitor program with its message area
//   MASTER/BIG/BIG.DAT  a sparse master of MASTER_MB
//
// Usage: make_server SERVER_DIR GRD_MB MASTER_MB
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"

using namespace kovra;

namespace {

void Write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

GroupRecord Group(const std::string& name, const std::string& key, int number, int item) {
  GroupRecord g;
  g.name = PadField(name, 30);
  g.key = PadField(key, 16);
  g.number = static_cast<std::int16_t>(number);
  g.items[1] = static_cast<std::int16_t>(item);
  return g;
}

void WriteSettings(const std::filesystem::path& path, long long megabytes) {
  std::ofstream out(path, std::ios::binary);
  out << "VSINSTALL : 1\r\nVSCOPY : 1\r\nVSMSG : Call the help desk\r\n";
  const std::string line = "REM " + std::string(1024 * 1024 - 6, 'x') + "\r\n";
  for (long long written = 0; written < megabytes * 1024 * 1024; written += static_cast<long long>(line.size()))
    out << line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_server SERVER_DIR GRD_MB MASTER_MB\n");
    return 2;
  }
  const std::filesystem::path server = argv[1];
  const std::filesystem::path agent = server / "KOVRA";
  const long long grdMegabytes = std::atoll(argv[2]);
  const long long masterMegabytes = std::atoll(argv[3]);

  GroupRecord header;
  header.name = PadField("Velmorand LAN Manager 1.0", 30);
  Write(agent / "NETGROUP.CNF", EncodeGroupRecord(header, true) +
                                    EncodeGroupRecord(Group("Sales", "SALES", 7, 4), false) +
                                    EncodeGroupRecord(Group("Lab", "LAB", 8, 0), false));

  ProgramRecord titles;
  titles.title = PadField("Velmorand LAN Manager 1.0", 60);
  ProgramRecord big;
  big.title = PadField("Big Master", 60);
  big.number = 4;
  big.sourceDir = PadField("F:\\MASTER\\BIG", 128);
  big.destDir = PadField("C:\\BIG", 128);
  big.enabled = -1;
  Write(agent / "PROTITLE.CNF", EncodeProgramRecord(titles, true) + EncodeProgramRecord(big, false));

  FileListEntry listHeader;
  listHeader.name = PadField("Big Master", 13);
  FileListEntry entry;
  entry.name = PadField("BIG.DAT", 13);
  entry.action = UpdateByDate;
  entry.attribute = 0x20;
  Write(agent / "4.ACF", EncodeFileListEntry(listHeader, true) + EncodeFileListEntry(entry, false));

  WriteSettings(agent / "7.GRD", grdMegabytes);
  std::filesystem::copy_file(agent / "7.GRD", agent / "8.GRD", std::filesystem::copy_options::overwrite_existing);

  // The monitor: 64 bytes, the 63-byte message area at 64, the 20-byte trailer.
  std::string monitor(64, 'M');
  monitor += std::string(63, '\0');
  std::string trailer(20, '\0');
  trailer[0] = 64;
  Write(agent / "GUARDTSR.EXE", monitor + trailer);
  for (const char* name : {"PLANRUNR.EXE", "SCREEN.INI", "PLANRUNW.EXE"})
    Write(agent / name, std::string("stand-in for ") + name + "\r\n");

  const std::filesystem::path master = server / "MASTER" / "BIG" / "BIG.DAT";
  Write(master, "");
  std::filesystem::resize_file(master, static_cast<std::uintmax_t>(masterMegabytes) * 1024 * 1024);
  return 0;
}
