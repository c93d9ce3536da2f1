/*
 * Starts a login program with its preview mode switched on, collects what it prints and the JSON
 * record it leaves, and shows what the login would change. AddPreview binds the command line to
 * RunPreview, which starts the program and waits for it; PreviewReport checks the record and turns
 * it into a report; the report is then printed as JSON or, through PreviewText, as text. Record
 * texts hold one byte per character in code page 437 and become UTF-8 on their way into the
 * report, while file contents stay raw bytes until they have been compared. PreviewText relies on
 * the keys PreviewReport sets, so the two must change together.
 */
#include "tools/kovra_config/preview.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/kovra_config/agent_identity.h"
#include "tools/kovra_config/cp437_text.h"
#include "tools/kovra_config/json_format.h"
#include "workstation/virus_monitor.h"

extern char** environ;

namespace kovra::config {

namespace {

// The record's texts are byte strings: each character one byte.
std::string Bytes(const Json& text) {
  std::string out;
  // A value that is not a string gives an empty text. ValidRecord leans on this: it does not check
  // the type of a command's line, a message's title or a single reason.
  if (!text.is_string()) return out;
  const std::string utf8 = text.get<std::string>();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      // Below 0x80 the UTF-8 byte is the character itself. Above, two bytes are joined: 0xE9
      // arrives as C3 A9, and (0x03 << 6) | 0x29 gives 0xE9 back.
      out += static_cast<char>(c);
    } else if (i + 1 < utf8.size()) {
      // Code points up to 0xFF take two bytes of UTF-8.
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    }
  }
  return out;
}

// Two decodings in a row: JSON's UTF-8 back to the raw bytes, then those bytes read as code page
// 437 for display.
std::string Dos(const Json& text) { return Utf8FromCp437(Bytes(text)); }

// Gives the part after the last backslash, so "C:\SCHED.CNF" becomes "SCHED.CNF"; a path without a
// backslash comes back whole.
std::string NameOf(const std::string& dosPath) {
  std::size_t cut = dosPath.rfind('\\');
  return cut == std::string::npos ? dosPath : dosPath.substr(cut + 1);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Four fixed columns in the order R, H, S, A, with a dash for a clear bit: 0x21 gives "R--A".
// Other bits, such as the directory bit 0x10, are not shown.
std::string AttributeText(int attributes) {
  std::string out;
  out += (attributes & 0x01) ? 'R' : '-';
  out += (attributes & 0x02) ? 'H' : '-';
  out += (attributes & 0x04) ? 'S' : '-';
  out += (attributes & 0x20) ? 'A' : '-';
  return out;
}

// Uses the time zone of this process. PreviewText compares the result as a string with the
// record's "at", so the format here decides which wording a restamped file gets.
std::string LocalStamp(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The agent's own words for why it renews a file.
std::string RenewalReason(const Json& reasons) {
  // Reasons other than these three are dropped, so the result can be empty, and PreviewText then
  // prints no reason.
  std::string out;
  for (const Json& r : reasons) {
    std::string why = Bytes(r);
    std::string said;
    if (why == "Updating File") said = "date";
    else if (why == "Updating File Mismatch") said = "content";
    else if (why == "Date Matches, Size Does Not!") said = why;
    // The search keeps a repeated reason from being listed twice: "Updating File", "Updating File
    // Mismatch", "Updating File" gives "date, content". It is case-sensitive, so "Date Matches,
    // Size Does Not!" does not hide a later "date".
    if (!said.empty() && out.find(said) == std::string::npos) out += (out.empty() ? "" : ", ") + said;
  }
  return out;
}

// Splits at line feeds, drops one carriage return from each line's end and converts to UTF-8. A
// final line feed adds no empty line, so "a\r\n" and "a" both give the one line "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(Utf8FromCp437(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// One step of the way from before to after. Both positions are kept even when a step uses one
// side, because a hunk's header takes its start on both sides from its first step.
struct Edit {
  char kind;  // ' ', '-', '+'
  std::size_t a, b;  // line numbers (0-based) in before and after
};

// The shortest edit script by the longest common subsequence; the files
// the agent edits are small (150 lines of a batch file at most).
std::vector<Edit> EditScript(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size(), m = b.size();
  // common[i][j] is the length of the longest common subsequence of a from line i and b from line
  // j. The extra row and column stay 0 and stand for an exhausted side. Filling from the end lets
  // the walk below go forward.
  std::vector<std::vector<std::uint32_t>> common(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
  std::vector<Edit> edits;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      edits.push_back({' ', i++, j++});
    } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
      // On a tie the removal goes first, so a replaced line shows as '-' and then '+'. The test
      // for j == m must come before the table is read, since column j + 1 does not exist there.
      edits.push_back({'-', i++, j});
    } else {
      edits.push_back({'+', i, j++});
    }
  }
  return edits;
}

}  // namespace

