// kovra-config through its binary: round trips of every record kind, refused
// inputs, the server check, and the demo's server directory run by the agent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dates.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "e2e/harness.h"
#include "e2e/network_fs.h"
#include "scheduling/schedule_file.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using e2e::ReadHostFile;
using e2e::ToolResult;
using e2e::WriteHostFile;

// A fresh folder that is removed again at the end of the test.
struct TempDir {
  fs::path path;
  // The random number in the name keeps tests that run at the same time out of each other's
  // folders. The object owns its folder, so helpers take it by const reference: a copy would
  // remove the folder as soon as it went out of scope.
  TempDir() {
    std::random_device random;
    path = fs::temp_directory_path() / ("kovra-config-" + std::to_string(random()));
    fs::create_directories(path);
  }
  // The error_code overload reports a failed removal through its argument and not by an exception,
  // which would end the program if it left a destructor.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Gives a std::string so that a path can go straight into an argument list or be joined to an
  // expected message. The division binds tighter than the plus sign, so dir / "A" + ": text" is
  // the whole path followed by the text.
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

ToolResult RunTool(const TempDir& dir, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
  return e2e::RunKovraConfig(dir.path.string(), args, env);
}

// --- Record files made through the codecs, with every unused byte set ------

std::string RandomRecords(std::size_t size, int count, unsigned seed) {
  // The standard fixes the numbers mt19937 gives for a seed, so a record that fails to build back
  // fails again on the next run. The callers use seeds 1 to 4 to give each kind its own bytes.
  std::mt19937 random(seed);
  std::string bytes;
  for (int i = 0; i < count * static_cast<int>(size); ++i) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

// Six records: a header, three groups made through the codec and two of random bytes. Each of the
// first four holds something a dump could lose: bytes in the header's key, number and items, a
// value in slot 0, a name with a leading blank, a key in small letters.
std::string GroupFile() {
  GroupRecord header;
  header.name = PadField("Velmorand LAN Manager 1.0", 30);
  // Fills all 16 bytes of the key field. In a header they have no decoded meaning, so the dump
  // gives them in hex: KEYBYTES and two of the 01 bytes are the 4b455942595445530101 that
  // KindCases looks for.
  header.key = "KEYBYTES" + std::string(8, '\x01');
  header.number = 99;
  header.items[50] = -7;
  GroupRecord sales = e2e::MakeGroup("Sales", "SALES", 7, {1, 2, 3});
  sales.items[0] = 12;  // the unused slot 0
  GroupRecord full = e2e::MakeGroup(" Lead blank", "FULL", -3);
  // Fills slots 1 to 100 with values that all differ, so a shifted or swapped item shows. The
  // largest is 100 * 300 = 30000, which still fits in 16 signed bits.
  for (int p = 1; p <= 100; ++p) full.items[static_cast<std::size_t>(p)] = static_cast<std::int16_t>(p * 300);
  std::string bytes = EncodeGroupRecord(header, true) + EncodeGroupRecord(sales, false) +
                      EncodeGroupRecord(full, false);
  // A key stored in small letters: the decoder reads it in capitals.
  std::string lower = EncodeGroupRecord(e2e::MakeGroup("Low", "low", 1), false);
  return bytes + lower + RandomRecords(kGroupRecordSize, 2, 1);
}

std::string ProgramFile() {
  ProgramRecord header;
  header.title = PadField("Velmorand LAN Manager 1.0", 60);
  header.number = 5;
  // The last byte of the record: the fields before the area take 60 + 2 + 128 + 128 + 2 + 2 = 322
  // bytes, and 322 + 213 = 535 in a record of 536. A dump that cut the area short would lose it.
  header.unused[213] = 0x55;
  // Bytes 82 and B0 are é and ░ in code page 437. The dump has to show them as UTF-8, and build
  // has to turn them back into the same single bytes.
  ProgramRecord tools = e2e::MakeProgram(1, "Tools \x82\xB0", "F:\\SOFT\\TOOLS", "C:\\TOOLS", -1, 0);
  tools.unused[0] = 1;
  tools.unused[100] = 0xFF;
  ProgramRecord off = e2e::MakeProgram(2, "Off", "F:\\OFF", "C:\\OFF", 0, -1);
  return EncodeProgramRecord(header, true) + EncodeProgramRecord(tools, false) + EncodeProgramRecord(off, false) +
         RandomRecords(kProgramRecordSize, 2, 2);
}

std::string FileListFile() {
  FileListEntry header;
  header.name = PadField("Tools \x82\xB0", 13);
  // In a header these two numbers are not decoded but dumped as four raw bytes, low byte first:
  // 0x1234 gives 34 12 and -1 gives ff ff, together the "3412ffff" that KindCases expects.
  header.action = 0x1234;
  header.attribute = -1;
  std::string bytes = EncodeFileListEntry(header, true);
  // Action 9 has no name, so its dump goes from "action" straight to "attribute" without an
  // "actionName". KindCases checks exactly that text for FILE9.TXT.
  for (int action : {1, 2, 3, 9})
    bytes += EncodeFileListEntry(e2e::MakeListEntry("FILE" + std::to_string(action) + ".TXT", action, 33), false);
  return bytes + RandomRecords(kFileListEntrySize, 3, 3);
}

std::string ScheduleFile() {
  ScheduleHeader header;
  header.fileType = PadField("Velmorand Scheduler v1.0", 30);
  header.windowsSchedulerFlag = -1;
  header.unused32 = {1, 2};
  header.runLogFlag = 1;
  header.dosSchedulerFlag = -1;
  header.unused38[0] = 9;
  // The last byte of this area: 38 + 165 = 203, and the header note starts at 204. With index 0
  // set as well, both ends of the area are covered; unused332 below gets its last byte, 332 + 303
  // = 635 of 636.
  header.unused38[165] = 8;
  header.headerNote = PadField("note \x01 with a control byte", 128);
  header.unused332[303] = 0xEE;
  ScheduleRecord e;
  e.title = PadField("Backup", 30);
  e.eventKind = 1;
  e.timeMode = 1;
  e.dayParameter = 6;
  e.unused36 = -5;
  e.recurrence = 4;
  e.eventText = PadField("C:\\BACKUP\\RUN.BAT /F", 128);
  e.nextRun = SerialFromLocal({2024, 3, 15, 9, 30, 0});
  // JSON has no way to write a number that is not a number. The dump gives the eight bytes as hex
  // under "bits", which for a quiet NaN begins with 7ff8.
  e.lastRun = std::numeric_limits<double>::quiet_NaN();
  e.runIfMissed = -1;
  e.deployed = -1;
  e.eventFlags = 4 | 0x100;
  e.deploymentId = 45366.123456789;
  e.errorLevels[0] = {-1, 3, 0, PadField("C:\\BACKUP\\FAILED.BAT", 128)};
  // Entry 1 is left at its defaults between two filled ones, so a dump that mixed up the order of
  // the entries would not build back to the same bytes.
  e.errorLevels[2] = {0, -1, -1, std::string(128, '\0')};
  e.unused600[0] = 1;
  e.unused600[35] = 2;
  // Starts as a copy, so the unused areas, flags and ErrorLevel entries stay set in the second
  // record too. Only the fields below differ, and the two dates become values that no local text
  // can express.
  ScheduleRecord m = e;
  m.title = PadField("Note", 30);
  m.eventKind = 7;
  m.recurrence = 9;  // no name
  m.nextRun = -1e300;
  m.lastRun = std::numeric_limits<double>::infinity();
  return EncodeScheduleHeader(header) + EncodeScheduleRecord(e) + EncodeScheduleRecord(m) +
         RandomRecords(kScheduleRecordSize, 2, 4);
}

struct KindCase {
  // The round trip gives no --kind, so this name alone tells dump the kind. Two of the names are
  // in small letters, which shows that the case of the letters does not matter.
  const char* fileName;
  std::function<std::string()> make;
  // A round trip could also pass if the dump held nothing but raw bytes. These texts make sure
  // that the fields are really decoded.
  std::vector<std::string> dumpShows;  // texts the dump must hold
};

const std::vector<KindCase>& KindCases() {
  // A static inside the function is built at the first call and kept, so the reference that is
  // returned stays valid for the rest of the run.
  static const std::vector<KindCase> cases = {
      {"NETGROUP.CNF", GroupFile, {"\"kind\": \"group\"", "\"key\": \"SALES\"", "\"unusedItem0\": 12",
                                   "\"storedBytes\"", "\"unused\": \"4b455942595445530101"}},
      {"protitle.cnf", ProgramFile, {"\"kind\": \"programs\"", "\"sourceDir\": \"F:\\\\SOFT\\\\TOOLS\"",
                                     "\"title\": \"Tools é░\"", "\"logActivity\": 0"}},
      {"12.ACF", FileListFile, {"\"kind\": \"filelist\"", "\"actionName\": \"RemoveFile\"",
                                "\"name\": \"FILE9.TXT\", \"action\": 9, \"attribute\": 33", "\"unused\": \"3412ffff\""}},
      {"7.sch", ScheduleFile, {"\"kind\": \"schedule\"", "\"recurrenceName\": \"Daily\"",
                               "\"local\": \"2024-03-15 09:30:00\"", "\"unused600\": \"01", "\"unused36\": -5",
                               "\"bits\": \"7ff8", "\"headerNote\": \"note \\u0001 with", "\"unused32\": \"0102\"",
                               "\"eventKindName\": \"message\""}},
  };
  return cases;
}

TEST(KovraConfigRoundTrip, EveryKindBuildsBackByteForByte) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.fileName);
    TempDir dir;
    std::string original = c.make();
    // A length that is not a whole number of records keeps its tail too.
    for (const std::string& bytes : {original, original + std::string("\0\x01\0", 3)}) {
      // The second pass adds 00 01 00, given with its length because a plain literal would end at
      // the first zero byte. Three bytes are fewer than the smallest record, 17 bytes of a file
      // list, so they make an incomplete record for each kind.
      WriteHostFile(dir / c.fileName, bytes);
      ToolResult dump = RunTool(dir, {"dump", dir / c.fileName});
      ASSERT_EQ(dump.status, 0) << dump.err;
      for (const std::string& text : c.dumpShows) EXPECT_NE(dump.out.find(text), std::string::npos) << text;
      WriteHostFile(dir / "dump.json", dump.out);
      std::string rebuilt = dir / ("re-" + std::string(c.fileName));
      // No --kind here either: build has the "kind" entry of the JSON to go by, since the name of
      // the rebuilt file begins with "re-" and is not one of the known names.
      ToolResult build = RunTool(dir, {"build", dir / "dump.json", rebuilt});
      ASSERT_EQ(build.status, 0) << build.err;
      // Compares inside EXPECT_TRUE, not with EXPECT_EQ, so that a failure prints the readable
      // dump and not two long strings of binary data.
      EXPECT_TRUE(ReadHostFile(rebuilt) == bytes) << "dump:\n" << dump.out;
    }
  }
}

