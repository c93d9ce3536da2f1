#include "platform/process/program_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kovra {

namespace {

// memfd_create's flag for a memory file that may be run (Linux 6.3 on);
// older kernels refuse it, and then a memory file may be run anyway.
constexpr unsigned kMemfdExec = 0x0010U;

// The program file copied whole into a new memory file; -1 when it could
// not be.
int CopyIntoMemory(int programFd) {
  struct stat st;
  if (fstat(programFd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int memory = memfd_create("wstender", MFD_CLOEXEC | kMemfdExec);
  if (memory < 0 && errno == EINVAL) memory = memfd_create("wstender", MFD_CLOEXEC);
  if (memory < 0) return -1;
  std::vector<char> buffer(1 << 20);
  off_t copied = 0;
  for (;;) {
    ssize_t n = read(programFd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(memory, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(memory);
        return -1;
      }
      done += w;
    }
    copied += n;
  }
  // A read that failed or ended early (the server went already) is no copy.
  if (copied != st.st_size) {
    close(memory);
    return -1;
  }
  return memory;
}

}  // namespace

bool RemoteFileSystemType(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFUL) {
    case 0x65735546UL:  // FUSE (sshfs, GlusterFS, rclone, smbnetfs, ...)
    case 0x00006969UL:  // NFS
    case 0x0000517BUL:  // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9P
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x00C36400UL:  // Ceph
    case 0x73757245UL:  // Coda
    case 0x0000564CUL:  // NCP
      return true;
    default:
      return false;
  }
}

void RunFromMemoryWhenRemote(int argc, char** argv) {
  if (argc < 1 || !argv || !argv[0]) return;
  int program = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (program < 0) return;
  struct statfs fsInfo;
  if (fstatfs(program, &fsInfo) != 0 || !RemoteFileSystemType(static_cast<long>(fsInfo.f_type))) {
    close(program);
    return;
  }
  const int memory = CopyIntoMemory(program);
  close(program);
  if (memory < 0) return;
  // The copy runs with the same arguments, except that a bare program
  // name (found along PATH) becomes the program file's path: the copy's
  // own file is a memory file, which names no directory.
  std::vector<std::string> words(argv, argv + argc);
  if (!std::strchr(argv[0], '/')) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) words[0].assign(exe, static_cast<std::size_t>(n));
  }
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  fexecve(memory, args.data(), environ);
  close(memory);  // not started: the run goes on from the share
}

}  // namespace kovra