// Gives an empty string when nothing would show, which covers equal bytes and also texts that
// differ just in line endings or in the final line feed, as Lines drops both.
std::string UnifiedDiff(const std::string& before, const std::string& after, const std::string& name) {
  if (before == after) return {};
  const std::vector<std::string> a = Lines(before), b = Lines(after);
  // The table in EditScript grows with the product of both line counts: 4000 by 4000 lines already
  // takes about 64 MB of 32-bit cells.
  constexpr std::size_t kLargest = 4000;
  std::vector<Edit> edits;
  if (a.size() > kLargest || b.size() > kLargest) {
    // Beyond the limit the whole old text is removed and the whole new text added. The fixed
    // positions, 0 in after and a.size() in before, still give the single hunk a correct start.
    for (std::size_t i = 0; i < a.size(); ++i) edits.push_back({'-', i, 0});
    for (std::size_t j = 0; j < b.size(); ++j) edits.push_back({'+', a.size(), j});
  } else {
    edits = EditScript(a, b);
  }
  constexpr std::size_t kContext = 3;
  std::string out = "--- " + name + "\n+++ " + name + " (after the login)\n";
  std::size_t k = 0;
  bool anyHunk = false;
  while (k < edits.size()) {
    while (k < edits.size() && edits[k].kind == ' ') ++k;
    if (k == edits.size()) break;
    // Steps back up to three unchanged lines. This cannot reach into the hunk before: that one
    // ended where more than six unchanged lines followed and took three of them.
    std::size_t start = k >= kContext ? k - kContext : 0;
    std::size_t end = k;
    // A hunk goes on while the next change lies within twice the context.
    while (end < edits.size()) {
      std::size_t same = 0;
      std::size_t probe = end;
      while (probe < edits.size() && edits[probe].kind == ' ') {
        ++same;
        ++probe;
      }
      if (probe == edits.size() || same > 2 * kContext) {
        end = std::min(edits.size(), end + std::min(same, kContext));
        break;
      }
      // Takes in the change itself. As edits[k] is a change, the first round passes here, so end
      // is beyond k and the outer loop moves on.
      end = probe + 1;
    }
    std::size_t aStart = edits[start].a, bStart = edits[start].b, aCount = 0, bCount = 0;
    std::string body;
    for (std::size_t e = start; e < end; ++e) {
      const Edit& d = edits[e];
      // An unchanged line counts on both sides, a removed one in before and an added one in after.
      if (d.kind != '+') ++aCount;
      if (d.kind != '-') ++bCount;
      body += d.kind;
      body += (d.kind == '+' ? b[d.b] : a[d.a]) + "\n";
    }
    // Unified diff numbering: lines count from 1, a count of 1 is left out, and an empty range
    // names the line before it. So from 4 with count 3 gives "5,3", count 1 gives "5", and from 0
    // with count 0 gives "0,0".
    auto range = [](std::size_t from, std::size_t count) {
      std::size_t first = count == 0 ? from : from + 1;
      return std::to_string(first) + (count == 1 ? "" : "," + std::to_string(count));
    };
    out += "@@ -" + range(aStart, aCount) + " +" + range(bStart, bCount) + " @@\n" + body;
    anyHunk = true;
    k = end;
  }
  // Without a hunk the two header lines are dropped too, so callers can test for an empty string.
  return anyHunk ? out : std::string();
}

