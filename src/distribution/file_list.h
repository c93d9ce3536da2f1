// Software file lists <item>.ACF: which files belong to an item and how
// each is treated.
//
// FileListEntry, 17 bytes, integers little-endian:
//   0  13  name       file name, nibbles of each byte exchanged (header: the
//                     first 13 characters of the item's title, plain)
//   13  2  action     1 UpdateByDate, 2 UpdateByContent, 3 RemoveFile
//   15  2  attribute  DOS attribute word wanted on the destination
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/program_titles.h"

namespace kovra {

constexpr std::size_t kFileListEntrySize = 17;
constexpr std::size_t kFileListSlots = 1001;

enum : std::int16_t { UpdateByDate = 1, UpdateByContent = 2, RemoveFile = 3 };

struct FileListEntry {
  std::string name = std::string(13, '\0');  // plain in memory, blank-padded
  std::int16_t action = 0;
  std::int16_t attribute = 0;
};

FileListEntry DecodeFileListEntry(std::string_view bytes, bool header);
std::string EncodeFileListEntry(const FileListEntry& entry, bool header);

extern std::vector<FileListEntry> SoftwareFileList;  // slot 0 the header

int FindSoftwareItem(int itemNumber);
bool LoadSoftwareFileList(int programIndex);
// The name of an item's file list in the agent's directory.
std::string SoftwareFileListName(const ProgramRecord& record);
void ResetFileList();  // 1,001 all-zero slots

}  // namespace kovra