// --- Random records: every dump builds back -------------------------------

// Values a record may hold that the decoded form has trouble with: texts
// with byte 255, zero bytes, byte 2 and blanks at any place, dates outside
// the years a local text is taken for, on their edges, and not numbers.
struct RecordMaker {
  // The only state of the maker. Each value comes from this one sequence, so a draw that is added,
  // removed or moved changes all the records made after it.
  std::mt19937 random;

  // A number from 0 to n - 1. n must be greater than 0, as the remainder of a division by zero is
  // undefined.
  int Below(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  // One value in three comes from the list of edges: the ends of the range, the flag values 0 and
  // -1, and small numbers. Over all 65536 values, plain random numbers would hardly hit them.
  std::int16_t Int16() {
    const std::int16_t edges[] = {0, -1, 1, 32767, -32768, 2, 4, 7};
    return Below(3) == 0 ? edges[Below(8)] : static_cast<std::int16_t>(random() & 0xFFFF);
  }
  std::string Text(std::size_t width) {
    // The blank stands here twice, as ' ' and as '\x20', so it comes up twice as often as the
    // others. The 8 passed to Below must stay the length of this list.
    const char awkward[] = {'\xFF', '\0', '\x02', ' ', 'A', '\x20', '\xFE', '\x01'};
    std::string text;
    // The 1 added to the width makes both ends possible: for a field of 13 the length is 0 to 13,
    // so empty texts and texts that fill the whole field occur.
    std::size_t length = static_cast<std::size_t>(Below(static_cast<int>(width) + 1));
    for (std::size_t i = 0; i < length; ++i)
      text += Below(2) == 0 ? awkward[Below(8)] : static_cast<char>(random() & 0xFF);
    return PadField(text, width);
  }
  double Bits() {
    // Joins two 32-bit draws into 64 bits, so that each bit pattern of a double can occur, NaNs
    // with odd payloads among them. The memcpy below takes the pattern over unchanged, where a
    // conversion would make a number of it.
    std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) | random();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  double Date() {
    const double first = SerialFromLocal({1753, 1, 1, 0, 0, 0});
    const double last = SerialFromLocal({2078, 12, 31, 23, 59, 59});
    // Besides the two ends of the range there are values 0.6 of a second beyond them. Rounded to
    // the nearest second these fall one second outside, so a range test made before the rounding
    // and one made after it give different answers. -0.0 equals 0 as a number but has other bytes,
    // which a comparison of values would miss.
    const double edges[] = {0, -0.0, 1000000, first, last, last + 0.6 / 86400, first - 0.6 / 86400,
                            2958465.99999, -693594, 5e-324, -1e300,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    switch (Below(4)) {
      case 0: return edges[Below(static_cast<int>(std::size(edges)))];
      case 1: return Bits();
      // Serials with a fraction that is rarely a whole second, inside and far outside the years of
      // a local text. Standard libraries are free in how they compute this distribution, so the
      // values can differ between platforms even with the same seed.
      case 2: return std::uniform_real_distribution<double>(-800000, 3000000)(random);
      // A whole day plus a whole second, the kind of value a local text can stand for: a draw of
      // 43200 gives 43200 / 86400 = 0.5, noon. The largest draw is 86399, or 23:59:59, so the
      // result stays within the last day.
      default: return std::floor(std::uniform_real_distribution<double>(first, last)(random)) +
                      Below(86400) / 86400.0;
    }
  }
  template <std::size_t N>
  void Fill(std::array<std::uint8_t, N>& bytes) {
    // Half of the areas stay as they are. In the others about one byte in four is random and the
    // rest are zero, so the dump meets untouched areas as well as a few set bytes among zeros.
    if (Below(2) == 0) return;
    for (std::uint8_t& b : bytes) b = Below(4) == 0 ? static_cast<std::uint8_t>(random()) : 0;
  }
  std::string Raw(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(random() & 0xFF);
    return bytes;
  }

  // Record k of a file of the kind: raw bytes or fields through the codec.
  std::string Record(const std::string& kind, bool header) {
    // One record in four, headers included, is plain noise. It reaches states that the encoders
    // might never write, while the other records reach field values that noise would seldom give.
    if (Below(4) == 0) {
      std::size_t size = kind == "group" ? kGroupRecordSize : kind == "programs" ? kProgramRecordSize
                       : kind == "filelist" ? kFileListEntrySize : kScheduleRecordSize;
      return Raw(size);
    }
    if (kind == "group") {
      GroupRecord r;
      r.name = Text(30);
      r.key = Text(16);
      r.number = Int16();
      // Two items in three are zero, as in a group that uses only part of its slots, so set items
      // are found with gaps of different lengths between them.
      for (std::int16_t& item : r.items) item = Below(3) == 0 ? Int16() : 0;
      return EncodeGroupRecord(r, header);
    }
    if (kind == "programs") {
      ProgramRecord r;
      r.title = Text(60);
      r.number = Int16();
      r.sourceDir = Text(128);
      r.destDir = Text(128);
      r.enabled = Int16();
      r.logActivity = Int16();
      Fill(r.unused);
      return EncodeProgramRecord(r, header);
    }
    if (kind == "filelist") {
      FileListEntry e;
      e.name = Text(13);
      e.action = Int16();
      e.attribute = Int16();
      return EncodeFileListEntry(e, header);
    }
    // The schedule is the one kind whose header has a type of its own. It has the size of a
    // record, which is why the raw branch above needs no separate size for it.
    if (header) {
      ScheduleHeader h;
      h.fileType = Text(30);
      h.windowsSchedulerFlag = Int16();
      h.runLogFlag = Int16();
      h.dosSchedulerFlag = Int16();
      h.headerNote = Text(128);
      Fill(h.unused32);
      Fill(h.unused38);
      Fill(h.unused332);
      return EncodeScheduleHeader(h);
    }
    ScheduleRecord e;
    e.title = Text(30);
    e.eventKind = Int16();
    e.timeMode = Int16();
    e.dayParameter = Int16();
    e.unused36 = Below(2) == 0 ? 0 : Int16();
    // Half of the values are 1 to 7, in the low range where 4 is "Daily", and the rest are
    // arbitrary, so both named and unnamed recurrences are dumped.
    e.recurrence = Below(2) == 0 ? static_cast<std::int16_t>(1 + Below(7)) : Int16();
    e.eventText = Text(128);
    e.nextRun = Date();
    e.lastRun = Date();
    e.runIfMissed = Int16();
    e.deployed = Int16();
    e.eventFlags = Int16();
    // This field is a double without being a date, so it gets date-like values and arbitrary bit
    // patterns in equal shares.
    e.deploymentId = Below(2) == 0 ? Date() : Bits();
    for (ErrorLevelEntry& level : e.errorLevels) {
      level.active = Int16();
      level.exitCode = Int16();
      level.continueFlag = Int16();
      level.command = Text(128);
    }
    Fill(e.unused600);
    return EncodeScheduleRecord(e);
  }
};

TEST(KovraConfigRoundTrip, RandomRecordsOfEveryKindBuildBackByteForByte) {
  constexpr int kRecords = 250;
  for (const char* kind : {"group", "programs", "filelist", "schedule"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    // A fixed seed for each kind: the same records are made in every run, and a failure can be
    // repeated.
    RecordMaker maker{std::mt19937(20261224u + static_cast<unsigned>(std::string(kind).size()))};
    std::vector<std::string> records;
    std::string bytes;
    // Record 0 is the header and 250 others follow, 251 in all. The records are kept one by one as
    // well as joined, so that a difference can be traced to its record.
    for (int k = 0; k <= kRecords; ++k) {
      records.push_back(maker.Record(kind, k == 0));
      bytes += records.back();
    }
    WriteHostFile(dir / "in.bin", bytes);
    // The name in.bin says nothing about the kind, so --kind is needed here, unlike in the test
    // above.
    ToolResult dump = RunTool(dir, {"--kind", kind, "dump", dir / "in.bin"});
    ASSERT_EQ(dump.status, 0) << dump.err;
    WriteHostFile(dir / "dump.json", dump.out);
    ToolResult build = RunTool(dir, {"--kind", kind, "build", dir / "dump.json", dir / "out.bin"});
    ASSERT_EQ(build.status, 0) << build.err;
    std::string rebuilt = ReadHostFile(dir / "out.bin");
    // Must hold before the loop below: compare throws when its start lies behind the end of the
    // string, and with a shifted length each later record would seem wrong.
    ASSERT_EQ(rebuilt.size(), bytes.size());
    const std::size_t size = records[0].size();
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (rebuilt.compare(k * size, size, records[k]) == 0) continue;
      // The dump is parsed only once a difference is found. The header has its own entry in the
      // JSON, so record k of the file is records[k - 1]. The loop stops at the first difference to
      // keep the output short.
      nlohmann::json j = nlohmann::json::parse(dump.out);
      ADD_FAILURE() << "record " << k << " does not build back; its dump:\n"
                    << (k == 0 ? j["header"] : j["records"][k - 1]).dump(1);
      break;
    }
  }
}

TEST(KovraConfigRoundTrip, EmptyFileAndUnusedBytesOnlyWhenNotZero) {
  TempDir dir;
  // A file of no bytes has not even a header. The dump must say so in a way that lets build write
  // an empty file again, and not one with a blank header.
  WriteHostFile(dir / "SCHED.CNF", "");
  ToolResult dump = RunTool(dir, {"dump", dir / "SCHED.CNF"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  WriteHostFile(dir / "empty.json", dump.out);
  ASSERT_EQ(RunTool(dir, {"build", dir / "empty.json", dir / "OUT.SCH"}).status, 0);
  EXPECT_TRUE(fs::exists(dir / "OUT.SCH"));
  EXPECT_EQ(fs::file_size(dir / "OUT.SCH"), 0u);

  ScheduleHeader header;
  header.fileType = PadField("Velmorand Scheduler v1.0", 30);
  ScheduleRecord e;
  e.title = PadField("Plain", 30);
  WriteHostFile(dir / "SCHED.CNF", EncodeScheduleHeader(header) + EncodeScheduleRecord(e));
  dump = RunTool(dir, {"dump", dir / "SCHED.CNF"});
  ASSERT_EQ(dump.status, 0);
  // This text is part of names such as "unused32" and "unused600", so one search covers all of
  // these areas. The records above set only texts and leave the rest at the defaults.
  EXPECT_EQ(dump.out.find("unused"), std::string::npos) << dump.out;
  EXPECT_EQ(dump.out.find("storedBytes"), std::string::npos) << dump.out;
}

// --- build ------------------------------------------------------------------

const char* kEvent = R"({"title": "Backup", "eventKind": "command", "timeMode": 1, "dayParameter": 0,
  "recurrence": "Daily", "eventText": "C:\\RUN.BAT", "nextRun": "2024-03-15 09:30:00", "lastRun": 0,
  "runIfMissed": 0, "deployed": true, "eventFlags": 4, "deploymentId": 17,
  "errorLevels": [{"active": -1, "exitCode": 2, "continueFlag": 0, "command": "C:\\FAIL.BAT"},
                  {"active": 0, "exitCode": 0, "continueFlag": 0, "command": ""},
                  {"active": 0, "exitCode": 0, "continueFlag": 0, "command": ""}]})";

// The event is pasted in as it stands, without a parse, so a test can pass one with missing or
// wrong fields. Tests that alter kEvent search it for exact text: if its wording changes, find
// gives npos and replace throws. The case with two ErrorLevel entries also depends on its line
// break and indentation.
std::string ScheduleJson(const std::string& event) {
  return R"({"kind": "schedule", "header": {"fileType": "Velmorand Scheduler v1.0", "windowsSchedulerFlag": 0,
    "runLogFlag": -1, "dosSchedulerFlag": 0, "headerNote": ""}, "records": [)" + event + "]}";
}