namespace {

// A date held as an object with a "local" member is shown by that member; other values pass
// through unchanged.
Json DateField(const Json& value) {
  if (value.is_object() && value.contains("local")) return value["local"];
  return value;
}

// The events of two schedule files compared in the terms of `dump`:
// matched by deployment id (or title when it has none).
Json ScheduleDifference(const std::string& before, const std::string& after) {
  Json a = DumpFile(Kind::Schedule, before);
  Json b = DumpFile(Kind::Schedule, after);
  Json diff = {{"added", Json::array()}, {"removed", Json::array()}, {"changed", Json::array()},
               {"header", Json::object()}};
  // Headers are compared when both dumps have one. For a newly added file the before text is
  // empty, so neither a header nor a record list is taken for granted.
  if (a.is_object() && b.is_object() && a["header"].is_object() && b["header"].is_object()) {
    for (auto& [key, value] : b["header"].items()) {
      if (!a["header"].contains(key) || a["header"][key] != value) {
        diff["header"][key] = {{"before", a["header"].value(key, Json())}, {"after", value}};
      }
    }
  }
  // The "id " and "title " prefixes keep the two kinds apart, so an event with id 7 does not match
  // one without an id whose title is "7".
  auto identity = [](const Json& record) {
    double id = record.value("deploymentId", 0.0);
    return id != 0 ? "id " + std::to_string(static_cast<long long>(id))
                   : "title " + record.value("title", std::string());
  };
  Json oldRecords = a.is_object() && a.contains("records") ? a["records"] : Json::array();
  Json newRecords = b.is_object() && b.contains("records") ? b["records"] : Json::array();
  // Marks old events already paired, so each is used once: two events with the same title pair up
  // in file order rather than both with the first.
  std::vector<bool> matched(oldRecords.size(), false);
  for (const Json& record : newRecords) {
    // The size of the old list stands for "not found". With old ids 1 and 2 and new ids 2 and 3,
    // event 2 is compared, 3 is added, and 1 stays unmatched and ends up as removed.
    std::size_t found = oldRecords.size();
    for (std::size_t i = 0; i < oldRecords.size(); ++i) {
      if (!matched[i] && identity(oldRecords[i]) == identity(record)) {
        found = i;
        break;
      }
    }
    if (found == oldRecords.size()) {
      diff["added"].push_back(record);
      continue;
    }
    matched[found] = true;
    Json fields = Json::object();
    for (auto& [key, value] : record.items()) {
      const Json old = oldRecords[found].value(key, Json());
      // The whole values are compared, though DateField may show just a part of them. A field
      // missing from the old event counts as null.
      if (old != value) fields[key] = {{"before", DateField(old)}, {"after", DateField(value)}};
    }
    if (!fields.empty()) diff["changed"].push_back({{"title", record.value("title", "")}, {"fields", fields}});
  }
  for (std::size_t i = 0; i < oldRecords.size(); ++i) {
    if (!matched[i]) diff["removed"].push_back(oldRecords[i]);
  }
  return diff;
}

std::string MonitorMessageOf(const std::string& content) {
  long offset = MonitorAreaOffset(content);
  // A negative offset means no message area was found, which reads as an empty message. The piece
  // below is cut short if the content ends before 63 bytes.
  if (offset < 0) return {};
  return Utf8FromCp437(MonitorMessageFromArea(content.substr(static_cast<std::size_t>(offset), 63)));
}

// Null stands for a file or directory that does not exist on that side. "content" may be missing;
// such a file is still listed, but without details.
bool ValidState(const Json& state) {
  if (state.is_null()) return true;
  return state.is_object() && state.contains("size") && state["size"].is_number_unsigned() &&
         state.contains("attributes") && state["attributes"].is_number_integer() && state.contains("mtime") &&
         state["mtime"].is_number_integer() && (!state.contains("content") || state["content"].is_string());
}

// Every field the report reads, of the type it reads.
bool ValidRecord(const Json& record) {
  // Each key is tested with contains before it is read, because operator[] on a const Json has no
  // defined result for a missing key. The caller has already made sure that "changes" is an array.
  for (const Json& c : record["changes"]) {
    // A change with both sides null is refused, since PreviewReport takes a null before as added
    // or made and then reads the after state.
    if (!c.is_object() || !c.contains("path") || !c["path"].is_string() || !c.contains("before") ||
        !c.contains("after") || !ValidState(c["before"]) || !ValidState(c["after"]) ||
        (c["before"].is_null() && c["after"].is_null()) || !c.contains("reasons") || !c["reasons"].is_array() ||
        !c.contains("kind") || !c["kind"].is_string())
      return false;
  }
  // These lists may be missing, but one that is present must be an array, as the loops below and
  // in PreviewReport walk it.
  for (const char* list : {"commands", "messages", "events"}) {
    if (record.contains(list) && !record[list].is_array()) return false;
  }
  for (const Json& c : record.value("commands", Json::array()))
    if (!c.is_object() || !c.contains("line") || !c.contains("directory")) return false;
  for (const Json& m : record.value("messages", Json::array()))
    if (!m.is_object() || !m.contains("title") || !m.contains("text")) return false;
  return true;
}

// Compares exact names in capitals; NameOf does not change the case.
bool IsSharedLog(const std::string& name) { return name == "AGENT.LOG" || name == "AGENTERR.LOG"; }

bool IsTextFile(const std::string& name) {
  return EndsWith(name, ".BAT") || EndsWith(name, ".INI") || EndsWith(name, ".LOG") ||
         EndsWith(name, ".VLM") || EndsWith(name, ".TXT");
}

}  // namespace

