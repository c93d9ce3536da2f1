#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/host_fs.h"
#include "platform/files/temp_drive.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 24;
constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string HostName(int i) { return "f" + std::to_string(1000 + i) + ".txt"; }
std::string DosName(int i) { return "F" + std::to_string(1000 + i) + ".TXT"; }

// Each file's own bytes; two are larger than what a helper reads ahead.
std::string Content(int i) {
  const std::size_t size = i == 14 ? kMiB + kMiB / 2 : i == 15 ? 3 * kMiB : static_cast<std::size_t>(i) * 37;
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k) s[k] = static_cast<char>('a' + (k * 7 + static_cast<std::size_t>(i)) % 26);
  return s;
}

// What a copy of one source found: the open's answer, the length the
// handle told, what landed in the destination and whether the source ended
// early.
struct Outcome {
  int open = -1;
  std::int64_t length = -1;
  std::string copied;
  bool ended = false;
  bool operator==(const Outcome&) const = default;
};

// Changes behind the agent's back, made to files the helpers have just
// read ahead, before the copies come to them: first within the files
// (the directory stays as it was), later to the directory's entries.
void ChangeContents(const TempDrive& c) {
  auto path = [&](int i) { return c.root() / "SRC" / HostName(i); };
  c.Write("SRC/" + HostName(3), Content(3) + "grown");  // appended
  fs::resize_file(path(4), 10);                          // shrunk
  std::string same = Content(5);                         // same size, new bytes and time
  same[0] = 'Z';
  c.Write("SRC/" + HostName(5), same);
  fs::last_write_time(path(5), fs::last_write_time(path(5)) + std::chrono::seconds(3));
  fs::last_write_time(path(6), fs::last_write_time(path(6)) - std::chrono::seconds(3));  // only touched
}

void ChangeEntries(const TempDrive& c) {
  auto path = [&](int i) { return c.root() / "SRC" / HostName(i); };
  c.Write("SRC/new", "replaced by a rename");  // another file at the name
  fs::rename(c.root() / "SRC/new", path(17));
  fs::remove(path(18));  // gone
  fs::remove(path(19));  // a directory now
  fs::create_directory(path(19));
  fs::remove(path(20));  // a link to another source
  fs::create_symlink(HostName(0), path(20));
}