TEST(KovraConfigBuild, DatesAsLocalTextAndNamesAsNumbers) {
  TempDir dir;
  WriteHostFile(dir / "in.json", ScheduleJson(kEvent));
  ToolResult build = RunTool(dir, {"build", dir / "in.json", dir / "7.SCH"});
  ASSERT_EQ(build.status, 0) << build.err;
  std::string bytes = ReadHostFile(dir / "7.SCH");
  // Checked with ASSERT because the substr calls below need both records to be there: a start
  // behind the end of the string would throw.
  ASSERT_EQ(bytes.size(), 2 * kScheduleRecordSize);
  ScheduleHeader header = DecodeScheduleHeader(std::string_view(bytes).substr(0, kScheduleRecordSize));
  EXPECT_EQ(header.runLogFlag, -1);
  ScheduleRecord e = DecodeScheduleRecord(std::string_view(bytes).substr(kScheduleRecordSize));
  EXPECT_EQ(CutAtNul(e.title), "Backup");
  // The names and the boolean arrive as the numbers of the file format: "command" as 1, "Daily" as
  // 4 and true as -1.
  EXPECT_EQ(e.eventKind, 1);
  EXPECT_EQ(e.recurrence, 4);
  EXPECT_EQ(e.deployed, -1);
  EXPECT_EQ(e.nextRun, SerialFromLocal({2024, 3, 15, 9, 30, 0}));
  EXPECT_EQ(e.deploymentId, 17.0);
  EXPECT_EQ(CutAtNul(e.errorLevels[0].command), "C:\\FAIL.BAT");
  EXPECT_EQ(e.errorLevels[0].exitCode, 2);
}