bool PreviewReport(const std::string& transcript, const std::string& recordText, Json& report,
                   std::string& error) {
  // Parsing without exceptions gives a discarded value for bad text. An empty record, as left by a
  // program that wrote none, takes this way to the error below.
  Json record = Json::parse(recordText, nullptr, false);
  if (record.is_discarded() || !record.is_object() || record.value("preview", 0) != 1 ||
      !record.contains("changes") || !record["changes"].is_array()) {
    error = "the agent left no preview record (is PROGRAM a wstender agent with a preview mode?)";
    return false;
  }
  if (!ValidRecord(record)) {
    error = "the agent's preview record is malformed";
    return false;
  }
  // The report is first touched here, after all the checks, so a caller that gets false finds it
  // as it was.
  report = Json::object();
  report["transcript"] = transcript;
  report["at"] = record.value("at", "");
  report["files"] = Json::array();
  report["directories"] = Json::array();
  report["diffs"] = Json::array();
  // Null means nothing to show; PreviewText prints these two sections when they are objects.
  report["schedule"] = nullptr;
  report["virusMonitor"] = nullptr;
  report["logBlocks"] = Json::array();
  for (const Json& change : record["changes"]) {
    const std::string path = Dos(change["path"]);
    const std::string name = NameOf(path);
    const Json& before = change["before"];
    const Json& after = change["after"];
    const bool contentChanged = change.value("contentChanged", false);
    if (change.value("kind", "") == "directory") {
      // Directories made or removed get their own list. One that exists on both sides goes among
      // the files as an attribute change, without sizes or stamps.
      if (before.is_null() || after.is_null()) {
        report["directories"].push_back({{"path", path}, {"change", before.is_null() ? "made" : "removed"}});
      } else {
        report["files"].push_back({{"path", path}, {"change", "attributes"},
                                   {"attributesBefore", AttributeText(before["attributes"])},
                                   {"attributesAfter", AttributeText(after["attributes"])}});
      }
      continue;
    }
    Json file = {{"path", path}};
    std::string verb;
    // The order matters: the null cases come first because the later ones read members of both
    // states. A shared log counts as appended when its old bytes begin the new ones; any other
    // change of content is "renewed", and "stamp" is left when neither content nor attributes
    // differ.
    if (before.is_null()) verb = "added";
    else if (after.is_null()) verb = "removed";
    else if (contentChanged && IsSharedLog(name) && before.contains("content") && after.contains("content") &&
             Bytes(after.at("content")).starts_with(Bytes(before.at("content"))))
      verb = "appended";
    else if (contentChanged) verb = "renewed";
    else if (before["attributes"] != after["attributes"]) verb = "attributes";
    else verb = "stamp";
    file["change"] = verb;
    if (verb == "renewed") file["reason"] = RenewalReason(change["reasons"]);
    if (!before.is_null()) {
      file["sizeBefore"] = before["size"];
      file["attributesBefore"] = AttributeText(before["attributes"]);
      file["stampBefore"] = LocalStamp(before["mtime"]);
    }
    if (!after.is_null()) {
      file["sizeAfter"] = after["size"];
      file["attributesAfter"] = AttributeText(after["attributes"]);
      file["stampAfter"] = LocalStamp(after["mtime"]);
    }
    report["files"].push_back(file);

    const bool beforeKnown = before.is_null() || before.contains("content");
    const bool afterKnown = after.is_null() || after.contains("content");
    // Details need the bytes of both sides, a null before counting as empty. A removed file is
    // listed without a diff.
    if (!beforeKnown || !afterKnown || after.is_null()) continue;
    const std::string old = before.is_null() ? std::string() : Bytes(before.at("content"));
    const std::string now = Bytes(after.at("content"));
    // A new text file that was copied in whole is just listed; one added for another reason is
    // shown below as a diff against nothing.
    bool copied = false;
    for (const Json& r : change["reasons"]) copied = copied || Bytes(r) == "Adding File";
    if (name == "SCHED.CNF" && (contentChanged || before.is_null())) {
      Json schedule = ScheduleDifference(old, now);
      schedule["path"] = path;
      report["schedule"] = schedule;
    } else if (name == "GUARDTSR.EXE" && (contentChanged || before.is_null())) {
      std::string was = before.is_null() ? std::string() : MonitorMessageOf(old);
      std::string will = MonitorMessageOf(now);
      // A new monitor is reported even if its message is empty. A null before, meaning no file,
      // stays distinct from an empty string, meaning a file without a message.
      if (was != will || before.is_null()) {
        report["virusMonitor"] = {{"path", path}, {"before", before.is_null() ? Json() : Json(was)},
                                  {"after", will}};
      }
    } else if (IsSharedLog(name) && old.size() <= now.size() && now.compare(0, old.size(), old) == 0) {
      // Just the new tail is kept: old "A\n" and new "A\nB\n" give "B\n". A shared log whose old
      // bytes do not begin the new ones falls through to the text diff.
      report["logBlocks"].push_back({{"path", path}, {"text", Utf8FromCp437(now.substr(old.size()))}});
    } else if (IsTextFile(name) && (contentChanged || (before.is_null() && !copied))) {
      std::string diff = UnifiedDiff(old, now, path);
      if (!diff.empty()) report["diffs"].push_back({{"path", path}, {"diff", diff}});
    }
  }
  report["commands"] = Json::array();
  for (const Json& c : record.value("commands", Json::array())) {
    // "run" and "exitCodeTaken" are the same for each command; they state in the JSON output that
    // nothing ran and which result was assumed.
    report["commands"].push_back({{"line", Dos(c["line"])}, {"directory", Dos(c["directory"])},
                                  {"run", false}, {"exitCodeTaken", 0}});
  }
  report["messages"] = Json::array();
  for (const Json& m : record.value("messages", Json::array())) {
    std::string title = Dos(m["title"]);
    while (!title.empty() && title.back() == ' ') title.pop_back();
    std::string text = Dos(m["text"]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    report["messages"].push_back({{"title", title}, {"text", text}});
  }
  return true;
}

// Expects a report built by PreviewReport: the lists and the two nullable sections are read
// without testing that their keys exist.
std::string PreviewText(const Json& report) {
  std::ostringstream out;
  std::string transcript = report.value("transcript", "");
  out << transcript;
  if (!transcript.empty() && transcript.back() != '\n') out << '\n';
  out << "\n== Preview of this login at " << report.value("at", "")
      << " (nothing was changed) ==\n";
  // Set by each section that prints something; if none does, the closing line says that nothing
  // would change.
  bool any = false;
  if (!report["files"].empty()) {
    any = true;
    out << "\nFiles:\n";
    // The widest path is found first, so the padding width - path.size() below cannot go under
    // zero. Widths count UTF-8 bytes, not characters.
    std::size_t width = 0;
    for (const Json& f : report["files"]) width = std::max(width, f.value("path", "").size());
    for (const Json& f : report["files"]) {
      const std::string change = f["change"];
      std::string path = f.value("path", "");
      // Two spaces and a column of 11 make 13 characters plus the final zero, which fits; the
      // longest word used, "attributes", has 10.
      char head[16];
      std::snprintf(head, sizeof head, "  %-11s", change.c_str());
      out << head << path << std::string(width - path.size(), ' ');
      if (change == "added") {
        out << "  " << f["sizeAfter"].get<std::uint64_t>() << " bytes, " << f.value("attributesAfter", "");
      } else if (change == "removed") {
        out << "  " << f["sizeBefore"].get<std::uint64_t>() << " bytes";
      } else if (change == "renewed" || change == "appended") {
        out << "  " << f["sizeBefore"].get<std::uint64_t>() << " -> " << f["sizeAfter"].get<std::uint64_t>()
            << " bytes";
        if (!f.value("reason", "").empty()) out << ", by " << f.value("reason", "");
        if (f["attributesBefore"] != f["attributesAfter"])
          out << ", " << f.value("attributesBefore", "") << " -> " << f.value("attributesAfter", "");
      } else if (change == "attributes") {
        out << "  " << f.value("attributesBefore", "") << " -> " << f.value("attributesAfter", "");
      } else if (f.value("stampAfter", "") == report.value("at", "")) {
        // A new stamp equal to the login's moment is taken as the file being written again with
        // the same content; another stamp is reported as a change of stamp alone.
        out << "  rewritten with the same bytes, stamp " << f.value("stampBefore", "") << " -> "
            << f.value("stampAfter", "");
      } else {
        out << "  stamp " << f.value("stampBefore", "") << " -> " << f.value("stampAfter", "");
      }
      out << '\n';
    }
  }
  if (!report["directories"].empty()) {
    any = true;
    out << "\nDirectories:\n";
    for (const Json& d : report["directories"]) {
      char head[16];
      std::snprintf(head, sizeof head, "  %-11s", d.value("change", "").c_str());
      out << head << d.value("path", "") << '\n';
    }
  }
  for (const Json& d : report["diffs"]) {
    any = true;
    out << '\n' << d.value("diff", "");
  }
  if (report["schedule"].is_object()) {
    const Json& s = report["schedule"];
    any = true;
    out << '\n' << s.value("path", "") << " (events, as kovra-config dump shows them):\n";
    for (auto& [key, value] : s["header"].items())
      out << "  header " << key << ": " << value["before"].dump() << " -> " << value["after"].dump() << '\n';
    for (const Json& e : s["added"]) {
      // Going through Json and dump puts the title and text in quotes and escapes control
      // characters, so each event keeps to one line.
      out << "  added   " << Json(e.value("title", "")).dump() << ": " << e.value("eventKindName", "")
          << ", " << e.value("recurrenceName", "") << ", nextRun " << DateField(e.value("nextRun", Json())).dump()
          << ", " << Json(e.value("eventText", "")).dump() << '\n';
    }
    for (const Json& e : s["removed"]) out << "  removed " << Json(e.value("title", "")).dump() << '\n';
    for (const Json& e : s["changed"]) {
      out << "  changed " << Json(e.value("title", "")).dump() << '\n';
      for (auto& [key, value] : e["fields"].items())
        out << "          " << key << ": " << value["before"].dump() << " -> " << value["after"].dump() << '\n';
    }
  }
  if (report["virusMonitor"].is_object()) {
    const Json& v = report["virusMonitor"];
    any = true;
    out << "\nVirus monitor message area (" << v.value("path", "") << "):\n";
    out << "  before: " << (v["before"].is_null() ? std::string("(no monitor installed)") : v["before"].dump()) << '\n';
    out << "  after:  " << v["after"].dump() << '\n';
  }
  if (!report["commands"].empty()) {
    any = true;
    out << "\nCommands that would run (not run: the preview takes exit code 0 for each):\n";
    for (const Json& c : report["commands"])
      out << "  " << c.value("directory", "") << "> " << c.value("line", "") << '\n';
  }
  if (!report["messages"].empty()) {
    any = true;
    out << "\nMessages that would be shown:\n";
    for (const Json& m : report["messages"]) {
      out << "  " << m.value("title", "") << '\n';
      std::string text = m.value("text", "");
      // Message texts carry line breaks as a backslash followed by "n". They become real line
      // feeds here so that the loop below can indent each line.
      std::size_t at = 0;
      while ((at = text.find("\\n", at)) != std::string::npos) text.replace(at, 2, "\n");
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) out << "    " << line << '\n';
    }
  }
  for (const Json& b : report["logBlocks"]) {
    any = true;
    out << "\nAppended to " << b.value("path", "") << ":\n";
    std::istringstream lines(b.value("text", ""));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out << "  " << line << '\n';
    }
  }
  if (!any) out << "\nNothing would change.\n";
  return out.str();
}