// Waits until the helpers hold the first bytes of sources first to last
// (what they read ahead of each, at most 1 MiB).
void WaitUntilHeld(int first, int last) {
  std::size_t expected = 0;
  for (int k = first; k <= last; ++k) expected += std::min(Content(k).size(), kMiB);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (HostReadsAhead().held != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(HostReadsAhead().held, expected) << first << " to " << last;
}

// The sweep of a synchronisation over the sources (every name looked up,
// then each copied in turn into C:\DST), with the changes made once the
// helpers hold the files they touch.
std::vector<Outcome> CopyAll(const TempDrive& c, bool ahead, const HostReadAheadCounts& start) {
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    c.Write("SRC/" + HostName(i), Content(i));
    names.push_back(DosName(i));
  }
  fs::create_directories(c.root() / "DST");
  HostReadAheadEverywhere(ahead);
  HostExpectLookups("C:\\SRC", names, HostDetail::NoStoredAttributes);
  for (int i = 0; i < kFiles; ++i) {
    std::vector<HostEntryInfo> found;
    EXPECT_EQ(HostFind("C:\\SRC\\" + DosName(i), 0x16, found), kDosOk);
  }
  std::vector<Outcome> outcomes;
  for (int i = 0; i < kFiles; ++i) {
    if (i == 2) {
      if (ahead) WaitUntilHeld(2, 9);
      ChangeContents(c);
    }
    if (i == 16) {
      if (ahead) {
        WaitUntilHeld(16, 23);
        // Served so far: every source from the third on but those changed.
        EXPECT_EQ(HostReadsAhead().served - start.served, 10u);
      }
      ChangeEntries(c);
    }
    Outcome o;
    int in = -1;
    o.open = HostOpen("C:\\SRC\\" + DosName(i), HostOpenMode::ReadOnly, in);
    if (o.open == kDosOk) {
      int out = -1;
      EXPECT_EQ(HostOpen("C:\\DST\\" + DosName(i), HostOpenMode::CreateTruncate, out), kDosOk);
      EXPECT_EQ(HostLength(in, o.length), kDosOk);
      std::int64_t done = 0;
      if (i == 11) {
        // Read and skipped through the handle before the copy.
        char head[50];
        std::size_t got = 0;
        EXPECT_EQ(HostRead(in, head, sizeof head, got), kDosOk);
        std::size_t written = 0;
        EXPECT_EQ(HostWrite(out, head, got, written), kDosOk);
        EXPECT_EQ(HostSeekCurrent(in, 10), kDosOk);
        done = static_cast<std::int64_t>(got) + 10;
      }
      while (done < o.length && !o.ended) {
        std::int64_t moved = 0;
        EXPECT_EQ(HostCopy(in, out, std::min<std::int64_t>(o.length - done, 16384 * 20), moved, o.ended),
                  kDosOk);
        done += moved;
      }
      HostClose(in);
      HostClose(out);
      o.copied = c.Read("DST/" + DosName(i));
    }
    outcomes.push_back(o);
    if (ahead) {
      EXPECT_LE(HostReadsAhead().peak, 8 * kMiB) << i;
    }
  }
  if (!ahead) {
    EXPECT_EQ(HostReadsAhead().served, start.served);
  }
  HostResetFiles();
  EXPECT_EQ(HostReadsAhead().held, 0u);
  HostReadAheadEverywhere(false);
  return outcomes;
}

// Sources read ahead by helpers while the copies go: every source is copied
// as it is at its turn, and every open and copy answers as without the
// helpers (files grown, shrunk, rewritten, replaced, removed, turned into a
// directory or a link after the helpers read them); what they hold stays
// within eight files of at most 1 MiB each.
TEST(HostReadAheadTest, SourcesChangedAfterTheyWereReadAheadAreCopiedAsTheyAreAtTheirTurn) {
  std::vector<Outcome> without, with;
  {
    HostResetDrives();
    TempDrive c('C');
    without = CopyAll(c, false, HostReadsAhead());
  }
  {
    HostResetDrives();
    TempDrive c('C');
    with = CopyAll(c, true, HostReadsAhead());
  }
  HostResetDrives();
  ASSERT_EQ(with.size(), without.size());
  for (int i = 0; i < kFiles; ++i) {
    const Outcome& w = with[static_cast<std::size_t>(i)];
    const Outcome& o = without[static_cast<std::size_t>(i)];
    EXPECT_EQ(w.open, o.open) << i;
    EXPECT_EQ(w.length, o.length) << i;
    EXPECT_EQ(w.ended, o.ended) << i;
    EXPECT_TRUE(w.copied == o.copied) << i << ": " << w.copied.size() << " bytes against " << o.copied.size();
  }
  // What the host held at each turn (the table's expectations, checked on
  // the run without helpers).
  std::string same = Content(5);
  same[0] = 'Z';
  EXPECT_TRUE(without[3].copied == Content(3) + "grown");
  EXPECT_EQ(without[4].copied, Content(4).substr(0, 10));
  EXPECT_TRUE(without[5].copied == same);
  EXPECT_TRUE(without[6].copied == Content(6));
  EXPECT_EQ(without[17].copied, "replaced by a rename");
  EXPECT_EQ(without[18].open, kDosFileNotFound);
  EXPECT_NE(without[19].open, kDosOk);
  EXPECT_TRUE(without[11].copied == Content(11).substr(0, 50) + Content(11).substr(60));
  EXPECT_TRUE(without[15].copied == Content(15));
}

}  // namespace
}  // namespace kovra
