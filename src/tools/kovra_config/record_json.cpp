#include "tools/kovra_config/record_json.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/dates.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "scheduling/schedule_file.h"
#include "tools/kovra_config/cp437_text.h"

namespace kovra::config {

namespace {

// One row of a table that pairs a stored number with the name shown beside it; NameOf searches by
// number and Fields::Named by name, so both columns must be free of duplicates.
struct NamedValue {
  std::int16_t value;
  const char* name;
};

constexpr NamedValue kActions[] = {
    {UpdateByDate, "UpdateByDate"}, {UpdateByContent, "UpdateByContent"}, {RemoveFile, "RemoveFile"}};
// A number outside 1 to 7 is still dumped and built; it just has no recurrenceName.
constexpr NamedValue kRecurrences[] = {
    {1, "Once"}, {2, "EveryRun"}, {3, "Hourly"}, {4, "Daily"},
    {5, "Weekdays"}, {6, "Weekly"}, {7, "Monthly"}};

// Gives nullptr for a number that is not in the table. PutNamed then leaves the name out, and
// Fields::Named refuses a name given beside such a number.
template <std::size_t N>
const char* NameOf(const NamedValue (&table)[N], std::int16_t value) {
  for (const NamedValue& entry : table)
    if (entry.value == value) return entry.name;
  return nullptr;
}

// Any value but 1 shows the event text as a message.
const char* EventKindName(std::int16_t kind) { return kind == 1 ? "command" : "message"; }

// --- Dumping ----------------------------------------------------------------

// Trailing zero bytes are left out where the area's size is fixed.
std::string Hex(std::string_view bytes, bool trimZeros = true) {
  static const char* digits = "0123456789abcdef";
  std::size_t end = bytes.size();
  while (trimZeros && end > 0 && bytes[end - 1] == '\0') --end;
  std::string out;
  for (std::size_t i = 0; i < end; ++i) {
    // Without the cast a byte from 128 up could be negative where char is signed, and the shift
    // would give an index outside digits.
    auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// True for an empty view as well.
bool AllZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// Returns a copy, not a view: the string_view that PutUnused takes from it is good only until the
// end of that call's statement.
template <std::size_t N>
std::string View(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Leaves the field out when the area is all zero. Fields::Bytes reads a missing field as zeros, so
// nothing is lost, and what does appear in a dump is worth noticing.
void PutUnused(Json& object, const char* name, std::string_view bytes) {
  if (!AllZero(bytes)) object[name] = Hex(bytes);
}

// The text of a field without the blanks that pad it.
Json TextJson(const std::string& field) {
  // Only blanks at the end are cut; Fields::Text pads them back to the field's width. A field of
  // nothing but blanks gives npos and becomes the empty text.
  std::size_t end = field.find_last_not_of(' ');
  return Utf8FromCp437(end == std::string::npos ? std::string() : field.substr(0, end + 1));
}

// Sixteen digits with the highest byte first, whatever the machine's byte order; 17 chars leave
// room for the closing zero. Positive infinity gives "7ff0000000000000".
std::string BitsHex(double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// A real that JSON cannot hold as a number (not finite) is kept as its bits.
Json RealJson(double value) {
  if (std::isfinite(value)) return value;
  return Json{{"bits", BitsHex(value)}};
}

// The local text only where a build takes it back (the years 1753 to 2078,
// read to the nearest second): elsewhere the serial stands alone, so that
// every dump builds.
Json DateJson(double value) {
  if (!std::isfinite(value)) return RealJson(value);
  Json date;
  date["serial"] = value;
  // parsed is thrown away: the call only tests whether a build would accept the text.
  double parsed = 0;
  std::string local = LocalText(value);
  if (SerialFromText(local, parsed)) date["local"] = local;
  return date;
}

// A coded number and, when it has one, its name beside it.
void PutNamed(Json& object, const char* field, const char* nameField, const char* name, std::int16_t value) {
  object[field] = value;
  if (name != nullptr) object[nameField] = name;
}

// bytes must be one whole record, since substr throws when the record is shorter than its name
// field. The same holds for the other header branches that use substr.
Json GroupJson(std::string_view bytes, bool header) {
  Json j;
  GroupRecord r = DecodeGroupRecord(bytes, header);
  if (header) {
    j["name"] = TextJson(r.name);
    PutUnused(j, "unused", bytes.substr(30));
    return j;
  }
  j["name"] = TextJson(r.name);
  j["key"] = TextJson(r.key);
  j["number"] = r.number;
  // The list ends at the last item that is not zero, but zeros before it stay, because an item's
  // place counts: slots 1 to 5 holding 5, 0, 7, 0, 0 give [5, 0, 7].
  std::size_t last = 0;
  for (std::size_t p = 1; p < r.items.size(); ++p)
    if (r.items[p] != 0) last = p;
  j["items"] = Json::array();
  for (std::size_t p = 1; p <= last; ++p) j["items"].push_back(r.items[p]);
  // Slot 0 lies outside the list, so a value in it gets a field of its own and is not lost in the
  // round trip.
  if (r.items[0] != 0) j["unusedItem0"] = r.items[0];
  return j;
}

Json ProgramJson(std::string_view bytes, bool header) {
  Json j;
  ProgramRecord r = DecodeProgramRecord(bytes, header);
  j["title"] = TextJson(r.title);
  if (header) {
    // The header's title takes the first 60 bytes; everything after it is kept as hex when it is
    // not zero.
    PutUnused(j, "unused", bytes.substr(60));
    return j;
  }
  j["number"] = r.number;
  j["sourceDir"] = TextJson(r.sourceDir);
  j["destDir"] = TextJson(r.destDir);
  j["enabled"] = r.enabled;
  j["logActivity"] = r.logActivity;
  PutUnused(j, "unused", View(r.unused));
  return j;
}

Json FileListJson(std::string_view bytes, bool header) {
  Json j;
  FileListEntry e = DecodeFileListEntry(bytes, header);
  j["name"] = TextJson(e.name);
  if (header) {
    PutUnused(j, "unused", bytes.substr(13));
    return j;
  }
  // The number is the value that counts. The name only helps the reader, and a build checks it
  // against the number.
  PutNamed(j, "action", "actionName", NameOf(kActions, e.action), e.action);
  j["attribute"] = e.attribute;
  return j;
}

// The header has its own struct here, where the other kinds decode header and record into one type
// with a flag.
Json ScheduleJson(std::string_view bytes, bool header) {
  Json j;
  if (header) {
    ScheduleHeader h = DecodeScheduleHeader(bytes);
    j["fileType"] = TextJson(h.fileType);
    j["windowsSchedulerFlag"] = h.windowsSchedulerFlag;
    j["runLogFlag"] = h.runLogFlag;
    j["dosSchedulerFlag"] = h.dosSchedulerFlag;
    j["headerNote"] = TextJson(h.headerNote);
    PutUnused(j, "unused32", View(h.unused32));
    PutUnused(j, "unused38", View(h.unused38));
    PutUnused(j, "unused332", View(h.unused332));
    return j;
  }
  ScheduleRecord e = DecodeScheduleRecord(bytes);
  j["title"] = TextJson(e.title);
  j["eventKind"] = e.eventKind;
  // Written for every number, unlike the recurrence name, as EventKindName has an answer for each:
  // kind 7 reads "message" and still keeps its 7.
  j["eventKindName"] = EventKindName(e.eventKind);
  j["timeMode"] = e.timeMode;
  j["dayParameter"] = e.dayParameter;
  PutNamed(j, "recurrence", "recurrenceName", NameOf(kRecurrences, e.recurrence), e.recurrence);
  j["eventText"] = TextJson(e.eventText);
  j["nextRun"] = DateJson(e.nextRun);
  j["lastRun"] = DateJson(e.lastRun);
  j["runIfMissed"] = e.runIfMissed;
  j["deployed"] = e.deployed;
  j["eventFlags"] = e.eventFlags;
  j["deploymentId"] = RealJson(e.deploymentId);
  // All entries are listed, the inactive ones too, because ScheduleBytes insists on a list of
  // exactly 3.
  j["errorLevels"] = Json::array();
  for (const ErrorLevelEntry& level : e.errorLevels) {
    Json l;
    l["active"] = level.active;
    l["exitCode"] = level.exitCode;
    l["continueFlag"] = level.continueFlag;
    l["command"] = TextJson(level.command);
    j["errorLevels"].push_back(l);
  }
  if (e.unused36 != 0) j["unused36"] = e.unused36;
  PutUnused(j, "unused600", View(e.unused600));
  return j;
}

Json RecordJson(Kind kind, std::string_view bytes, bool header) {
  switch (kind) {
    case Kind::Group: return GroupJson(bytes, header);
    case Kind::Programs: return ProgramJson(bytes, header);
    case Kind::FileList: return FileListJson(bytes, header);
    case Kind::Schedule: return ScheduleJson(bytes, header);
  }
  // Reached only by a value that is none of the four kinds.
  return Json();
}

// --- Building ---------------------------------------------------------------

bool ParseHex(const std::string& text, std::size_t size, std::string& bytes, std::string& problem) {
  if (text.size() % 2 != 0) {
    problem = "hex text of odd length";
    return false;
  }
  if (text.size() / 2 > size) {
    problem = std::to_string(text.size() / 2) + " bytes, more than the " + std::to_string(size) + " of the area";
    return false;
  }
  bytes.assign(size, '\0');
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      char c = text[i + k];
      int digit = c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) {
        problem = "not a hex text";
        return false;
      }
      // The first digit is the high half: "a0" goes 0, 10, then 10 * 16 + 0 = 160.
      value = value * 16 + digit;
    }
    bytes[i / 2] = static_cast<char>(value);
  }
  return true;
}

// The fields of one JSON record object. The first problem found is kept in
// error, naming the record and the field; every later call then fails too.
struct Fields {
  // Held by reference, as error is: the JSON and the error text must outlive the reader.
  const Json& object;
  std::string where;
  std::string& error;
  bool lenient;  // scrambled texts may hold bytes that read back cut
  // Every name asked for through Get, found or not; Finish takes any member that is not in here
  // for unknown.
  std::vector<std::string> seen;

  // Returns false in every case, so that a reader can report and leave in one statement. A later
  // problem does not replace the first.
  bool Fail(const std::string& field, const std::string& problem) {
    if (error.empty()) error = where + ": " + field + ": " + problem;
    return false;
  }

  // Points into the record's JSON, or is nullptr when the member is absent, which is an error only
  // if required. A member that is present but null counts as found and is then refused by the
  // reader for its type.
  const Json* Get(const std::string& name, bool required) {
    seen.push_back(name);
    auto it = object.find(name);
    if (it == object.end()) {
      if (required) Fail(name, "missing");
      return nullptr;
    }
    return &*it;
  }

  // Stores a JSON value as a 16-bit number and leaves out alone on failure. It does not go through
  // Get, so it also serves list elements, where name is only the label for the message.
  bool Int16(const std::string& name, const Json& value, std::int16_t& out) {
    long long number = 0;
    if (value.is_boolean()) {
      number = value.get<bool>() ? -1 : 0;  // truth values are -1 and 0
    } else if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > 32767) return Fail(name, std::to_string(u) + " is out of the range -32768 to 32767");
      number = static_cast<long long>(u);
    } else if (value.is_number_integer()) {
      number = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
      double d = value.get<double>();
      // 5.0 is taken as 5 and 5.5 is refused. The range check has to come before the conversion,
      // as converting a double that long long cannot hold is undefined.
      if (d != std::floor(d)) return Fail(name, value.dump() + " is not a whole number");
      if (d < -32768 || d > 32767) return Fail(name, value.dump() + " is out of the range -32768 to 32767");
      number = static_cast<long long>(d);
    } else {
      return Fail(name, "not a number");
    }
    // Here for the signed integers, which arrive unchecked: -40000 is caught at this point.
    if (number < -32768 || number > 32767)
      return Fail(name, std::to_string(number) + " is out of the range -32768 to 32767");
    out = static_cast<std::int16_t>(number);
    return true;
  }

