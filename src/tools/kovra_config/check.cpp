/*
 * Reads a server directory through the file services and reports what would keep agents from
 * working with it. CheckServerDirectory first makes the directory the current DOS directory,
 * because the readers open files by bare name; it then looks at the file system, loads the group
 * and program tables and checks each group with its items, schedule, settings and program files.
 * Findings go through one Report, whose counts are the result. A damaged file ends its own part of
 * the check, and an empty or default table stands in for it. The server's files are read and not
 * changed; the optional trial works on files of its own.
 */
#include "tools/kovra_config/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/dates.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "platform/files/host_fs.h"
#include "platform/sftp/sftp_drive.h"
#include "scheduling/schedule_file.h"
#include "tools/kovra_config/cp437_text.h"
#include "tools/kovra_config/server_dir.h"
#include "workstation/ini_file.h"
#include "workstation/virus_monitor.h"

namespace kovra::config {

namespace {

constexpr const char* kScheduleFileType = "Velmorand Scheduler v1.0";

// Text goes straight to the stream, so the order of the calls is the order of the report.
// Functions that must print a summary first have to hold their problems back themselves.
struct Report {
  std::ostream& out;
  int problems = 0;
  int warnings = 0;
  void Line(const std::string& text) { out << text << '\n'; }
  void Problem(const std::string& indent, const std::string& text) {
    out << indent << "PROBLEM: " << text << '\n';
    ++problems;
  }
  // What the check cannot see for itself: counted apart from the problems.
  void Warning(const std::string& indent, const std::string& text) {
    out << indent << "WARNING: " << text << '\n';
    ++warnings;
  }
};

// Texts of the files are code page 437; the report is UTF-8.
std::string Shown(const std::string& text) { return "\"" + Utf8FromCp437(text) + "\""; }

// Bytes of a file of the server directory, by bare name as the agent opens
// it, and its size: no more than its first limit bytes (a record file is
// read no further than the records the agent uses, whatever its size), or,
// fromEnd, its last limit bytes (a monitor's trailer; nothing when the
// file is shorter), the rest of the file not read.
int ReadServerBytes(const std::string& name, std::size_t limit, bool fromEnd, std::string& content,
                    std::uint64_t& size) {
  content.clear();
  size = 0;
  int handle = -1;
  int condition = HostOpen(name, HostOpenMode::ReadOnly, handle);
  if (condition != kDosOk) return condition;
  std::int64_t length = 0;
  condition = HostLength(handle, length);
  size = static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0));
  // The size returned is that of the whole file even when less is read: a file of 1,000,000 bytes
  // with a limit of 64236 gives 64236 bytes of content and size 1,000,000. Callers need the true
  // size for their record checks.
  std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit));
  if (fromEnd) {
    wanted = size >= limit ? limit : 0;
    // The seek is relative, and the handle stands at 0 after the open. With 100 bytes and a limit
    // of 20 it moves to 80.
    if (condition == kDosOk && wanted > 0) condition = HostSeekCurrent(handle, static_cast<std::int64_t>(size - limit));
  }
  content.resize(wanted);
  std::size_t at = 0;
  while (condition == kDosOk && at < content.size()) {
    std::size_t got = 0;
    condition = HostRead(handle, content.data() + at, content.size() - at, got);
    // The file ended before the length it reported. Leaving here avoids an endless loop, and the
    // resize below cuts the content to the bytes that came.
    if (got == 0) break;
    at += got;
  }
  content.resize(at);
  HostClose(handle);
  return condition;
}

int ReadServerFile(const std::string& name, std::size_t limit, std::string& content, std::uint64_t& size) {
  return ReadServerBytes(name, limit, false, content, size);
}

// A directory of that name does not count, and neither does a file whose attributes cannot be read
// for whatever reason.
bool FileThere(const std::string& dosName) {
  int attributes = 0;
  return HostGetAttributes(dosName, attributes) == kDosOk && (attributes & kDosDirectoryBit) == 0;
}

// The first limit bytes of a record file of count records at most.
constexpr std::size_t RecordsLimit(std::size_t recordSize, std::size_t count) { return recordSize * count; }

// A text file of the server directory, through cutter piece by piece: a
// line of any length, and any number of lines, costs no more memory than
// the cutter keeps. DOS editors end text files with Ctrl-Z: such a last
// line is not counted.
int ReadServerLines(const std::string& name, DosLineCutter& cutter) {
  int handle = -1;
  int condition = HostOpen(name, HostOpenMode::ReadOnly, handle);
  if (condition != kDosOk) return condition;
  std::string piece(64 * 1024, '\0');
  for (;;) {
    std::size_t got = 0;
    condition = HostRead(handle, piece.data(), piece.size(), got);
    if (condition != kDosOk || got == 0) break;
    FeedDosLines(cutter, std::string_view(piece).substr(0, got));
  }
  // Closed before the condition is looked at, so that a failed read does not leave the handle
  // open.
  HostClose(handle);
  if (condition != kDosOk) return condition;
  EndDosLines(cutter);
  if (cutter.count > 0 && cutter.last == "\x1A") {
    // The cutter may have counted more lines than it kept. With 50 kept of 51, the Ctrl-Z line is
    // not among those kept, and dropping the last one would lose a real line; then just the count
    // goes down to 50.
    if (cutter.lines.size() == cutter.count) cutter.lines.pop_back();
    --cutter.count;
  }
  return kDosOk;
}

