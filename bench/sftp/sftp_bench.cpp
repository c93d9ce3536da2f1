// The SFTP session's requests in flight against one at a time: lstat of N
// files, whole reads of N small files and the read of one 4 MiB file, on
// a server given by URL (the
// run script starts an sshd of its own on loopback). Not a test: it
// prints the times.
//
// Usage: sftp_bench URL LOCAL_DIR N SIZE [ssh options...]
//   URL        sftp://user@host:port/dir, the directory the files go in
//   LOCAL_DIR  the same directory as this machine sees it (to lay it out)
//   N          the number of files; SIZE their size in bytes
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sftp/sftp_session.h"

using namespace kovra;

namespace {

double Seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The median of five runs, in milliseconds.
template <typename Run>
double Median(Run run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    double start = Seconds();
    if (!run()) {
      std::fprintf(stderr, "sftp_bench: a request failed\n");
      std::exit(1);
    }
    times.push_back((Seconds() - start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: sftp_bench URL LOCAL_DIR N SIZE [ssh options...]\n");
    return 2;
  }
  SftpTarget target;
  std::string why;
  if (!SftpParseUrl(argv[1], target, why)) {
    std::fprintf(stderr, "sftp_bench: %s\n", why.c_str());
    return 2;
  }
  std::string local = argv[2];
  int n = std::atoi(argv[3]);
  std::size_t size = static_cast<std::size_t>(std::atol(argv[4]));
  SftpConnectOptions options;
  for (int i = 5; i < argc; ++i) options.sshOptions.push_back(argv[i]);

  std::vector<std::string> paths;
  std::filesystem::create_directories(local);
  for (int i = 0; i < n; ++i) {
    std::string name = "F" + std::to_string(100000 + i) + ".DAT";
    std::ofstream(local + "/" + name, std::ios::binary) << std::string(size, 'k');
    paths.push_back(target.path + "/" + name);
  }
  SftpSession* session = SftpConnect(target, options, why);
  if (session == nullptr) {
    std::fprintf(stderr, "sftp_bench: %s\n", why.c_str());
    return 1;
  }
  SftpSession& s = *session;

  double lstatSerial = Median([&] {
    for (const std::string& path : paths)
      if (SftpLstat(s, path).error != 0) return false;
    return true;
  });
  double lstatPipelined = Median([&] {
    for (const SftpStat& st : SftpStatMany(s, paths, false))
      if (st.error != 0) return false;
    return true;
  });
  double readSerial = Median([&] {
    for (const std::string& path : paths) {
      SftpOpened f = SftpOpen(s, path, kSftpOpenRead);
      if (f.error != 0) return false;
      std::string data;
      for (std::uint64_t at = 0;; at += data.size()) {
        if (SftpRead(s, f.handle, at, kSftpMaxData, data) != 0) return false;
        if (data.empty()) break;
      }
      if (SftpClose(s, f.handle) != 0) return false;
    }
    return true;
  });
  double readPipelined = Median([&] {
    for (const SftpFileData& f : SftpReadFiles(s, paths))
      if (f.error != 0 || f.data.size() != size) return false;
    return true;
  });
  // One large file: READs of 64 KiB one after the other against the
  // whole file with its READs in flight.
  const std::size_t bigSize = 4 * 1024 * 1024;
  std::ofstream(local + "/BIG.DAT", std::ios::binary) << std::string(bigSize, 'b');
  const std::string big = target.path + "/BIG.DAT";
  double bigSerial = Median([&] {
    SftpOpened f = SftpOpen(s, big, kSftpOpenRead);
    if (f.error != 0) return false;
    std::string data, piece;
    for (;;) {
      if (SftpRead(s, f.handle, data.size(), kSftpMaxData, piece) != 0) return false;
      if (piece.empty()) break;
      data += piece;
    }
    return SftpClose(s, f.handle) == 0 && data.size() == bigSize;
  });
  double bigPipelined = Median([&] {
    SftpOpened f = SftpOpen(s, big, kSftpOpenRead);
    if (f.error != 0) return false;
    std::string data;
    if (SftpReadAll(s, f.handle, data) != 0) return false;
    return SftpClose(s, f.handle) == 0 && data.size() == bigSize;
  });
  SftpDisconnect(session);

  std::printf("%d files of %zu bytes, median of 5 runs, ms\n", n, size);
  std::printf("%-22s %12s %12s %8s\n", "", "one at a time", "in flight", "ratio");
  std::printf("%-22s %12.1f %12.1f %7.1fx\n", "lstat", lstatSerial, lstatPipelined,
              lstatSerial / lstatPipelined);
  std::printf("%-22s %12.1f %12.1f %7.1fx\n", "read whole files", readSerial, readPipelined,
              readSerial / readPipelined);
  std::printf("%-22s %12.1f %12.1f %7.1fx\n", "read one 4 MiB file", bigSerial, bigPipelined,
              bigSerial / bigPipelined);
  return 0;
}