  bool Int16(const std::string& name, std::int16_t& out) {
    const Json* value = Get(name, true);
    return value != nullptr && Int16(name, *value, out);
  }

  // Absent means 0, the counterpart of a dump that leaves these fields out when they are 0.
  bool OptionalInt16(const std::string& name, std::int16_t& out) {
    const Json* value = Get(name, false);
    out = 0;
    return value == nullptr || Int16(name, *value, out);
  }

  // A number given as a number or by its name; nameField, when present,
  // must agree with it.
  template <std::size_t N>
  bool Named(const std::string& name, const std::string& nameField, const NamedValue (&table)[N],
             std::int16_t& out) {
    const Json* value = Get(name, true);
    if (value == nullptr) return false;
    // A name must match exactly, small and capital letters included.
    if (value->is_string()) {
      bool found = false;
      for (const NamedValue& entry : table) {
        if (value->get<std::string>() == entry.name) {
          out = entry.value;
          found = true;
        }
      }
      if (!found) return Fail(name, "unknown name " + value->dump());
    } else if (!Int16(name, *value, out)) {
      return false;
    }
    // The companion name is optional, so an edit may drop it and change the number alone.
    const Json* named = Get(nameField, false);
    if (named == nullptr) return true;
    if (!named->is_string()) return Fail(nameField, "not a text");
    // nullptr when the number has no name: recurrence 9 beside "Daily" is a mismatch, not an
    // unknown name. The loop below tells a misspelt name from a known one that belongs to another
    // number, such as 4 beside "Weekly".
    const char* expected = NameOf(table, out);
    bool known = false;
    for (const NamedValue& entry : table) known = known || named->get<std::string>() == entry.name;
    if (!known) return Fail(nameField, "unknown name " + named->dump());
    if (expected == nullptr || named->get<std::string>() != expected)
      return Fail(nameField, named->dump() + " does not match " + name + " " + std::to_string(out));
    return true;
  }