namespace {

// Leaves content untouched when the file cannot be opened.
bool ReadAll(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  return true;
}

// The program the login command names: a path, or a name looked up in PATH.
std::string ProgramFile(const std::string& program) {
  // As in a shell, a name with a slash is taken as a path and not looked up. It is not checked
  // here; RunPreview finds out when it resolves and opens it.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool ValidMoment(const std::string& at) {
  int y, mo, d, h, mi, s;
  char tail;
  // The extra %c catches text after the seconds, which would make the count 7 instead of 6. The
  // length of 19 refuses fields with missing digits, such as "2024-1-05 08:00:00".
  return std::sscanf(at.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6 &&
         at.size() == 19 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 59;
}

int RunPreview(const std::vector<std::string>& command, bool json, const std::string& at) {
  if (command.empty()) return Fail("preview: no login command given (kovra-config preview -- PROGRAM ...)");
  if (!at.empty() && !ValidMoment(at)) return Fail("--at: not a moment \"YYYY-MM-DD hh:mm:ss\": " + at);
  const std::string file = ProgramFile(command.front());
  std::error_code ec;
  // canonical follows links and reports a missing file through ec instead of throwing.
  const std::string binary = file.empty() ? std::string() : std::filesystem::canonical(file, ec).string();
  if (binary.empty() || ec) return Fail(command.front() + ": no such program");
  // Only the agent, which has the preview mode, may be started: any other
  // program would make its changes for real. The file the link resolves to
  // is opened once, its note checked on that descriptor, and that same file
  // is what is started, so nothing put there meanwhile runs in its place.
  int programFd = open(binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (programFd < 0) return Fail(command.front() + ": cannot open " + binary);
  // Declared after the open has succeeded, so it closes a valid descriptor on each return below.
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closeProgram{programFd};
  if (!CarriesAgentNote(programFd)) return Fail(command.front() + ": not a wstender agent with a preview mode");

  const char* tmp = std::getenv("TMPDIR");
  std::string recordPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/kovra-preview.XXXXXX";
  // mkstemp replaces the X's in place, so from here on recordPath holds the real name. The file is
  // closed at once because the agent is given its name, not the descriptor.
  int recordFd = mkstemp(recordPath.data());
  if (recordFd < 0) return Fail("cannot make a temporary file in " + std::string(tmp && *tmp ? tmp : "/tmp"));
  close(recordFd);
  // Deletes the record on each later return, failures included.
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } removeRecord{recordPath};

  // The login's own environment, with the preview switched on; the screen
  // dump is left out (a dump named without a folder would land on a drive).
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The prefix also covers KOVRA_PREVIEW_AT, so a moment left in the caller's environment cannot
    // stand in for a missing --at.
    if (entry.starts_with("KOVRA_PREVIEW") || entry.starts_with("KOVRA_SCREEN_DUMP=")) continue;
    env.push_back(entry);
  }
  env.push_back("KOVRA_PREVIEW=" + recordPath);
  if (!at.empty()) env.push_back("KOVRA_PREVIEW_AT=" + at);
  // These arrays point into the strings of env and args, so neither vector may change between here
  // and fexecve.
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int output[2];
  if (pipe(output) != 0) return Fail("cannot make a pipe");
  // Empties the stdio buffers before the fork; otherwise the child would hold a copy of any
  // unwritten output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail("cannot start " + command.front());
  if (pid == 0) {
    // With /dev/null as input, a program that waits for a key gets end of file instead of taking
    // the user's terminal input.
    int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, 0);
    // Output and errors share one pipe, so the transcript keeps them in the order they were
    // written.
    dup2(output[1], 1);
    dup2(output[1], 2);
    close(output[0]);
    close(output[1]);
    // Starts the descriptor that was checked, not the path. argv[0] remains the name as the user
    // typed it.
    fexecve(programFd, argv.data(), envp.data());
    // Reached when the start fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it shares by copy with the parent.
    _exit(127);
  }
  // The parent must give up its own write end, or the read loop would not see end of file after
  // the child finishes.
  close(output[1]);
  std::string transcript;
  char buffer[65536];
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block,
  // and waiting for it first would hang both.
  for (;;) {
    ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    transcript.append(buffer, static_cast<std::size_t>(n));
  }
  close(output[0]);
  int status = 0;
  // Collects the child, retrying after a signal. Success is judged by the record it left, not by
  // its exit status.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string recordText;
  // If reading fails, recordText stays empty and PreviewReport refuses it with its own error.
  ReadAll(recordPath, recordText);
  Json report;
  std::string error;
  if (!PreviewReport(transcript, recordText, report, error)) {
    // What the program printed is still shown, as it may explain why there is no usable record.
    std::cout << transcript;
    return Fail(command.front() + ": " + error);
  }
  if (json) std::cout << FormatJson(report) << '\n';
  else std::cout << PreviewText(report);
  return 0;
}

}  // namespace