struct RefusedCase {
  const char* what;
  std::string json;
  // The name the output gets. The test puts a file there first, so a refused build has something
  // it could damage.
  const char* target;
  std::string message;  // the part of the stderr line after the JSON's path
};

// The group goes in unparsed, as in ScheduleJson. The header gives only its name, so a header's
// other fields may be left out, while a field missing from a record is refused.
std::string GroupJson(const std::string& group) {
  return R"({"kind": "group", "header": {"name": "Velmorand LAN Manager 1.0"}, "records": [)" + group + "]}";
}

TEST(KovraConfigBuild, RefusedInputsNameTheRecordAndFieldAndWriteNothing) {
  // Has no braces of its own, so that a case can add one more field before it closes the object.
  const std::string sales = R"("name": "Sales", "key": "SALES", "number": 7, "items": [1])";
  // Messages count records from 1 but list items from 0: "group 1" is records[0], and items[1] is
  // the second item. The numbers follow from the input: SEVENTEEN-LETTERS has 17 bytes for a field
  // of 16, serial 45366.5 is noon and not 13:00, and the unused part of a file list header is two
  // 16-bit numbers, 4 bytes. U+00A0 is byte 255 in code page 437.
  const std::vector<RefusedCase> cases = {
      {"text too long", GroupJson(R"({"name": "Sales", "key": "SEVENTEEN-LETTERS", "number": 7, "items": []})"),
       "NETGROUP.CNF", "group 1 \"Sales\": key: text of 17 bytes is longer than its field of 16"},
      {"number out of range", GroupJson(R"({"name": "Sales", "key": "S", "number": 40000, "items": []})"),
       "NETGROUP.CNF", "group 1 \"Sales\": number: 40000 is out of the range -32768 to 32767"},
      {"item out of range", GroupJson(R"({"name": "Sales", "key": "S", "number": 1, "items": [1, -40000]})"),
       "NETGROUP.CNF", "group 1 \"Sales\": items[1]: -40000 is out of the range -32768 to 32767"},
      {"not a whole number", GroupJson(R"({"name": "Sales", "key": "S", "number": 1.5, "items": []})"),
       "NETGROUP.CNF", "group 1 \"Sales\": number: 1.5 is not a whole number"},
      {"unknown field", GroupJson("{" + sales + R"(, "colour": "red"})"), "NETGROUP.CNF",
       "group 1 \"Sales\": colour: unknown field"},
      {"missing field", R"({"kind": "programs", "header": {"title": "Velmorand LAN Manager 1.0"}, "records": [
         {"title": "Tools", "number": 1, "sourceDir": "F:\\T", "enabled": -1, "logActivity": 0}]})",
       "PROTITLE.CNF", "program 1 \"Tools\": destDir: missing"},
      {"unknown action name", R"({"kind": "filelist", "header": {"name": "Tools"}, "records": [
         {"name": "A.TXT", "action": "UpdateByDate", "attribute": 0},
         {"name": "B.TXT", "action": "Copy", "attribute": 0}]})",
       "1.ACF", "entry 2 \"B.TXT\": action: unknown name \"Copy\""},
      {"name and number disagree", R"({"kind": "filelist", "header": {"name": "Tools"}, "records": [
         {"name": "A.TXT", "action": 1, "actionName": "RemoveFile", "attribute": 0}]})",
       "1.ACF", "entry 1 \"A.TXT\": actionName: \"RemoveFile\" does not match action 1"},
      {"unknown recurrence", ScheduleJson(std::string(kEvent).replace(std::string(kEvent).find("Daily"), 5, "Yearly")),
       "7.SCH", "event 1 \"Backup\": recurrence: unknown name \"Yearly\""},
      {"missing event field", ScheduleJson(R"({"title": "X", "recurrence": "Daily"})"), "7.SCH",
       "event 1 \"X\": eventKind: missing"},
      {"bad date", ScheduleJson(std::string(kEvent).replace(std::string(kEvent).find("2024-03-15"), 10, "2024-13-01")),
       "7.SCH", "event 1 \"Backup\": nextRun: \"2024-13-01 09:30:00\" is not a date \"YYYY-MM-DD hh:mm:ss\" in the years 1753 to 2078"},
      {"serial and local disagree",
       ScheduleJson(std::string(kEvent).replace(std::string(kEvent).find("\"lastRun\": 0"), 12,
                                                R"("lastRun": {"serial": 45366.5, "local": "2024-03-15 13:00:00"})")),
       "7.SCH", "event 1 \"Backup\": lastRun: serial 45366.5 is 2024-03-15 12:00:00, not \"2024-03-15 13:00:00\""},
      {"two ErrorLevel entries",
       ScheduleJson(std::string(kEvent).substr(0, std::string(kEvent).find(",\n                  {\"active\": 0")) +
                    "]}"),
       "7.SCH", "event 1 \"Backup\": errorLevels: not a list of 3 entries"},
      {"field inside an ErrorLevel entry",
       ScheduleJson(std::string(kEvent).replace(std::string(kEvent).find("\"exitCode\": 2"), 13, "\"exitCode\": \"2\"")),
       "7.SCH", "event 1 \"Backup\": errorLevels[0]: exitCode: not a number"},
      {"character outside code page 437", GroupJson(R"({"name": "Sales €", "key": "S", "number": 1, "items": []})"),
       "NETGROUP.CNF", "group 1 \"Sales €\": name: \"€\" is not a code page 437 character"},
      {"byte 255 in a scrambled field", GroupJson("{\"name\": \"A\u00a0B\", \"key\": \"S\", \"number\": 1, \"items\": []}"),
       "NETGROUP.CNF", "group 1 \"A\u00a0B\": name: byte 255 cannot be stored in this field"},
      {"header text too long", R"({"kind": "filelist", "header": {"name": "Fourteen chars"}, "records": []})",
       "1.ACF", "header: name: text of 14 bytes is longer than its field of 13"},
      {"unused area too long", R"({"kind": "filelist", "header": {"name": "T", "unused": "0102030405"}, "records": []})",
       "1.ACF", "header: unused: 5 bytes, more than the 4 of the area"},
      {"not JSON", "{\"kind\": ", "NETGROUP.CNF", "not valid JSON"},
      {"unknown kind", R"({"kind": "people", "header": null, "records": []})", "OUT.BIN", "kind: unknown name \"people\""},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string old = "old content";
    WriteHostFile(dir / c.target, old);
    WriteHostFile(dir / "in.json", c.json);
    ToolResult build = RunTool(dir, {"build", dir / "in.json", dir / c.target});
    EXPECT_NE(build.status, 0);
    // The whole of stderr is compared, so a second message or a missing line end fails as well.
    EXPECT_EQ(build.err, "kovra-config: " + (dir / "in.json") + ": " + c.message + "\n");
    // The old content shows that the target was not opened for writing before the input was
    // accepted. A build that truncated it first would leave an empty file here.
    EXPECT_EQ(ReadHostFile(dir / c.target), old);
    // Two files belong in the folder, the target and in.json. Names that begin with "tool-" are
    // left out of the count, and anything beyond the two is a leftover of the build.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path))
      if (entry.path().filename().string().rfind("tool-", 0) != 0) ++entries;
    EXPECT_EQ(entries, 2u) << "a temporary was left behind";
  }
}