  // Converts to code page 437, checks the length and pads with PadField, so field comes out at its
  // stored width. A text that fills the field exactly is accepted.
  bool Text(const std::string& name, std::size_t width, bool scrambled, std::string& field) {
    const Json* value = Get(name, true);
    if (value == nullptr) return false;
    if (!value->is_string()) return Fail(name, "not a text");
    std::string bytes, bad;
    if (!Cp437FromUtf8(value->get<std::string>(), bytes, bad))
      return Fail(name, bad == "invalid UTF-8" ? bad : "\"" + bad + "\" is not a code page 437 character");
    // The length is taken after the conversion, since that is what the record stores: "é" is two
    // bytes in UTF-8 and one in code page 437.
    if (bytes.size() > width)
      return Fail(name, "text of " + std::to_string(bytes.size()) + " bytes is longer than its field of " +
                            std::to_string(width));
    // The lenient builds in BuildRecord are only compared with each other and their bytes are not
    // kept, so they may pass over this check.
    if (scrambled && !lenient) {
      // The scrambling stores 255 as 0, and a zero byte ends the text.
      if (bytes.find('\0') != std::string::npos) return Fail(name, "a zero byte cannot be stored in this field");
      if (bytes.find('\xFF') != std::string::npos) return Fail(name, "byte 255 cannot be stored in this field");
    }
    field = PadField(bytes, width);
    return true;
  }