// The shape a settings line must have to name one of the settings.
bool NamesSetting(const std::string& line) {
  static const char* const kSettings[] = {"VSINSTALL", "VSIOPTION", "VSCOPY", "VSBOOT",
                                          "VSWARM", "VSFREEZE", "VSPATH", "VSMSG"};
  std::size_t blank = line.find(' ');
  std::size_t colon = line.find(':');
  // The name must be followed by a blank that comes before the first colon: "VSWARM : 1" passes,
  // "VSWARM: 1" does not. The value behind the colon is not looked at, and the case of the name
  // does not matter.
  if (blank == std::string::npos || colon == std::string::npos || blank > colon) return false;
  std::string name = ToUpperAscii(line.substr(0, blank));
  for (const char* setting : kSettings)
    if (name == setting) return true;
  return false;
}

// The tables are loaded once and then passed on unchanged. In both, slot 0 is the header record,
// so a slot number is also the record number shown in the report.
struct Server {
  std::vector<GroupRecord> groups;  // slots 0..100
  std::vector<ProgramRecord> programs;
  bool programsLoaded = false;
};

void CheckSourceDirectory(Report& r, const std::string& in, const std::string& sourceDir,
                          const std::vector<FileListEntry>& entries, const std::string& listName) {
  if (sourceDir.empty()) {
    r.Problem(in, "the program record has no source directory");
    return;
  }
  std::string dir = sourceDir;
  if (dir.back() != '\\') dir += '\\';
  std::string host;
  // The trailing backslash is taken off for the lookup, "F:\APPS\" becoming "F:\APPS". A root such
  // as "F:\" has three characters and keeps it, since "F:" alone does not name the root.
  const std::string named = dir.size() > 3 ? dir.substr(0, dir.size() - 1) : dir;
  int condition = HostHostPath(named, host);
  // An unmapped drive is told apart from a missing directory because the remedy is a setting and
  // not a file. Returning here also avoids a line for each file that could not be found on it.
  if (condition == kDosInvalidDrive) {
    std::string letter = dir.size() > 1 && dir[1] == ':' ? dir.substr(0, 1) : "?";
    r.Problem(in, "source directory " + Shown(sourceDir) + ": drive " + letter + ": is not mapped (KOVRA_DRIVE_" +
                      ToUpperAscii(letter) + ")");
    return;
  }
  // Asked of the drive's own kind: on an SFTP drive the host path is a URL.
  int attributes = 0;
  // A root is taken for a directory without asking for attributes. It still has to pass the
  // condition of the path lookup in the test below.
  const bool directory =
      named.size() <= 3 || (HostGetAttributes(named, attributes) == kDosOk && (attributes & kDosDirectoryBit));
  if (condition != kDosOk || !directory) {
    r.Problem(in, "source directory " + Shown(sourceDir) + " does not exist");
    return;
  }
  // Entry 0 is the place of the list's header, so the numbers in the messages match the records of
  // the list file.
  for (std::size_t k = 1; k < entries.size(); ++k) {
    const FileListEntry& e = entries[k];
    // Just the two update actions copy something from the source directory. A removal, or an
    // action the list check has already reported, needs no file there.
    if (e.action != UpdateByDate && e.action != UpdateByContent) continue;
    std::string name = CutAtNul(e.name);
    if (!FileThere(dir + name))
      r.Problem(in, "source file " + Shown(dir + name) + " is missing (entry " + std::to_string(k) + " of " +
                        listName + ")");
  }
}

void CheckItem(Report& r, const Server& server, int item) {
  const std::string in = "    ";
  std::string label = "item " + std::to_string(item);
  // FindSoftwareItem is given the item number alone and searches the global table, so that has to
  // hold these programs first. The index it returns then fits server.programs, which has the same
  // records.
  ProgramTable = server.programs;
  int index = FindSoftwareItem(item);
  // Zero can stand for "not found" because slot 0 is the header and no program.
  if (index == 0) {
    r.Line("  " + label + ":");
    r.Problem(in, "no enabled program record numbered " + std::to_string(item) + " (the item is skipped)");
    return;
  }
  const ProgramRecord& program = server.programs[static_cast<std::size_t>(index)];
  std::string title = CutAtNul(program.title);
  std::string sourceDir = CutAtNul(program.sourceDir);
  std::string destDir = CutAtNul(program.destDir);
  r.Line("  " + label + " " + Shown(title) + ": " + Shown(sourceDir) + " -> " + Shown(destDir));
  if (destDir.empty()) r.Problem(in, "the program record has no destination directory");

  std::string listName = std::to_string(item) + ".ACF";
  std::string content;
  std::uint64_t size = 0;
  int condition = ReadServerFile(listName, RecordsLimit(kFileListEntrySize, kFileListSlots), content, size);
  if (condition == kDosFileNotFound) {
    r.Problem(in, "list " + listName + " is missing (the item is skipped)");
    return;
  }
  if (condition != kDosOk) {
    r.Problem(in, "list " + listName + " cannot be read (DOS error " + std::to_string(condition) + ")");
    return;
  }
  if (size % kFileListEntrySize != 0) {
    r.Problem(in, "list " + listName + " is corrupted: " + std::to_string(size) +
                      " bytes are not a whole number of 17-byte records");
    return;
  }
  // One blank entry stands in slot 0, which keeps index and record number equal and makes size() -
  // 1 the number of entries. An empty list file skips the header check and ends with 0 entries.
  std::vector<FileListEntry> entries(1);
  if (size > 0) {
    FileListEntry header = DecodeFileListEntry(std::string_view(content).substr(0, kFileListEntrySize), true);
    // The list's header holds the first 13 characters of the item's title. Padding comes first so
    // that a short title is filled up too: "Word" is compared as "Word" and nine blanks.
    std::string expected = PadField(program.title, 60).substr(0, 13);
    if (header.name != expected) {
      r.Problem(in, "list " + listName + " does not match the item: its header reads " + Shown(header.name) +
                        ", the title begins " + Shown(expected));
      return;
    }
    std::size_t records = static_cast<std::size_t>(size / kFileListEntrySize);
    if (records > kFileListSlots)
      r.Line(in + "note: " + listName + " holds more than 1,000 entries; the rest are not read");
    for (std::size_t k = 1; k < records && k < kFileListSlots; ++k) {
      FileListEntry e = DecodeFileListEntry(std::string_view(content).substr(k * kFileListEntrySize,
                                                                             kFileListEntrySize), false);
      if (CutAtNul(e.name).empty()) {
        // A nameless last record just ends the list and is no problem. With 10 records and no name
        // in record 4, the 10 - 4 - 1 = 5 entries behind it are reported as lost.
        if (k + 1 < records)
          r.Problem(in, "entry " + std::to_string(k) + " of " + listName + " has no name: the " +
                            std::to_string(records - k - 1) + " entries behind it are not used");
        break;
      }
      if (e.action != UpdateByDate && e.action != UpdateByContent && e.action != RemoveFile)
        r.Problem(in, "entry " + std::to_string(k) + " " + Shown(CutAtNul(e.name)) + " of " + listName +
                          " has the unknown action " + std::to_string(e.action));
      // An entry with an unknown action is kept as well. Leaving it out would shift the numbers of
      // those behind it.
      entries.push_back(e);
    }
  }
  r.Line(in + "list " + listName + ": " + std::to_string(entries.size() - 1) + " entries");
  CheckSourceDirectory(r, in, sourceDir, entries, listName);
}

