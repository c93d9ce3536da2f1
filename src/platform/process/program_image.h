// The agent's own program file when it lies on the file server.
//
// On a DOS network the agent runs from its server directory
// (F:\KOVRA\WSTENDER.EXE), so the program file is on a network or FUSE
// file system. The kernel reads the pages of a program from its file when
// they are first needed, and again after it dropped them; a server that
// goes away during the run then kills the agent with SIGBUS the next time
// it needs a page it does not hold (after an error pause, in code not yet
// run). So at start-up such a program reads itself whole into memory
// (memfd_create) and runs again from that copy (fexecve), with the same
// arguments, environment, descriptors and process id.
//
// Why a copy and not mlockall(MCL_CURRENT): locking needs a limit of
// locked memory that ordinary users do not have (the default allows a few
// megabytes or less), it locks the whole address space (with the
// sanitizers' shadow memory no lock can succeed), and pages it cannot lock
// stay on the server. The copy costs one read of the program file, about
// what the first run of its code reads anyway, and afterwards the run does
// not depend on the share for its code.
#pragma once

namespace kovra {

// Whether a file system type (statfs f_type) is one whose files can go
// away with a server: FUSE, NFS, SMB/CIFS, 9P, AFS, Ceph and their kind.
bool RemoteFileSystemType(long type);

// Start-up, before anything else: when the running program lies on such
// a file system, starts it again from a copy in memory and does not
// return. Returns when the program is local, or when the copy cannot be
// made or started (the run then goes on from the share, as before).
void RunFromMemoryWhenRemote(int argc, char** argv);

}  // namespace kovra