  // Reads an area of fixed size. An absent field gives zeros, as PutUnused leaves out an area that
  // is all zero.
  bool Bytes(const std::string& name, std::size_t size, std::string& out) {
    const Json* value = Get(name, false);
    out.assign(size, '\0');
    if (value == nullptr) return true;
    if (!value->is_string()) return Fail(name, "not a hex text");
    std::string problem;
    if (!ParseHex(value->get<std::string>(), size, out, problem)) return Fail(name, problem);
    return true;
  }

  // N comes from the array, so the size limit follows the struct's own field; out is written only
  // when the whole text was good.
  template <std::size_t N>
  bool Bytes(const std::string& name, std::array<std::uint8_t, N>& out) {
    std::string bytes;
    if (!Bytes(name, N, bytes)) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
    return true;
  }

  // Takes a plain number, an object with "bits" alone, or an object with "serial". With allowText
  // it is a date, and a date text or a "local" member is accepted too.
  bool RealValue(const std::string& name, const Json& value, double& out, bool allowText) {
    if (value.is_number()) {
      out = value.get<double>();
      return true;
    }
    if (allowText && value.is_string()) {
      if (!SerialFromText(value.get<std::string>(), out))
        return Fail(name, value.dump() + " is not a date \"YYYY-MM-DD hh:mm:ss\" in the years 1753 to 2078");
      return true;
    }
    if (!value.is_object()) return Fail(name, allowText ? "not a date" : "not a number");
    // Finish looks only at the record's own members, so names inside this object have to be
    // checked here.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != "bits" && it.key() != "serial" && !(allowText && it.key() == "local"))
        return Fail(name, "unknown field \"" + it.key() + "\"");
    }
    if (value.contains("bits")) {
      if (value.size() != 1) return Fail(name, "\"bits\" stands alone");
      std::string bytes, problem;
      // The length must be tested here because ParseHex fills up short texts: "3ff0" would
      // otherwise pass as 3ff0000000000000, which is 1.0.
      if (!value["bits"].is_string() || value["bits"].get<std::string>().size() != 16 ||
          !ParseHex(value["bits"].get<std::string>(), 8, bytes, problem))
        return Fail(name, "\"bits\" is not 16 hex digits");
      std::uint64_t bits = 0;
      // Puts the bytes together with the highest first, the order BitsHex writes, so the result
      // does not depend on the machine's byte order.
      for (char c : bytes) bits = (bits << 8) | static_cast<unsigned char>(c);
      out = std::bit_cast<double>(bits);
      return true;
    }
    const Json* serial = value.contains("serial") ? &value["serial"] : nullptr;
    const Json* local = value.contains("local") ? &value["local"] : nullptr;
    if (serial == nullptr && local == nullptr) return Fail(name, "neither serial nor local");
    if (serial != nullptr && !serial->is_number()) return Fail(name, "serial is not a number");
    double fromLocal = 0;
    if (local != nullptr && (!local->is_string() || !SerialFromText(local->get<std::string>(), fromLocal)))
      return Fail(name, "local is not a date \"YYYY-MM-DD hh:mm:ss\" in the years 1753 to 2078");
    // With the local text alone the date is the whole second it names; any fraction the old serial
    // had is gone.
    if (serial == nullptr) {
      out = fromLocal;
      return true;
    }
    out = serial->get<double>();
    // The serial is exact, the local text a rounded view of it; an edit of
    // one without the other is refused rather than guessed at.
    if (local != nullptr && LocalText(out) != LocalText(fromLocal))
      return Fail(name, "serial " + serial->dump() + " is " + LocalText(out) + ", not " + local->dump());
    return true;
  }

