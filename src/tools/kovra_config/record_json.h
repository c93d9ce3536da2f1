// The record files as JSON: one object per file with its kind, the header
// and every record, decoded and encoded through the library's codecs.
//
// JSON form of a file:
//   {"kind": "group" | "programs" | "filelist" | "schedule",
//    "header": {...} or null (an empty file),
//    "records": [{...}, ...],
//    "trailingBytes": "hex"}  (only for a length that is not a whole
//                              number of records)
// Texts are code page 437 decoded to UTF-8 (cp437_text.h), without the
// blanks that pad them to their field. Bytes the agent does not use appear
// as "unused..." hex texts, only when not zero, without trailing zero
// bytes. Dates are {"serial": ..., "local": "YYYY-MM-DD hh:mm:ss"}, the
// local text only for the years 1753 to 2078 that a build takes; a date
// that is not a finite number is {"bits": "16 hex digits"}. A build also
// takes a bare serial or a bare local text. A record whose stored
// bytes its fields cannot give back (a key stored in small letters, a blank
// or zero byte hidden behind a scrambled text's end) also carries
// "storedBytes", the whole record in hex: a build uses them as long as the
// fields still say what the stored bytes say, so that a dump builds back
// byte for byte identical, and uses the fields once they were edited.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kovra::config {

using Json = nlohmann::ordered_json;

enum class Kind { Group, Programs, FileList, Schedule };

bool KindFromName(const std::string& name, Kind& kind);
// NETGROUP.CNF, PROTITLE.CNF, *.ACF, *.SCH and SCHED.CNF, in any case.
bool KindFromFileName(const std::string& path, Kind& kind);
std::string KindName(Kind kind);
std::size_t RecordSize(Kind kind);
// The records the agent reads of a file of the kind, the header included;
// the records behind them it never looks at.
std::size_t RecordsRead(Kind kind);

Json DumpFile(Kind kind, const std::string& bytes);
// false with error naming the record and the field ("group 2 \"Sales\":
// key: ...").
bool BuildFile(Kind kind, const Json& file, std::string& bytes, std::string& error);

// "YYYY-MM-DD hh:mm:ss" of a serial, and back (false when malformed or out
// of the years 1753 to 2078).
std::string LocalText(double serial);
bool SerialFromText(const std::string& text, double& serial);

}  // namespace kovra::config
