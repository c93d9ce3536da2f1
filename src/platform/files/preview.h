// The preview mode of the host layer: the agent's whole login, its own code
// and its own decisions, with nothing changed on the host.
//
// KOVRA_PREVIEW=<host file> switches it on at start-up. From then on every
// file service of the layer answers from an overlay kept in memory on top
// of the real files: a change is made there (a later read in the same run
// sees it), the real files are only read. A copy of a whole real file
// refers to that file (its bytes stay on the host, whatever its size);
// only the files the run writes into are held in memory. Lock files and temporary logs
// come and go in the overlay, so the net change holds none of them. A
// command is not run: the answer is exit code 0 (after the same check of
// COMSPEC as a real run, which fails the same way without it). No key is
// ever read from the overlay's side: the caller gives the agent no input.
// KOVRA_PREVIEW_AT="YYYY-MM-DD hh:mm:ss" sets the clock to that moment at
// start-up, from where it runs on.
//
// At exit the layer writes the record of what the run would change to the
// host file, as one JSON document (the agent has no JSON library: the
// writer is the few lines below). Its texts are byte strings: each
// character is one byte of the DOS text, \u00XX for a byte outside
// printable ASCII.
//   {"preview": 1,
//    "at": "YYYY-MM-DD hh:mm:ss",              the clock when the run began
//    "changes": [ {                             in DOS path order
//        "path": "C:\\APPS\\X.EXE", "host": "/srv/ws1/c/APPS/X.EXE",
//        "kind": "file" | "directory",
//        "before": null | {"size", "attributes", "mtime", "content"?},
//        "after":  null | {"size", "attributes", "mtime", "content"?},
//        "contentChanged": true | false,
//        "reasons": ["Updating File", ...]} ],  the agent's events about it
//    "commands": [ {"line", "directory"} ],      not run: exit code 0
//    "messages": [ {"title", "text"} ],
//    "events": [ {"subject", "message", "error"} ]}
// "content" is there for files of at most kPreviewContentLimit bytes;
// mtime is in seconds since the epoch; attributes hold the directory bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/host_fs.h"
#include "platform/process/system.h"

namespace kovra {

constexpr std::size_t kPreviewContentLimit = 1 << 20;

// Whether the file services go to the overlay now (the mode is on and the
// overlay itself is not reading the real files).
bool PreviewActive();
// Start-up: reads KOVRA_PREVIEW and KOVRA_PREVIEW_AT.
void PreviewStart();
// Switches the mode on with the record going to recordPath (tests; an
// empty path writes no record). PreviewReset switches it off and forgets
// the overlay.
void PreviewBegin(const std::string& recordPath);
void PreviewReset();
// At exit: writes the record (once).
void PreviewFinish();
// The record as it would be written now.
std::string PreviewRecord();

// The clock of the preview, when KOVRA_PREVIEW_AT set one.
bool PreviewClock(LocalDateTime& now);
// A command that would run from the agent's current directory.
SwapRunResult PreviewCommand(const std::string& commandLine);
// What the agent reports and shows, noted for the record.
void PreviewNoteEvent(const std::string& subject, const std::string& message, bool error);
void PreviewNoteMessage(const std::string& title, const std::string& text);

// The file services of host_fs.h, answered from the overlay: PreviewKind()
// in drive_kind.h, a layer over whatever drive lies below.

}  // namespace kovra