  bool Date(const std::string& name, double& out) {
    const Json* value = Get(name, true);
    return value != nullptr && RealValue(name, *value, out, true);
  }

  bool Real(const std::string& name, double& out) {
    const Json* value = Get(name, true);
    return value != nullptr && RealValue(name, *value, out, false);
  }

  // Must be the last call on a record: a member not asked for by then is refused. A misspelt
  // optional field is thus reported instead of quietly read as zeros.
  bool Finish() {
    if (!error.empty()) return false;
    for (auto it = object.begin(); it != object.end(); ++it) {
      bool known = false;
      for (const std::string& name : seen) known = known || name == it.key();
      if (!known) return Fail(it.key(), "unknown field");
    }
    return true;
  }
};

// Builds one group record, header or entry. The tests are chained with ||, so reading stops at the
// first bad field, and out is set only after Finish has agreed. The other kinds' builders work the
// same way.
bool GroupBytes(Fields& f, bool header, std::string& out) {
  if (header) {
    std::string name, unused;
    if (!f.Text("name", 30, false, name) || !f.Bytes("unused", kGroupRecordSize - 30, unused) || !f.Finish())
      return false;
    // Text pads name to 30 bytes and Bytes fills unused to the rest of the record, so the two
    // joined are exactly one record long, as the decoder needs.
    out = EncodeGroupRecord(DecodeGroupRecord(name + unused, true), true);
    return true;
  }
  GroupRecord r;
  if (!f.Text("name", 30, true, r.name) || !f.Text("key", 16, true, r.key) || !f.Int16("number", r.number))
    return false;
  const Json* items = f.Get("items", true);
  if (items == nullptr) return false;
  if (!items->is_array()) return f.Fail("items", "not a list");
  // Slots 1 to 100 take the list, so more items would write past them.
  if (items->size() > 100) return f.Fail("items", std::to_string(items->size()) + " items, more than 100");
  // List place p goes to slot p + 1, the reverse of GroupJson. Slots after the list's end keep
  // what a new GroupRecord holds.
  for (std::size_t p = 0; p < items->size(); ++p)
    if (!f.Int16("items[" + std::to_string(p) + "]", (*items)[p], r.items[p + 1])) return false;
  if (!f.OptionalInt16("unusedItem0", r.items[0]) || !f.Finish()) return false;
  out = EncodeGroupRecord(r, false);
  return true;
}

bool ProgramBytes(Fields& f, bool header, std::string& out) {
  if (header) {
    std::string title, unused;
    // The header's title is read as not scrambled, while the same field in a program record is;
    // bytes 0 and 255 are refused only in the latter.
    if (!f.Text("title", 60, false, title) || !f.Bytes("unused", kProgramRecordSize - 60, unused) || !f.Finish())
      return false;
    out = EncodeProgramRecord(DecodeProgramRecord(title + unused, true), true);
    return true;
  }
  ProgramRecord r;
  if (!f.Text("title", 60, true, r.title) || !f.Int16("number", r.number) ||
      !f.Text("sourceDir", 128, true, r.sourceDir) || !f.Text("destDir", 128, true, r.destDir) ||
      !f.Int16("enabled", r.enabled) || !f.Int16("logActivity", r.logActivity) ||
      !f.Bytes("unused", r.unused) || !f.Finish())
    return false;
  out = EncodeProgramRecord(r, false);
  return true;
}

bool FileListBytes(Fields& f, bool header, std::string& out) {
  if (header) {
    std::string name, unused;
    // 13 is the width of the name and must agree with the substr in FileListJson, or header bytes
    // would be lost or doubled.
    if (!f.Text("name", 13, false, name) || !f.Bytes("unused", kFileListEntrySize - 13, unused) || !f.Finish())
      return false;
    out = EncodeFileListEntry(DecodeFileListEntry(name + unused, true), true);
    return true;
  }
  FileListEntry e;
  if (!f.Text("name", 13, true, e.name) || !f.Named("action", "actionName", kActions, e.action) ||
      !f.Int16("attribute", e.attribute) || !f.Finish())
    return false;
  out = EncodeFileListEntry(e, false);
  return true;
}