// What is wrong with a date of a schedule, or nothing. The agent places no
// occurrence from a date that is not a finite number, so such an event never
// runs; dates outside the years 1753 to 2078 no tool of the administrator
// writes.
std::string DateFinding(double date) {
  // This test has to come first: a NaN compares false with both bounds below and would pass as a
  // good date.
  if (std::isnan(date)) return "is not a number: the agent never runs the event";
  if (std::isinf(date)) return "is infinite: the agent never runs the event";
  const double first = SerialFromLocal({1753, 1, 1, 0, 0, 0});
  // The end is exclusive, the first moment of 2079, so the whole last day of 2078 is still inside.
  const double end = SerialFromLocal({2079, 1, 1, 0, 0, 0});
  if (date < first || date >= end) {
    char serial[40];
    // 17 significant digits are enough to tell any two doubles apart, so the serial in the report
    // identifies the stored value. The longest such text, with sign and exponent, fits well within
    // 40 characters.
    std::snprintf(serial, sizeof serial, "%.17g", date);
    return std::string("(serial ") + serial + ") lies outside the years 1753 to 2078";
  }
  return "";
}

// Returns the Windows scheduler flag of the group schedule.
bool CheckSchedule(Report& r, const std::string& number) {
  const std::string in = "    ";
  std::string name = number + ".SCH";
  std::string content;
  std::uint64_t size = 0;
  int condition = ReadServerFile(name, RecordsLimit(kScheduleRecordSize, 101), content, size);
  if (condition == kDosFileNotFound) {
    // A group may do without a schedule, so this is a plain line and does not count as a problem.
    r.Line("  schedule " + name + ": none (deployed events are removed from the workstations)");
    return false;
  }
  if (condition != kDosOk) {
    r.Line("  schedule " + name + ":");
    r.Problem(in, name + " cannot be read (DOS error " + std::to_string(condition) + ")");
    return false;
  }
  // Judged by the true size and not by the content, which was cut at 101 records: a file of 64237
  // bytes would otherwise look whole. A size of 0 passes here and is handled next.
  if (size % kScheduleRecordSize != 0) {
    r.Line("  schedule " + name + ":");
    r.Problem(in, name + " is corrupted: " + std::to_string(size) +
                      " bytes are not a whole number of 636-byte records (\"Corrupted Source Schedule File!\")");
    return false;
  }
  if (size == 0) {
    r.Line("  schedule " + name + ": empty");
    return false;
  }
  std::string_view all(content);
  ScheduleHeader header = DecodeScheduleHeader(all.substr(0, kScheduleRecordSize));
  // The type text may stand anywhere in the 30-byte field; the loader accepts it there as well.
  if (header.fileType.find(kScheduleFileType) == std::string::npos) {
    r.Line("  schedule " + name + ":");
    r.Problem(in, name + " has an incompatible header " + Shown(TrimBlanks(header.fileType)));
    return false;
  }
  std::size_t records = static_cast<std::size_t>(size / kScheduleRecordSize);
  std::size_t events = 0;
  // Held back until the loop is done, because the line with the number of events has to stand
  // above them and that number is known only at the end.
  std::vector<std::string> findings;
  for (std::size_t k = 1; k < records && k <= 100; ++k) {
    ScheduleRecord e = DecodeScheduleRecord(all.substr(k * kScheduleRecordSize, kScheduleRecordSize));
    if (EventSlotEmpty(e)) {
      // An untitled last record is a normal end of the list. With 8 records and no title in event
      // 3, the 8 - 3 - 1 = 4 events behind it are reported.
      if (k + 1 < records)
        findings.push_back("event " + std::to_string(k) + " has no title: the " + std::to_string(records - k - 1) +
                           " events behind it are not used");
      break;
    }
    ++events;
    std::string title = Shown(CutAtNul(e.title));
    if (e.deployed == 0)
      findings.push_back("event " + std::to_string(k) + " " + title +
                         " is not marked deployed: every run adds it to the workstation again");
    // Tests one bit, not the whole value: flags of 6 are enabled, flags of 3 are not.
    if ((e.eventFlags & 4) == 0)
      r.Line(in + "note: event " + std::to_string(k) + " " + title + " is not enabled");
    for (const auto& [field, date] : {std::pair<const char*, double>{"nextRun", e.nextRun}, {"lastRun", e.lastRun}}) {
      std::string finding = DateFinding(date);
      if (!finding.empty())
        findings.push_back("event " + std::to_string(k) + " " + title + ": " + field + " " + finding);
    }
  }
  // A flag is on with any value but 0; -1 counts the same as 1.
  r.Line("  schedule " + name + ": " + std::to_string(events) + " events; DOS scheduler " +
         (header.dosSchedulerFlag ? "on" : "off") + ", Windows scheduler " +
         (header.windowsSchedulerFlag ? "on" : "off") + ", run log " + (header.runLogFlag ? "on" : "off"));
  if (records > 101) r.Line(in + "note: only the first 100 events are read");
  for (const std::string& finding : findings) r.Problem(in, finding);
  return header.windowsSchedulerFlag != 0;
}