Verb AddPreview(CLI::App& tool, ToolOptions&) {
  CLI::App* command = tool.add_subcommand(
      "preview", "run a workstation's login with nothing changed and show what it would change");
  // CLI11 fills these variables while parsing, after this function has returned. Shared pointers,
  // copied into the returned action, keep them alive until it runs.
  auto json = std::make_shared<bool>(false);
  auto at = std::make_shared<std::string>();
  auto line = std::make_shared<std::vector<std::string>>();
  command->add_flag("--json", *json, "one JSON document instead of text");
  command->add_option("--at", *at, "the moment of the login, \"YYYY-MM-DD hh:mm:ss\" (default: now)");
  command->add_option("PROGRAM", *line, "the login command, after --: PROGRAM [ARGUMENTS...]")->required();
  command->footer(
      "Put it in front of a workstation's login command, in the same environment\n"
      "(KOVRA_DRIVE_*, STATION, PATH, TZ, LC_TIME) and the same current directory:\n"
      "  kovra-config preview -- /srv/server/KOVRA/WSTENDER.EXE /G=SALES /S=PC01\n"
      "The agent runs its whole login in its preview mode: nothing changes on any\n"
      "drive (no file, stamp or attribute, no lock file, no temporary log, no log\n"
      "line) and no scheduled command runs (each is taken to end with exit code 0).\n"
      "After the agent's screen come the files it would add, renew, remove or give\n"
      "other attributes, the directories it would make or remove, unified diffs of\n"
      "the text files it would edit, the events of C:\\SCHED.CNF that would change,\n"
      "the virus monitor's message, the commands and messages, and the blocks it\n"
      "would append to AGENT.LOG and AGENTERR.LOG.");
  return {command, [json, at, line] { return RunPreview(*line, *json, *at); }};
}

}  // namespace kovra::config