// Stands apart from Named because every number has a kind name here. The name "message" is stored
// as 2, while a number is kept as given: 7 beside "message" is accepted and stays 7.
bool EventKind(Fields& f, std::int16_t& out) {
  const Json* value = f.Get("eventKind", true);
  if (value == nullptr) return false;
  if (value->is_string()) {
    if (*value == "command") out = 1;
    else if (*value == "message") out = 2;
    else return f.Fail("eventKind", "unknown name " + value->dump());
  } else if (!f.Int16("eventKind", *value, out)) {
    return false;
  }
  const Json* named = f.Get("eventKindName", false);
  if (named == nullptr) return true;
  if (!named->is_string() || (*named != "command" && *named != "message"))
    return f.Fail("eventKindName", "unknown name " + named->dump());
  // Compares by meaning, so only a 1 goes with "command".
  if (*named != EventKindName(out))
    return f.Fail("eventKindName", named->dump() + " does not match eventKind " + std::to_string(out));
  return true;
}

bool ScheduleBytes(Fields& f, bool header, std::string& out) {
  if (header) {
    ScheduleHeader h;
    if (!f.Text("fileType", 30, false, h.fileType) || !f.Int16("windowsSchedulerFlag", h.windowsSchedulerFlag) ||
        !f.Int16("runLogFlag", h.runLogFlag) || !f.Int16("dosSchedulerFlag", h.dosSchedulerFlag) ||
        !f.Text("headerNote", 128, false, h.headerNote) || !f.Bytes("unused32", h.unused32) ||
        !f.Bytes("unused38", h.unused38) || !f.Bytes("unused332", h.unused332) || !f.Finish())
      return false;
    out = EncodeScheduleHeader(h);
    return true;
  }
  ScheduleRecord e;
  if (!f.Text("title", 30, true, e.title) || !EventKind(f, e.eventKind) || !f.Int16("timeMode", e.timeMode) ||
      !f.Int16("dayParameter", e.dayParameter) ||
      !f.Named("recurrence", "recurrenceName", kRecurrences, e.recurrence) ||
      !f.Text("eventText", 128, true, e.eventText) || !f.Date("nextRun", e.nextRun) ||
      !f.Date("lastRun", e.lastRun) || !f.Int16("runIfMissed", e.runIfMissed) ||
      !f.Int16("deployed", e.deployed) || !f.Int16("eventFlags", e.eventFlags) ||
      !f.Real("deploymentId", e.deploymentId))
    return false;
  const Json* levels = f.Get("errorLevels", true);
  if (levels == nullptr) return false;
  // The record has room for exactly 3 entries; a shorter list is refused, not filled up.
  if (!levels->is_array() || levels->size() != 3) return f.Fail("errorLevels", "not a list of 3 entries");
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& level = (*levels)[i];
    std::string name = "errorLevels[" + std::to_string(i) + "]";
    if (!level.is_object()) return f.Fail(name, "not an object");
    // Each entry gets a reader with its own list of seen names and so needs its own Finish; the
    // outer one sees only "errorLevels". The error text is shared, and the longer place name gives
    // messages such as: event 1 "Backup": errorLevels[0]: active: missing.
    Fields lf{level, f.where + ": " + name, f.error, f.lenient, {}};
    ErrorLevelEntry& entry = e.errorLevels[i];
    // The command is read as not scrambled, so bytes 0 and 255 are allowed in it, unlike in
    // eventText.
    if (!lf.Int16("active", entry.active) || !lf.Int16("exitCode", entry.exitCode) ||
        !lf.Int16("continueFlag", entry.continueFlag) || !lf.Text("command", 128, false, entry.command) ||
        !lf.Finish())
      return false;
  }
  if (!f.OptionalInt16("unused36", e.unused36) || !f.Bytes("unused600", e.unused600) || !f.Finish())
    return false;
  out = EncodeScheduleRecord(e);
  return true;
}

bool RecordBytes(Kind kind, Fields& f, bool header, std::string& out) {
  // Tested before any field is read, so the readers can count on having an object with members.
  if (!f.object.is_object()) return f.Fail("record", "not an object");
  switch (kind) {
    case Kind::Group: return GroupBytes(f, header, out);
    case Kind::Programs: return ProgramBytes(f, header, out);
    case Kind::FileList: return FileListBytes(f, header, out);
    case Kind::Schedule: return ScheduleBytes(f, header, out);
  }
  return false;
}

std::string RecordNoun(Kind kind) {
  switch (kind) {
    case Kind::Group: return "group";
    case Kind::Programs: return "program";
    case Kind::FileList: return "entry";
    case Kind::Schedule: return "event";
  }
  return "record";
}