// Returns the install flag of the monitor settings.
bool CheckSettings(Report& r, const std::string& number) {
  const std::string in = "    ";
  std::string name = number + ".GRD";
  // The limits hold memory down for a file of any length: lines beyond the limit are still
  // counted, for the message below, but not kept.
  DosLineCutter cutter;
  cutter.maxLength = kMonitorSettingsLineLimit;
  cutter.maxLines = kMonitorSettingsLines;
  int condition = ReadServerLines(name, cutter);
  if (condition == kDosFileNotFound) {
    r.Line("  settings " + name + ": none (the virus monitor is left as it is)");
    return false;
  }
  if (condition != kDosOk) {
    r.Line("  settings " + name + ":");
    r.Problem(in, name + " cannot be read (DOS error " + std::to_string(condition) + ")");
    return false;
  }
  const std::vector<std::string>& lines = cutter.lines;
  MonitorSettings settings = ParseMonitorSettings(lines);
  r.Line("  settings " + name + ": monitor " + (settings.installFlag ? "installed" : "removed"));
  for (std::size_t n = 0; n < lines.size() && n < kMonitorSettingsLines; ++n) {
    // Blank lines are allowed between the settings. Any other line that does not have the shape of
    // a setting is reported with its number in the file, counted from 1.
    if (TrimBlanks(lines[n]).empty() || NamesSetting(lines[n])) continue;
    r.Problem(in, name + " line " + std::to_string(n + 1) + " " + Shown(lines[n]) + " matches no setting");
  }
  if (cutter.count > kMonitorSettingsLines)
    r.Problem(in, name + " has " + std::to_string(cutter.count) + " lines; only the first 50 are read");
  if (TrimBlanks(settings.message).size() > 60)
    r.Line(in + "note: the VSMSG message is cut to its first 60 characters");
  // A missing or unreadable file has returned false above, so the monitor program is asked for
  // only where settings that were read want it installed.
  return settings.installFlag != 0;
}

void CheckProgramFile(Report& r, const std::string& indent, const std::string& name, bool checkArea) {
  constexpr std::size_t kTrailer = 20;
  std::string trailer;
  std::uint64_t size = 0;
  // Reads just the last 20 bytes, but opens the file in any case, so a program that exists and
  // cannot be read is found without its content being looked at. A file shorter than 20 bytes
  // gives an empty trailer, which the area check then has to judge together with the size.
  int condition = ReadServerBytes(name, kTrailer, true, trailer, size);
  if (condition == kDosFileNotFound) {
    r.Problem(indent, name + " is missing from the server directory");
  } else if (condition != kDosOk) {
    r.Problem(indent, name + " cannot be read (DOS error " + std::to_string(condition) + ")");
  } else if (checkArea && MonitorAreaOffset(trailer, size) < 0) {
    r.Problem(indent, name + " has no valid message area (the last 20 bytes must give the offset of 63 bytes)");
  }
}

void CheckGroup(Report& r, const Server& server, int slot) {
  const GroupRecord& group = server.groups[static_cast<std::size_t>(slot)];
  std::string key = CutAtNul(group.key);
  std::string number = std::to_string(group.number);
  r.Line("");
  r.Line("Group " + std::to_string(slot) + " " + Shown(CutAtNul(group.name)) + " (key " + Shown(key) +
         ", number " + number + ")");
  // The search gives the first group with the key. If slots 3 and 7 share one, slot 7 can never be
  // selected; it is reported and the rest of its check is left out, since no workstation uses its
  // files.
  int first = FindGroup(server.groups, key);
  if (first != slot) {
    r.Problem("  ", "group " + std::to_string(first) + " has the same key: /G=" + Utf8FromCp437(key) +
                        " never selects this group");
    return;
  }
  std::size_t p = 1;
  // The list starts at 1 and ends at the first item that is not positive. For a full list p stops
  // at 101, and the loop below does not run, so items[p] is not read past the end.
  for (; p <= 100 && group.items[p] > 0; ++p) CheckItem(r, server, group.items[p]);
  // Zeros behind the end are unused places. With the items 12, 7, 0, 9 the list ends at position 3
  // and the 9 at position 4 is found; one report covers all that follow.
  for (std::size_t q = p + 1; q <= 100; ++q) {
    if (group.items[q] != 0) {
      r.Problem("  ", "the item list ends at position " + std::to_string(p) + " (" + std::to_string(group.items[p]) +
                          "): the items behind it are not used");
      break;
    }
  }
  if (p == 1) r.Line("  no items");
  bool windows = CheckSchedule(r, number);
  bool monitor = CheckSettings(r, number);
  CheckProgramFile(r, "  ", "PLANRUNR.EXE", false);
  CheckProgramFile(r, "  ", "SCREEN.INI", false);
  // This program and the next are needed only when the schedule or the settings call for them,
  // which is why those two checks run before.
  if (windows) CheckProgramFile(r, "  ", "PLANRUNW.EXE", false);
  if (monitor) CheckProgramFile(r, "  ", "GUARDTSR.EXE", true);
}