TEST(KovraConfigBuild, EditedFieldsWinOverStoredBytes) {
  TempDir dir;
  WriteHostFile(dir / "NETGROUP.CNF", EncodeGroupRecord(GroupRecord{}, true) +
                                          EncodeGroupRecord(e2e::MakeGroup("Low", "low", 1), false));
  ToolResult dump = RunTool(dir, {"dump", dir / "NETGROUP.CNF"});
  // The test rests on this: the key in small letters is what makes the dump carry stored bytes.
  // Without them there would be nothing for the edited field to win over.
  ASSERT_NE(dump.out.find("storedBytes"), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(dump.out);
  // The stored bytes stay in the JSON beside the changed number, so build now has two accounts of
  // the record that disagree. The 9 found in the output shows that it took the fields.
  j["records"][0]["number"] = 9;
  WriteHostFile(dir / "edited.json", j.dump());
  ASSERT_EQ(RunTool(dir, {"build", dir / "edited.json", dir / "OUT.CNF", "--kind", "group"}).status, 0);
  std::string bytes = ReadHostFile(dir / "OUT.CNF");
  ASSERT_EQ(bytes.size(), 2 * kGroupRecordSize);
  GroupRecord g = DecodeGroupRecord(std::string_view(bytes).substr(kGroupRecordSize), false);
  EXPECT_EQ(g.number, 9);
  EXPECT_EQ(CutAtNul(g.key), "LOW");
}

TEST(KovraConfigCommandLine, HelpKindsAndFailures) {
  TempDir dir;
  ToolResult help = RunTool(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: kovra-config [OPTIONS] [SUBCOMMAND]"), std::string::npos);
  for (const char* verb : {"dump", "build", "check", "report", "flush"}) {
    // The line break, two blanks and the blank after the verb match an entry in the list of
    // commands, not the same word somewhere in a sentence.
    EXPECT_NE(help.out.find(std::string("\n  ") + verb + " "), std::string::npos) << verb << " not listed";
    ToolResult own = RunTool(dir, {verb, "--help"});
    EXPECT_EQ(own.status, 0) << verb;
    EXPECT_NE(own.out.find(std::string("Usage: kovra-config ") + verb + " [OPTIONS]"), std::string::npos) << own.out;
  }

  // A valid file list header under a name that gives no kind. The first dump must be refused for
  // the name alone, and the same file must be read once --kind is given.
  WriteHostFile(dir / "list.bin", EncodeFileListEntry(e2e::MakeListEntry("T", 0), true));
  ToolResult unknown = RunTool(dir, {"dump", dir / "list.bin"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_EQ(unknown.err, "kovra-config: " + (dir / "list.bin") + ": kind not known from the file name; give --kind\n");
  ToolResult kind = RunTool(dir, {"--kind", "filelist", "dump", dir / "list.bin"});
  EXPECT_EQ(kind.status, 0) << kind.err;
  EXPECT_NE(kind.out.find("\"kind\": \"filelist\""), std::string::npos);

  // What dump must not wait on or read without end: a FIFO without a
  // writer, a device, a file far longer than any record file.
  ASSERT_EQ(mkfifo((dir / "FIFO.CNF").c_str(), 0600), 0);
  WriteHostFile(dir / "NETGROUP.CNF", "");
  // Raises the length to 1 GiB without writing any data, which costs next to no disk space where
  // the file system supports sparse files.
  fs::resize_file(dir / "NETGROUP.CNF", std::uintmax_t{1} << 30);

  struct Refused {
    std::vector<std::string> args;
    // An empty message means that only the form is checked: exit status 2 and one line with the
    // program's name in front.
    std::string message;  // after "kovra-config: "
  };
  for (const Refused& c : std::vector<Refused>{
           {{"--kind", "group", "dump", dir / "FIFO.CNF"}, dir / "FIFO.CNF" + ": not a regular file"},
           {{"--kind", "schedule", "dump", "/dev/zero"}, "/dev/zero: not a regular file"},
           {{"dump", dir / "NETGROUP.CNF"},
            dir / "NETGROUP.CNF" + ": more than 404000 bytes, far more than a record file of its kind holds"},
           {{}, "no command given (see --help)"},
           {{"frobnicate"}, "unknown command \"frobnicate\" (see --help)"},
           {{"dump"}, "wrong number of arguments for dump (see --help)"},
           {{"dump", "a", "b"}, "wrong number of arguments for dump (see --help)"},
           {{"build", "a"}, "wrong number of arguments for build (see --help)"},
           {{"--kind", "people", "dump", "x"}, "--kind: unknown kind \"people\" (group, programs, filelist, schedule)"},
           {{"dump", "x", "--kind", "people"}, "--kind: unknown kind \"people\" (group, programs, filelist, schedule)"},
           {{"dump", dir / "MISSING.ACF"}, dir / "MISSING.ACF" + ": cannot be read"},
           {{"check", dir / "missing-dir"}, dir / "missing-dir" + ": not a directory"},
           {{"--verbose"}, "unknown option --verbose (see --help)"},
           {{"check", "--verbose", "x"}, "unknown option --verbose (see --help)"},
           {{"dump", "x", "--kind"}, ""},
           {{"check", "--kind", "group", "x"}, ""}}) {
    ToolResult r = RunTool(dir, c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("kovra-config: ", 0), 0u) << r.err;
    // The first line break must also be the last character, so the message is exactly one line.
    // For an empty text both sides would be npos, so it is the prefix check above that catches
    // silence.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(r.err, "kovra-config: " + c.message + "\n");
    }
  }
}

// --- The demo's server directory -----------------------------------------------

const std::string kDemoNow = "2024-03-15 09:59:00";

// A void function, as ASSERT_EQ needs one. The helper gives the error as text and an empty text
// for success. A failure here returns only from this function: the calling test goes on and has to
// be read together with this first message.
void LayOutDemoServer(const TempDir& dir, const std::string& serverRoot) {
  ASSERT_EQ(e2e::LayOutDemoServer(dir.path.string(), serverRoot, kDemoNow), "");
}

// Overwrites bytes in place. The file keeps its length as long as the bytes end within it, so the
// check meets wrong content and not a wrong size. An offset behind the end throws.
void Mutate(const std::string& path, std::size_t offset, const std::string& bytes) {
  std::string content = ReadHostFile(path);
  content.replace(offset, bytes.size(), bytes);
  WriteHostFile(path, content);
}

TEST(KovraConfigCheck, DemoServerHasNoProblems) {
  TempDir dir;
  const std::string server = dir / "server";
  LayOutDemoServer(dir, server);
  // The lists and program records name their sources on drive F:, and the variable says which host
  // directory that drive is. check itself gets the KOVRA directory below it.
  ToolResult check = RunTool(dir, {"check", server + "/KOVRA"}, {{"KOVRA_DRIVE_F", server}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("Group 1 \"Sales department\" (key \"SALES\", number 7)"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("schedule 7.SCH: 2 events"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("\nNo problems found.\n"), std::string::npos) << check.out;
}

// What check --try prints for each operation that works.
const char* const kTriedAndWorked[] = {
    "    an exclusive create of a new name: works\n",
    "    an exclusive create of a name that exists fails as \"exists\": works\n",
    "    an O_APPEND open, write and close, the data at the end: works\n",
    "    a rename over a file: works\n",
    "    an unlink: works\n",
};

// Looks for names with the prefix of the check's trial files, directly in the directory and not in
// those below it.
bool LeftCheckFiles(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(".kovra-check-", 0) == 0) return true;
  return false;
}

TEST(KovraConfigCheck, TryMakesTheOperationsTheAgentNeedsAndLeavesNothing) {
  TempDir dir;
  const std::string server = dir / "server";
  LayOutDemoServer(dir, server);
  ToolResult check = RunTool(dir, {"check", "--try", server + "/KOVRA"}, {{"KOVRA_DRIVE_F", server}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  for (const char* line : kTriedAndWorked) EXPECT_NE(check.out.find(line), std::string::npos) << line << check.out;
  EXPECT_NE(check.out.find("\nNo problems found.\n"), std::string::npos) << check.out;
  // The trial files are made in the server directory itself, the place the agent would use, so
  // they have to be gone again afterwards.
  EXPECT_FALSE(LeftCheckFiles(server + "/KOVRA"));
}

// The server directory on a FUSE file system the check does not know: a
// warning, so exit status 3; with --try, what fails there is a problem
// with the host's error, so exit status 1.
TEST(KovraConfigCheck, OnAnUnknownFuseFileSystemItWarnsAndTriesWhatItCannotSee) {
  // The status and the texts are those expected with --try. Without it both cases give status 3
  // and one warning, since the check then has no way to notice the fault.
  const struct {
    std::vector<std::string> faults;
    int status;
    std::vector<std::string> expected;
  } kCases[] = {
      {{}, 3, {kTriedAndWorked[0], kTriedAndWorked[2], kTriedAndWorked[4], "\nNo problems found, 1 warning.\n"}},
      {{"--no-extend-reopened"},
       1,
       {kTriedAndWorked[0], kTriedAndWorked[3],
        "    PROBLEM: a write and close through an O_APPEND open failed: Operation not permitted\n",
        "\n1 problem found, 1 warning.\n"}},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string server = dir / "server";
    // Must come before the demo is laid out, so that the demo's files go onto the mounted file
    // system. It is declared after dir and is therefore destroyed before dir removes the folder.
    e2e::FaultFs mount(dir / "disk", server, c.faults);
    // Ends the whole test as skipped, with the reason, where the mount cannot be made. The
    // remaining cases are not tried.
    if (!mount.ok) GTEST_SKIP() << mount.why;
    LayOutDemoServer(dir, server);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", server + "/KOVRA"}, {"check", "--try", server + "/KOVRA"}}) {
      ToolResult check = RunTool(dir, args, {{"KOVRA_DRIVE_F", server}});
      // The run with --try has three arguments and the plain one two. Both use the same mount, the
      // plain one first.
      const bool tried = args.size() == 3;
      EXPECT_NE(check.out.find("  File system: FUSE fuse.faultfs (kovra-faultfs mounted at " + server + ")\n"),
                std::string::npos)
          << check.out;
      EXPECT_NE(check.out.find("WARNING: a FUSE file system this check does not know: it cannot hold the shared "
                               "logs unless"),
                std::string::npos)
          << check.out;
      if (!tried) {
        EXPECT_EQ(check.status, 3) << check.out << check.err;
        EXPECT_NE(check.out.find("\nNo problems found, 1 warning.\n"), std::string::npos) << check.out;
        continue;
      }
      EXPECT_EQ(check.status, c.status) << check.out << check.err;
      for (const std::string& text : c.expected) EXPECT_NE(check.out.find(text), std::string::npos) << text << check.out;
      EXPECT_FALSE(LeftCheckFiles(server + "/KOVRA"));
    }
  }
}

// FUSE clients of SMB shares lose blocks of the shared logs: named as a
// problem. The mounts here are FAT images through fusefat under the mount
// types those clients give.
TEST(KovraConfigCheck, FuseClientsOfSmbSharesCannotHoldTheSharedLogs) {
  const struct {
    const char* subtype;
    std::string expected;
  } kCases[] = {
      {"smbnetfs", "  File system: SMB through smbnetfs (FUSE)"},
      {"rclone", "  File system: SMB through rclone (FUSE)"},
  };
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string server = dir / "server";
    fs::create_directories(server);
    e2e::FatImage image(dir / "image", server, e2e::FatImage::Driver::FuseFat, c.subtype);
    if (!image.ok) GTEST_SKIP() << image.why;
    // The demo is not laid out here, so the check may well report other problems too. The test
    // therefore looks for the lines about the file system and not for a count of problems.
    ToolResult check = RunTool(dir, {"check", server});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find(c.expected), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(std::string("PROBLEM: a ") + c.subtype + " mount cannot hold the shared logs"),
              std::string::npos)
        << check.out;
    // For a known file system the verdict is a problem, so the warning for unknown FUSE systems
    // must not appear beside it.
    EXPECT_EQ(check.out.find("WARNING:"), std::string::npos) << check.out;
  }
}

TEST(KovraConfigCheck, FindsEachProblemAWorkstationWouldMeet) {
  TempDir dir;
  // The demo is laid out once, and each case damages a fresh copy of it.
  const std::string pristine = dir / "pristine";
  LayOutDemoServer(dir, pristine);
  struct Case {
    const char* what;
    // Gets the KOVRA directory of the copy. The software directories lie beside it, hence the
    // "/../SOFTWARE" in some of the cases.
    std::function<void(const std::string& kovra)> breakIt;
    std::string expected;
  };
  // The offsets and sizes follow from the record layouts. A group record has 250 bytes, so 750 + 1
  // is corrupt, and offset 250 is the name of record 1. A program record has 536 bytes with
  // "enabled" at 60 + 2 + 128 + 128 = 318, so 2 * 536 + 318 switches off record 2. A file list
  // entry has 17 bytes, so 2.ACF with its 4 records and one extra byte has 69.
  const std::vector<Case> cases = {
      {"corrupted group file", [](const std::string& k) { WriteHostFile(k + "/NETGROUP.CNF", ReadHostFile(k + "/NETGROUP.CNF") + "x"); },
       "PROBLEM: NETGROUP.CNF is corrupted: 751 bytes"},
      {"incompatible group file", [](const std::string& k) { Mutate(k + "/NETGROUP.CNF", 0, "Other tool 2.0"); },
       "PROBLEM: NETGROUP.CNF has an incompatible header"},
      {"group hidden behind an empty one", [](const std::string& k) { Mutate(k + "/NETGROUP.CNF", 250, std::string(30, ' ')); },
       "PROBLEM: NETGROUP.CNF record 1 has no name: the 1 groups behind it cannot be selected"},
      {"corrupted program file", [](const std::string& k) { WriteHostFile(k + "/PROTITLE.CNF", ReadHostFile(k + "/PROTITLE.CNF") + "x"); },
       "PROBLEM: PROTITLE.CNF is corrupted"},
      {"disabled program record", [](const std::string& k) { Mutate(k + "/PROTITLE.CNF", 2 * 536 + 318, std::string(2, '\0')); },
       "PROBLEM: no enabled program record numbered 2 (the item is skipped)"},
      {"missing list", [](const std::string& k) { fs::remove(k + "/2.ACF"); }, "PROBLEM: list 2.ACF is missing"},
      {"corrupted list", [](const std::string& k) { WriteHostFile(k + "/2.ACF", ReadHostFile(k + "/2.ACF") + "x"); },
       "PROBLEM: list 2.ACF is corrupted: 69 bytes"},
      {"mismatching list", [](const std::string& k) { Mutate(k + "/1.ACF", 0, "Offize"); },
       "PROBLEM: list 1.ACF does not match the item: its header reads \"Offize Tools \", the title begins \"Office Tools \""},
      {"missing source directory", [](const std::string& k) { fs::remove_all(k + "/../SOFTWARE/HANDBOOK"); },
       "PROBLEM: source directory \"F:\\SOFTWARE\\HANDBOOK\" does not exist"},
      {"missing source file", [](const std::string& k) { fs::remove(k + "/../SOFTWARE/TOOLS/CALC.BAT"); },
       "PROBLEM: source file \"F:\\SOFTWARE\\TOOLS\\CALC.BAT\" is missing (entry 2 of 1.ACF)"},
      {"missing DOS scheduler", [](const std::string& k) { fs::remove(k + "/PLANRUNR.EXE"); },
       "PROBLEM: PLANRUNR.EXE is missing from the server directory"},
      {"missing scheduler settings", [](const std::string& k) { fs::remove(k + "/SCREEN.INI"); },
       "PROBLEM: SCREEN.INI is missing from the server directory"},
      {"missing Windows scheduler", [](const std::string& k) { fs::remove(k + "/PLANRUNW.EXE"); },
       "PROBLEM: PLANRUNW.EXE is missing from the server directory"},
      {"missing monitor", [](const std::string& k) { fs::remove(k + "/GUARDTSR.EXE"); },
       "PROBLEM: GUARDTSR.EXE is missing from the server directory"},
      {"monitor without message area", [](const std::string& k) {
         // The place is counted from the end of the program, so its length is needed first. Two
         // bytes are replaced and the length stays the same.
         std::string exe = ReadHostFile(k + "/GUARDTSR.EXE");
         Mutate(k + "/GUARDTSR.EXE", exe.size() - 20, std::string("\xF0\x00", 2)); },
       "PROBLEM: GUARDTSR.EXE has no valid message area"},
      {"settings line matching no setting", [](const std::string& k) {
         WriteHostFile(k + "/7.GRD", ReadHostFile(k + "/7.GRD") + "VSINSTALL: 1\r\n"); },
       "PROBLEM: 7.GRD line 6 \"VSINSTALL: 1\" matches no setting"},
      {"corrupted schedule", [](const std::string& k) { WriteHostFile(k + "/7.SCH", ReadHostFile(k + "/7.SCH") + "x"); },
       "PROBLEM: 7.SCH is corrupted"},
      {"incompatible schedule", [](const std::string& k) { Mutate(k + "/7.SCH", 0, "Other scheduler"); },
       "PROBLEM: 7.SCH has an incompatible header \"Other scheduler"},
      {"schedule date that is not a number", [](const std::string& k) {
         // nextRun of event 1: the header takes one record, and in the event the fields up to the
         // end of eventText take 40 + 128 = 168 bytes. The eight bytes, low byte first, are
         // 7FF8000000000000, a quiet NaN.
         Mutate(k + "/7.SCH", kScheduleRecordSize + 168, std::string("\0\0\0\0\0\0\xF8\x7F", 8)); },
       "PROBLEM: event 1 \"Nightly backup\": nextRun is not a number: the agent never runs the event"},
      {"schedule date out of range", [](const std::string& k) {
         // lastRun of event 2, behind the header and event 1, and 8 bytes after nextRun at 168.
         // Low byte first the bytes are 412E848000000000, the double 1000000.
         Mutate(k + "/7.SCH", 2 * kScheduleRecordSize + 176, std::string("\0\0\0\0\x80\x84\x2E\x41", 8)); },
       "PROBLEM: event 2 \"Server maintenance\": lastRun (serial 1000000) lies outside the years 1753 to 2078"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string server = dir / "server";
    // Without this the damage of the case before would remain, and its problem could hide that the
    // present one is not found.
    fs::remove_all(server);
    fs::copy(pristine, server, fs::copy_options::recursive);
    c.breakIt(server + "/KOVRA");
    ToolResult check = RunTool(dir, {"check", server + "/KOVRA"}, {{"KOVRA_DRIVE_F", server}});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_NE(check.out.find(c.expected), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("No problems found."), std::string::npos);
  }
}

// The settings file is read line by line with a cap on a line, as the
// agent reads it: a line of 2 MB is shown by its first bytes, the lines are
// still counted, and no record file is read past the records used.
TEST(KovraConfigCheck, LargeFilesAreReadNoFurtherThanTheAgentReads) {
  TempDir dir;
  const std::string server = dir / "server";
  LayOutDemoServer(dir, server);
  const std::string kovra = server + "/KOVRA";
  const std::string settings = ReadHostFile(kovra + "/7.GRD");  // 5 lines
  std::string more = "VSINSTALL:" + std::string(2 << 20, 'x') + "\r\n";
  for (int i = 0; i < 60; ++i) more += "\r\n";
  WriteHostFile(kovra + "/7.GRD", settings + more);
  ToolResult check = RunTool(dir, {"check", kovra}, {{"KOVRA_DRIVE_F", server}});
  EXPECT_EQ(check.status, 1) << check.err;
  // The limit is 65536 bytes for the whole output, far below the length of the one line, so the
  // line cannot have been printed in full.
  EXPECT_LT(check.out.size(), 64u << 10) << "a long line was shown whole";
  EXPECT_NE(check.out.find("PROBLEM: 7.GRD line 6 \"VSINSTALL:xxxxxxxx"), std::string::npos) << check.out.substr(0, 4000);
  EXPECT_NE(check.out.find("PROBLEM: 7.GRD has 66 lines; only the first 50 are read"), std::string::npos)
      << check.out.substr(0, 4000);
  EXPECT_NE(check.out.find("schedule 7.SCH: 2 events"), std::string::npos);
}

// The demo's server directory, built with kovra-config, run by the agent.
TEST(KovraConfigDemo, AgentRunsOnTheBuiltDemoServer) {
  e2e::Sandbox box;
  TempDir dir;
  LayOutDemoServer(dir, box.server);
  // The sandbox may already have files on drive C; overwrite_existing lets the demo's versions
  // replace them, where the copy would otherwise stop with an error.
  fs::copy(fs::path(KOVRA_SOURCE_DIR) / "demo" / "workstation", box.driveC,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  e2e::RunOptions options;
  options.args = {"/S=PC01", "/G=SALES"};
  options.comspec = e2e::kShell;
  options.workingDir = "C:\\";
  options.env["PATH"] = "/usr/bin:/bin:" + box.driveC + "/WINDOWS";
  // One minute after kDemoNow, the time the demo was laid out for. The dates in the schedule are
  // tied to that time, so the two have to be changed together.
  options.fakeTime = "2024-03-15 10:00:00";
  e2e::RunResult run = box.Run(options);
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  EXPECT_TRUE(box.Exists("C:\\TOOLS\\README.TXT"));
  // DOS attribute bits: 0x21 is read-only (0x01) with archive (0x20), and 0x22 two lines below is
  // hidden (0x02) with archive.
  EXPECT_EQ(e2e::HostDosAttributes(box.HostPath("C:\\TOOLS\\CALC.BAT")), 0x21);
  EXPECT_EQ(e2e::HostDosAttributes(box.HostPath("C:\\DOCS\\SALES\\CONTACTS.TXT")), 0x22);
  EXPECT_FALSE(box.Exists("C:\\OLDORDER\\ORDERS.EXE"));
  EXPECT_TRUE(box.Exists("C:\\KOVRA\\GUARDTSR.EXE"));
  std::string autoexec = box.ReadFile("C:\\AUTOEXEC.BAT");
  // Searched as one text with the line breaks, so the scheduler must stand directly after the
  // mouse driver and not just somewhere in the file.
  EXPECT_NE(autoexec.find("C:\\MOUSE\\MOUSE.COM\r\nC:\\KOVRA\\PLANRUNR.EXE /RUN\r\n"), std::string::npos) << autoexec;
  EXPECT_NE(autoexec.find("LH C:\\KOVRA\\GUARDTSR.EXE /COPY /BOOT"), std::string::npos) << autoexec;
  EXPECT_NE(box.ReadFile("C:\\WINDOWS\\WIN.INI").find("load=C:\\WINDOWS\\CLOCK.EXE F:\\KOVRA\\PLANRUNW.EXE"),
            std::string::npos);
  EXPECT_TRUE(box.Exists("C:\\BACKUP\\LASTRUN.TXT")) << run.output;  // the scheduled command ran
  std::string runLog = box.ReadFile("C:\\SCHED.LOG");
  EXPECT_NE(runLog.find("Run: Nightly backup"), std::string::npos) << runLog;
  EXPECT_NE(runLog.find("Msg: Server maintenance"), std::string::npos) << runLog;

  ToolResult dump = RunTool(dir, {"dump", box.HostPath("C:\\SCHED.CNF")});
  ASSERT_EQ(dump.status, 0) << dump.err;
  nlohmann::json schedule = nlohmann::json::parse(dump.out);
  // Needs ASSERT: operator[] on a JSON array that is not const adds null entries for a missing
  // index, and the checks below would then fail with a misleading message.
  ASSERT_EQ(schedule["records"].size(), 2u);
  EXPECT_EQ(schedule["records"][0]["title"], "Nightly backup");
  // The event has moved on by one day. lastRun holds the midnight the event was due, 2024-03-15
  // 00:00:00, and not 10:00, when the agent ran it.
  EXPECT_EQ(schedule["records"][0]["nextRun"]["local"], "2024-03-16 00:00:00");
  EXPECT_EQ(schedule["records"][0]["lastRun"]["local"], "2024-03-15 00:00:00");

  // The second run finds everything in place: it only checks.
  std::string agentLog = box.ReadFile("AGENT.LOG");
  // Five minutes later and well before the next due time at midnight, so neither event may run
  // again. The unchanged SCHED.LOG at the end proves it.
  options.fakeTime = "2024-03-15 10:05:00";
  run = box.Run(options);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("Checking: Office Tools"), std::string::npos) << run.output;
  std::string added = box.ReadFile("AGENT.LOG").substr(agentLog.size());
  EXPECT_EQ(added.find("Adding File"), std::string::npos) << added;
  EXPECT_EQ(box.ReadFile("C:\\SCHED.LOG"), runLog);
}

}  // namespace
}  // namespace kovra