// "group 2 \"Sales\"": the record by its place and, when it has one, its
// name or title.
std::string Where(Kind kind, const Json& record, std::size_t index, bool header) {
  if (header) return "header";
  std::string where = RecordNoun(kind) + " " + std::to_string(index);
  if (record.is_object()) {
    // The name comes first and the title only when there is no usable name; an empty or non-text
    // value is passed over.
    for (const char* field : {"name", "title"}) {
      auto it = record.find(field);
      if (it != record.end() && it->is_string() && !it->get<std::string>().empty()) {
        where += " " + it->dump();
        break;
      }
    }
  }
  return where;
}

// Starts a fresh reader for each record. error must be empty on entry, since Finish fails on any
// text already in it.
bool Build(Kind kind, const Json& record, const std::string& where, bool header, bool lenient,
           std::string& out, std::string& error) {
  Fields f{record, where, error, lenient, {}};
  return RecordBytes(kind, f, header, out);
}

// A record's bytes: from its fields, or its stored bytes while the fields
// still say what those bytes say.
bool BuildRecord(Kind kind, const Json& record, const std::string& where, bool header, std::string& out,
                 std::string& error) {
  if (record.is_object() && record.contains("storedBytes")) {
    // Works on a copy without "storedBytes", which Finish would refuse as an unknown field.
    Json fields = record;
    fields.erase("storedBytes");
    std::string stored, problem;
    if (!record["storedBytes"].is_string() ||
        !ParseHex(record["storedBytes"].get<std::string>(), RecordSize(kind), stored, problem)) {
      error = where + ": storedBytes: " + (problem.empty() ? "not a hex text" : problem);
      return false;
    }
    // Builds the fields as they are now and the fields a dump of the stored bytes would show, then
    // compares the bytes. Comparing bytes and not JSON lets a harmless rewrite, such as an action
    // given by name instead of number, still count as unchanged. Problems go to ignored, because
    // the strict build below reports them itself.
    std::string fromFields, fromStored, ignored;
    if (Build(kind, fields, where, header, true, fromFields, ignored) &&
        Build(kind, RecordJson(kind, stored, header), where, header, true, fromStored, ignored) &&
        fromFields == fromStored) {
      out = stored;
      return true;
    }
    // The fields were edited or do not build, so the stored bytes are dropped as a whole. The
    // strict build now applies: a byte 255 left in a scrambled text is refused even if the edit
    // was to another field.
    return Build(kind, fields, where, header, false, out, error);
  }
  return Build(kind, record, where, header, false, out, error);
}

}  // namespace

// Takes the exact names that KindName gives; kind is left alone when the result is false.
bool KindFromName(const std::string& name, Kind& kind) {
  if (name == "group") kind = Kind::Group;
  else if (name == "programs") kind = Kind::Programs;
  else if (name == "filelist") kind = Kind::FileList;
  else if (name == "schedule") kind = Kind::Schedule;
  else return false;
  return true;
}

bool KindFromFileName(const std::string& path, Kind& kind) {
  // With no slash in the path npos + 1 wraps to 0 and the whole path is the name. The name is put
  // in capitals, so "netgroup.cnf" matches too.
  std::string name = ToUpperAscii(path.substr(path.find_last_of('/') + 1));
  auto endsWith = [&](const std::string& tail) {
    // The name must be longer than the ending: a file called just ".ACF" is not recognized.
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (name == "NETGROUP.CNF") kind = Kind::Group;
  else if (name == "PROTITLE.CNF") kind = Kind::Programs;
  else if (endsWith(".ACF")) kind = Kind::FileList;
  else if (endsWith(".SCH") || name == "SCHED.CNF") kind = Kind::Schedule;
  else return false;
  return true;
}

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::Group: return "group";
    case Kind::Programs: return "programs";
    case Kind::FileList: return "filelist";
    case Kind::Schedule: return "schedule";
  }
  return "";
}

std::size_t RecordSize(Kind kind) {
  switch (kind) {
    case Kind::Group: return kGroupRecordSize;
    case Kind::Programs: return kProgramRecordSize;
    case Kind::FileList: return kFileListEntrySize;
    case Kind::Schedule: return kScheduleRecordSize;
  }
  // 1 and not 0, as DumpFile divides by this size.
  return 1;
}

std::size_t RecordsRead(Kind kind) {
  switch (kind) {
    case Kind::Group: return 101;
    case Kind::Programs: return 101;
    case Kind::FileList: return kFileListSlots;
    case Kind::Schedule: return 101;
  }
  return 1;
}