// --- The file system under the server directory -----------------------------

// One line of the mount table (proc(5), /proc/self/mountinfo): where a file
// system is mounted, its type, its source and its options.
struct MountEntry {
  std::string point, type, source, options;
};

// The mount table as this process sees it; empty where there is none.
std::string MountTableText() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  // If the file cannot be opened, nothing is copied and the text stays empty. No mount is then
  // found and the file system check stays silent.
  text << in.rdbuf();
  return text.str();
}

// Blanks, tabs, line ends and backslashes stand in the table as \ooo.
std::string MountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // "\040" becomes a blank: three octal digits, value 32. The length test keeps a backslash at
    // the end of the field from reading past it, and such a backslash is copied as it is.
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The mount that holds a host path: the one with the longest mount point
// the path lies under (of stacked mounts the last, the one that is seen).
bool MountHolding(const std::string& table, const std::string& path, MountEntry& found) {
  std::istringstream lines(table);
  std::string line;
  std::size_t best = 0;
  bool any = false;
  while (std::getline(lines, line)) {
    // id parent major:minor root point options [optional fields] - type source super-options
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string word; words >> word;) f.push_back(word);
    // The number of optional fields varies, so type, source and super-options are found by
    // counting from the dash. Counting from the start works for the mount point and options alone.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 3) continue;
    MountEntry e{MountField(f[4]), dash[1], MountField(dash[2]), f[5]};
    // Some options stand in the mount's own list and others in that of the file system. Joined,
    // they can be searched as one.
    if (f.end() - dash > 3) e.options += "," + dash[3];
    // The slash behind the mount point matters: /srv must not be taken to hold /srvdata/x. The
    // root is set apart because adding a slash to it would give "//".
    bool under = e.point == "/" || path == e.point || path.rfind(e.point + "/", 0) == 0;
    // An equal length is let through, so a later mount on the same point replaces the earlier one.
    // With / and /srv in the table, /srv/kovra ends at /srv in either order.
    if (!under || e.point.size() < best) continue;
    best = e.point.size();
    found = e;
    any = true;
  }
  return any;
}

// The commas on both sides make it a match of whole options: "noac" is not found in "noacl", nor
// "vers=2" in "vers=2.1".
bool HasOption(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// The lock files, the appends and the listing cache need the server's
// answer, not a client cache's: names the network file systems that need
// options for it, and says which.
void CheckFileSystem(Report& r, const std::string& hostDirectory) {
  std::error_code ec;
  // The table holds real mount points, so symbolic links have to be resolved first. A linked
  // directory would otherwise be matched to the mount of the link and not to that of its target.
  std::string real = std::filesystem::canonical(hostDirectory, ec).string();
  MountEntry m;
  if (ec || !MountHolding(MountTableText(), real, m)) return;
  const std::string where = " (" + m.source + " mounted at " + m.point + ")";
  // Where the mount table cannot show the needed settings, the result is a warning; where it shows
  // the options, as for NFS and SMB, wrong ones are a problem. A type not named in any branch,
  // such as a local disk's, adds no line.
  if (m.type == "fuse.sshfs") {
    r.Line("  File system: sshfs" + where);
    r.Warning("  ", "an sshfs mount needs -o dir_cache=no: with sshfs's cache of directory entries a lock "
                    "file removed through another workstation's mount stays visible, and agents give up "
                    "their blocks after 10 seconds. The mount table does not show sshfs's own options, so "
                    "this check cannot see whether it is set.");
  } else if (m.type == "fuse.glusterfs") {
    r.Line("  File system: GlusterFS" + where);
    r.Warning("  ", "a GlusterFS mount needs -o entry-timeout=0,attribute-timeout=0,negative-timeout=0, "
                    "and its volume features.cache-invalidation on and performance.cache-invalidation on "
                    "(or performance.md-cache-timeout 0): with the client's caches a lock file removed "
                    "through another mount stays visible for about a second, and in a login storm agents "
                    "give up their blocks. The mount table shows neither the client's timeouts nor the "
                    "volume's settings, so this check cannot see whether they are set.");
  } else if (m.type == "nfs" || m.type == "nfs4") {
    r.Line("  File system: NFS" + where);
    // The mount option actimeo=0 sets the single attribute timeouts, so it is recognised by the
    // two maximum values and not by its own name.
    bool noCache = HasOption(m.options, "noac") ||
                   (HasOption(m.options, "acregmax=0") && HasOption(m.options, "acdirmax=0"));
    if (HasOption(m.options, "vers=2"))
      r.Problem("  ", "NFS version 2 has no exclusive create: the lock files cannot work");
    if (!HasOption(m.options, "lookupcache=none") || !noCache)
      r.Problem("  ", "an NFS mount needs lookupcache=none and noac (or actimeo=0), so that lock files "
                      "and appends of other workstations are seen at once; this one has " + m.options);
  } else if (m.type == "cifs" || m.type == "smb3") {
    r.Line("  File system: SMB" + where);
    if (!HasOption(m.options, "actimeo=0") || !HasOption(m.options, "cache=none"))
      r.Problem("  ", "an SMB mount needs cache=none and actimeo=0, so that lock files and appends of "
                      "other workstations are seen at once; this one has " + m.options);
  } else if (m.type == "fuse.smbnetfs" || m.type == "fuse.rclone") {
    const std::string client = m.type.substr(5);
    r.Line("  File system: SMB through " + client + " (FUSE)" + where);
    r.Problem("  ", "a " + client + " mount cannot hold the shared logs: its exclusive create does not "
                    "exclude across mounts and its appends fail or are replaced by a later upload, so "
                    "workstations' blocks are lost. Mount the share with the kernel's SMB client (cifs, "
                    "cache=none,actimeo=0) instead.");
  } else if (m.type == "fuse" || m.type == "fuseblk" || m.type.rfind("fuse.", 0) == 0) {
    // The types named before would match this branch's "fuse." prefix too, so a new special case
    // has to be placed ahead of it.
    r.Line("  File system: FUSE " + m.type + where);
    r.Warning("  ", "a FUSE file system this check does not know: it cannot hold the shared logs unless it "
                    "passes the exclusive create, the appends and the renames through to the server as "
                    "they are, which FUSE clients of network shares do not in general. check --try makes "
                    "those operations here.");
  }
}

// The operations the agent needs from the directory's file system, made
// for real under names of the check's own (dot names: no DOS program sees
// them) and removed again: what the mount table cannot tell. Each that
// fails is a problem, with the host's error.
void TryOperations(Report& r, const std::string& dir) {
  // The process id keeps two checks running in the same directory on one host out of each other's
  // files.
  const std::string base = dir + "/.kovra-check-" + std::to_string(getpid());
  const std::string a = base + "-a", b = base + "-b";
  auto worked = [&](const std::string& what) { r.Line("    " + what + ": works"); };
  auto failed = [&](const std::string& what, int error) {
    r.Problem("    ", what + " failed: " + std::strerror(error));
  };
  auto content = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // A write of the whole text and the close, 0 or the host's error.
  auto writeAndClose = [](int fd, const std::string& text) {
    ssize_t n = write(fd, text.data(), text.size());
    // The error is saved before close, which may overwrite errno. A short write sets no errno, so
    // EIO stands for it.
    int error = n < 0 ? errno : static_cast<std::size_t>(n) < text.size() ? EIO : 0;
    // A network file system may report a failed write only at close, so its result counts when the
    // write itself seemed to work.
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
  };
  r.Line("  Tried in the directory (" + base.substr(dir.size() + 1) + "-*):");
  // O_EXCL makes the create fail if the name exists, which is what a lock file rests on. If this
  // first step fails, the others have no file to work with and are left out.
  int fd = open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    failed("an exclusive create of a new name", errno);
    return;
  }
  if (int error = writeAndClose(fd, "a")) failed("writing a new file", error);
  else worked("an exclusive create of a new name");

  // The same name a second time: here a failure is the good result, and a success means that two
  // workstations could both hold a lock.
  fd = open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd >= 0) {
    close(fd);
    r.Problem("    ", "an exclusive create of a name that exists succeeded: the lock files cannot work");
  } else if (errno == EEXIST) {
    worked("an exclusive create of a name that exists fails as \"exists\"");
  } else if ((errno == EACCES || errno == EPERM) && lstat(a.c_str(), &st) == 0) {
    // sshfs: SFTP has no status for it; the agent reads it as "exists".
    worked("an exclusive create of a name that exists fails (as \"permission denied\", which the agent reads as "
           "\"exists\")");
  } else {
    failed("an exclusive create of a name that exists did not fail as \"exists\": it", errno);
  }

  // The file holds "a" from the first step, so a true append gives "abb". A write at the start
  // would leave "bb".
  fd = open(a.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    failed("an O_APPEND open", errno);
  } else if (int error = writeAndClose(fd, "bb")) {
    failed("a write and close through an O_APPEND open", error);
  } else if (const std::string now = content(a); now != "abb") {
    r.Problem("    ", "an O_APPEND write did not land at the end: the file holds " + Shown(now) +
                          " where \"abb\" was written");
  } else {
    worked("an O_APPEND open, write and close, the data at the end");
  }

  fd = open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  int error = fd < 0 ? errno : writeAndClose(fd, "new");
  // Renamed only when the new file was written whole, so an error reported here belongs to the
  // step that failed first.
  if (error == 0 && rename(b.c_str(), a.c_str()) != 0) error = errno;
  if (error) failed("a rename over a file", error);
  else if (content(a) != "new") r.Problem("    ", "a rename over a file left the old content");
  else worked("a rename over a file");

  if (unlink(a.c_str()) != 0) failed("an unlink", errno);
  else if (lstat(a.c_str(), &st) == 0) r.Problem("    ", "an unlinked file is still there");
  else worked("an unlink");
  // Clears up whatever an earlier failure left behind. After a good run both names are already
  // gone, so the results are not looked at.
  unlink(a.c_str());
  unlink(b.c_str());
}