// A year of more than four digits makes the text longer than 19 characters, and SerialFromText
// then refuses it.
std::string LocalText(double serial) {
  LocalDateTime t = LocalFromSerial(serial);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// Takes only the form LocalText writes, and leaves serial alone on failure.
bool SerialFromText(const std::string& text, double& serial) {
  LocalDateTime t;
  int consumed = 0;
  // sscanf by itself would accept shorter numbers and ignore text after the seconds. The count
  // from %n and the fixed length of 19 rule out both: "2024-1-5 08:00:00" is too short.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                  &t.second, &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != text.size() || text.size() != 19)
    return false;
  // The month is tested before DaysInMonth is called with it. 2024-02-29 passes and 2023-02-29
  // does not. The tests for less than 0 are needed because %2d also reads a sign, as in "-1".
  if (t.year < 1753 || t.year > 2078 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.month, t.year) || t.hour > 23 || t.minute > 59 || t.second > 59 || t.hour < 0 ||
      t.minute < 0 || t.second < 0)
    return false;
  serial = SerialFromLocal(t);
  return true;
}

Json DumpFile(Kind kind, const std::string& bytes) {
  const std::size_t size = RecordSize(kind);
  // Whole records only; what is left over goes to trailingBytes. An empty file, or one shorter
  // than a record, keeps the null header and the empty list, which BuildFile accepts.
  const std::size_t count = bytes.size() / size;
  std::string_view all(bytes);
  Json file;
  file["kind"] = KindName(kind);
  file["header"] = nullptr;
  file["records"] = Json::array();
  for (std::size_t k = 0; k < count; ++k) {
    std::string_view record = all.substr(k * size, size);
    const bool header = k == 0;
    Json j = RecordJson(kind, record, header);
    // Tried as a build takes it: a field a build refuses (byte 255 or 0 in
    // a scrambled text) or reads otherwise (a key in small letters) leaves
    // the record to its stored bytes.
    std::string rebuilt, error;
    // j has no storedBytes yet, so this tests the fields alone. Hex trims the zeros at the end of
    // the record, and ParseHex puts them back.
    if (!BuildRecord(kind, j, "", header, rebuilt, error) || rebuilt != record)
      j["storedBytes"] = Hex(record);
    if (header) file["header"] = j;
    else file["records"].push_back(j);
  }
  // Not trimmed, since zeros at the end count towards the length of the file.
  if (bytes.size() % size != 0) file["trailingBytes"] = Hex(all.substr(count * size), false);
  return file;
}

// Puts the file together in the order header, records, trailing bytes. The layout comes from the
// kind argument; the "kind" member is allowed but not read here. On failure bytes may already hold
// the records before the bad one, so use it only when the result is true.
bool BuildFile(Kind kind, const Json& file, std::string& bytes, std::string& error) {
  bytes.clear();
  // Needed for more than tidiness: Finish would fail every record on a text left from an earlier
  // call.
  error.clear();
  if (!file.is_object()) {
    error = "the JSON is not an object";
    return false;
  }
  for (auto it = file.begin(); it != file.end(); ++it) {
    if (it.key() != "kind" && it.key() != "header" && it.key() != "records" && it.key() != "trailingBytes") {
      error = "unknown field \"" + it.key() + "\"";
      return false;
    }
  }
  if (!file.contains("header") || !file.contains("records")) {
    error = std::string(file.contains("header") ? "records" : "header") + ": missing";
    return false;
  }
  const Json& records = file["records"];
  if (!records.is_array()) {
    error = "records: not a list";
    return false;
  }
  if (file["header"].is_null()) {
    // Without a header the first record would stand in the header's place and be read as one in
    // the next dump.
    if (!records.empty()) {
      error = "header: missing before the records";
      return false;
    }
  } else {
    std::string record;
    if (!BuildRecord(kind, file["header"], "header", true, record, error)) return false;
    bytes += record;
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string record;
    // Records count from 1 in messages, the header having place 0.
    if (!BuildRecord(kind, records[i], Where(kind, records[i], i + 1, false), false, record, error)) return false;
    bytes += record;
  }
  if (file.contains("trailingBytes")) {
    const Json& trailing = file["trailingBytes"];
    std::string tail, problem;
    // At most one byte less than a record: a longer tail would be read back as a further record.
    if (!trailing.is_string() || !ParseHex(trailing.get<std::string>(), RecordSize(kind) - 1, tail, problem)) {
      error = "trailingBytes: " + (problem.empty() ? std::string("not a hex text") : problem);
      return false;
    }
    // ParseHex has filled tail up to its full size, so it is cut back to the length the text gave:
    // "0a00" adds two bytes.
    std::size_t length = trailing.get<std::string>().size() / 2;
    bytes += tail.substr(0, length);
  }
  return true;
}

}  // namespace kovra::config