// The operations of TryOperations made through the file services, on a
// drive that has no host path (an SFTP drive), as the agent makes them:
// the exclusive create and the append of the lock files and logs, the
// commit of a temporary over a file, a delete. Under a DOS name of the
// check's own (~KC<pid>.CHK), removed again.
void TryOperationsOnDrive(Report& r, const std::string& dosDirectory) {
  // Five digits at most, so the name keeps to the eight characters of a DOS name: process 1234567
  // gives ~KC34567.CHK.
  const std::string name = "~KC" + std::to_string(getpid() % 100000) + ".CHK";
  // A drive's root already ends in a backslash, and a second one would spoil the path.
  const std::string path = dosDirectory + (dosDirectory.back() == '\\' ? "" : "\\") + name;
  auto worked = [&](const std::string& what) { r.Line("    " + what + ": works"); };
  auto failed = [&](const std::string& what, int condition) {
    const std::string problem = SftpDriveProblem(dosDirectory[0]);
    r.Problem("    ", what + " failed: DOS error " + std::to_string(condition) + (problem.empty() ? "" : ", " + problem));
  };
  // One write of the whole text and the close, or the condition.
  auto writeAndClose = [](int handle, const std::string& text) {
    std::size_t written = 0;
    int condition = HostWrite(handle, text.data(), text.size(), written);
    // Fewer bytes written without an error is how DOS reports a full disk, so the short write is
    // turned into that condition.
    if (condition == kDosOk && written < text.size()) condition = kDosDiskFull;
    const int closed = HostClose(handle);
    // The handle is closed in either case, but the write's error comes first, being the cause.
    return condition != kDosOk ? condition : closed;
  };
  r.Line("  Tried in the directory through the SFTP drive (" + name + "):");
  int handle = -1;
  int condition = HostOpen(path, HostOpenMode::CreateExclusive, handle);
  if (condition != kDosOk) {
    failed("an exclusive create of a new name", condition);
    return;
  }
  if (condition = writeAndClose(handle, "a"); condition != kDosOk) failed("writing a new file", condition);
  else worked("an exclusive create of a new name");

  condition = HostOpen(path, HostOpenMode::CreateExclusive, handle);
  if (condition == kDosOk) {
    HostClose(handle);
    r.Problem("    ", "an exclusive create of a name that exists succeeded: the lock files cannot work");
  } else if (condition == kDosFileExists) {
    worked("an exclusive create of a name that exists fails as \"exists\"");
  } else {
    failed("an exclusive create of a name that exists did not fail as \"exists\": it", condition);
  }

  std::string content;
  if (condition = HostAppendToFile(path, "bb"); condition != kDosOk) failed("an append", condition);
  else if (HostReadWholeFile(path, content) != kDosOk || content != "abb")
    r.Problem("    ", "an append did not land at the end: the file holds " + Shown(content) + " where \"abb\" was written");
  else worked("an append, the data at the end");

  condition = HostCreateTemporary(dosDirectory, handle);
  if (condition == kDosOk) {
    std::size_t written = 0;
    condition = HostWrite(handle, "new", 3, written);
    // The commit is made even after a failed write, so the temporary's handle is handed back in
    // both cases. Its own condition counts only when the write worked.
    const int committed = HostCommitTemporary(handle, path);
    if (condition == kDosOk) condition = committed;
  }
  if (condition != kDosOk) failed("a rename over a file", condition);
  else if (HostReadWholeFile(path, content) != kDosOk || content != "new")
    r.Problem("    ", "a rename over a file left the old content");
  else worked("a rename over a file");

  int attributes = 0;
  // Only "file not found" proves that the file is gone; any other answer to the attributes, an
  // error included, is reported.
  if (condition = HostDeleteFile(path); condition != kDosOk) failed("a delete", condition);
  else if (HostGetAttributes(path, attributes) != kDosFileNotFound) r.Problem("    ", "a deleted file is still there");
  else worked("a delete");
  HostDeleteFile(path);
}

// Makes the server directory the current DOS directory, as the agent has
// it: through the mapped drives, or through a drive of its own.
bool EnterServerDirectory(const std::string& hostDirectory, std::string& dosDirectory, std::string& error) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(hostDirectory, ec);
  if (ec || !std::filesystem::is_directory(path, ec)) {
    error = hostDirectory + ": not a directory";
    return false;
  }
  // A path given with a slash at its end still has it after normalising. It is removed for the
  // comparison with the mapped drives, except from "/" itself.
  std::string host = path.lexically_normal().string();
  if (host.size() > 1 && host.back() == '/') host.pop_back();
  // The drives have to be known before the path is turned into its DOS form; otherwise each
  // directory would be given a letter of its own.
  HostLoadDrivesFromEnvironment();
  dosDirectory = HostDosForm(host);
  if (!dosDirectory.empty() && HostChangeDrive(dosDirectory[0]) == kDosOk &&
      HostChangeDirectory(dosDirectory) == kDosOk)
    return true;
  // Taken from Y down to D, so that the letter is far from those a configuration usually starts
  // with. The directory becomes the root of the first free one, for example "Y:\".
  for (char letter = 'Y'; letter >= 'D'; --letter) {
    if (HostDriveMapped(letter)) continue;
    HostSetDrive(letter, host);
    dosDirectory = std::string(1, letter) + ":\\";
    return HostChangeDrive(letter) == kDosOk;
  }
  error = hostDirectory + ": no free drive letter for it";
  return false;
}

}  // namespace

// Returns false only when the directory cannot be entered, with the reason in error; findings is
// then left as it was. Problems found in the files do not make it false, so a caller has to look
// at the counts.
bool CheckServerDirectory(const std::string& directory, bool tryOperations, std::ostream& out,
                          CheckFindings& findings, std::string& error) {
  std::string dosDirectory;
  const bool overSftp = SftpServerDirectory(directory, dosDirectory, error);
  // Else a host directory, named by its host path or by a DOS path.
  std::string host;
  // An error set by the SFTP attempt ends the check here. No error and no SFTP drive means that
  // the name is an ordinary directory, which is looked up and entered in that order.
  if (!overSftp && (!error.empty() || !HostDirectory(directory, host, error) ||
                    !EnterServerDirectory(host, dosDirectory, error)))
    return false;
  Report r{out};
  Server server;
  r.Line("Server directory " + directory + " (" + dosDirectory + ")");
  if (overSftp) {
    // No mount and no client cache between: each request is answered by
    // the server's own file system, as the agent's SFTP drive asks it.
    r.Line("  File system: SFTP (" + HostDriveRoot(dosDirectory[0]) + " as " + dosDirectory.substr(0, 2) + ")");
    r.Line("  note: no mount options apply over SFTP: the requests reach the server's file system without a "
           "client cache");
    if (tryOperations) TryOperationsOnDrive(r, dosDirectory);
  } else {
    CheckFileSystem(r, host);
    if (tryOperations) TryOperations(r, host);
  }

  server.groups.assign(101, GroupRecord{});
  // Put in place before the file is read, so that a missing file leaves one group to check, the
  // default one.
  server.groups[1] = DefaultGroup();
  std::string content;
  std::uint64_t size = 0;
  int condition = ReadServerFile("NETGROUP.CNF", RecordsLimit(kGroupRecordSize, 101), content, size);
  std::size_t groupRecords = 0;
  if (condition == kDosFileNotFound) {
    r.Line("  NETGROUP.CNF: none; every workstation gets the default group DEFAULT (12345)");
  } else if (condition != kDosOk) {
    r.Problem("  ", "NETGROUP.CNF cannot be read (DOS error " + std::to_string(condition) + ")");
  } else {
    // The true size is tested first because the content was cut at 101 records: a file of 25251
    // bytes would reach the parser as 25250 and look whole.
    GroupFileStatus status =
        size % kGroupRecordSize != 0 ? GroupFileStatus::Corrupted : ParseGroupFile(content, server.groups);
    groupRecords = static_cast<std::size_t>(size / kGroupRecordSize);
    if (status == GroupFileStatus::Corrupted) {
      r.Problem("  ", "NETGROUP.CNF is corrupted: " + std::to_string(size) +
                          " bytes are not a whole number of 250-byte records (the agent empties it)");
      // The parser was given the table itself, so it is set up anew and nothing from the bad file
      // is checked. The record count of 0 also keeps the lines about the number of groups out of
      // the report.
      server.groups.assign(101, GroupRecord{});
      server.groups[1] = DefaultGroup();
      groupRecords = 0;
    } else if (status == GroupFileStatus::Incompatible) {
      // The message takes the header text from slot 0, so it has to be written before the table is
      // replaced.
      r.Problem("  ", "NETGROUP.CNF has an incompatible header " + Shown(TrimBlanks(server.groups[0].name)) +
                          " (only the default group can be selected)");
      server.groups.assign(101, GroupRecord{});
      server.groups[1] = DefaultGroup();
      groupRecords = 0;
    }
  }

  int slots = 0;
  while (slots < 100 && !CutAtNul(server.groups[static_cast<std::size_t>(slots + 1)].name).empty()) ++slots;
  if (groupRecords > 0) {
    r.Line("  NETGROUP.CNF: " + std::to_string(slots) + " groups");
    // The header is one of the records. With 6 records and no name in record 3, slots is 2 and 6 -
    // 2 - 2 = 2 groups, the records 4 and 5, lie behind the gap.
    if (static_cast<std::size_t>(slots) + 1 < groupRecords && slots < 100)
      r.Problem("  ", "NETGROUP.CNF record " + std::to_string(slots + 1) + " has no name: the " +
                          std::to_string(groupRecords - static_cast<std::size_t>(slots) - 2) +
                          " groups behind it cannot be selected");
  }

  server.programs.assign(101, ProgramRecord{});
  condition = ReadServerFile("PROTITLE.CNF", RecordsLimit(kProgramRecordSize, 101), content, size);
  if (condition == kDosFileNotFound) {
    // Unlike the group file this one has no default to fall back on. The table stays blank, and
    // each item checked later is reported as having no program record.
    r.Problem("  ", "PROTITLE.CNF is missing: no software item can be found");
  } else if (condition != kDosOk) {
    r.Problem("  ", "PROTITLE.CNF cannot be read (DOS error " + std::to_string(condition) + ")");
  } else {
    ProgramFileStatus status = size % kProgramRecordSize != 0 ? ProgramFileStatus::Corrupted
                                                                : ParseProgramTitles(content, server.programs);
    if (status == ProgramFileStatus::Corrupted) {
      r.Problem("  ", "PROTITLE.CNF is corrupted: " + std::to_string(size) +
                          " bytes are not a whole number of 536-byte records");
      // As with the groups, the blank table replaces whatever was parsed, and the check goes on:
      // schedules and settings do not depend on the programs.
      server.programs.assign(101, ProgramRecord{});
    } else if (status == ProgramFileStatus::Incompatible) {
      r.Problem("  ", "PROTITLE.CNF has an incompatible header " + Shown(TrimBlanks(server.programs[0].title)));
      server.programs.assign(101, ProgramRecord{});
    } else {
      std::size_t records = static_cast<std::size_t>(size / kProgramRecordSize);
      std::size_t k = 1;
      while (k < records && k <= 100 && !CutAtNul(server.programs[k].title).empty()) ++k;
      r.Line("  PROTITLE.CNF: " + std::to_string(k - 1) + " program records");
      // With 10 records and no title in record 4 the loop stops at 4, so 3 programs are counted
      // and 10 - 4 - 1 = 5 records are reported as out of reach.
      if (k < records && k <= 100)
        r.Problem("  ", "PROTITLE.CNF record " + std::to_string(k) + " has no title: the " +
                            std::to_string(records - k - 1) + " records behind it are never found");
    }
  }

  for (int slot = 1; slot <= slots; ++slot) CheckGroup(r, server, slot);

  r.Line("");
  std::string last = r.problems == 0 ? std::string("No problems found")
                                     : std::to_string(r.problems) + (r.problems == 1 ? " problem" : " problems") +
                                           " found";
  // Warnings are added to the line only when there are some, for example "No problems found, 1
  // warning." They do not count as problems, as the check could not see whether the setting is
  // wrong.
  if (r.warnings > 0) last += ", " + std::to_string(r.warnings) + (r.warnings == 1 ? " warning" : " warnings");
  r.Line(last + ".");
  findings = {r.problems, r.warnings};
  return true;
}

}  // namespace kovra::config
