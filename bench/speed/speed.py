#!/usr/bin/env python3
"""The speed table: the agent against its anchors, side by side in one run.

Every workload runs the agent and its anchor one after the other, RUNS
times (interleaved, so that a change of the machine's load falls on both),
and reports the medians: wall time, CPU time (user + system of the whole
process tree) and peak RSS.

  speed.py BUILD_DIR WORK_DIR [--runs N] [--only NAME,...]

Workloads (names for --only):
  noop      no-op login, 100 items x 1,000 files, server names in small
            letters: agent vs rsync -a (one call over the tree)
  noop2     the same, both limited to two CPUs (taskset -c 0,1)
  small     fresh copy, one item of 1,000 x 4 KiB: agent vs cp -p (rsync -a too)
  big       fresh copy of one 1 GiB file: throughput, agent vs cp
  wide      no-op over 100 directories of 10,000 entries, 1,000 listed in
            each: peak RSS, agent vs rsync -a, and the agent's time against
            its noop time (the same listed files)
  sshfs     no-op with F: on sshfs (dir_cache=no) through a test sshd on
            loopback: agent vs rsync -a from the mount
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, env=None, prefix=()):
    """Runs cmd; returns (wall seconds, CPU seconds of the process tree,
    peak RSS in KiB). GNU time takes the CPU and the peak: the high-water
    mark of a process survives its exec, so it is taken from a small
    parent's child."""
    fd, out = tempfile.mkstemp(prefix="kovra-time.")
    os.close(fd)
    start = time.monotonic()
    code = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", out] + list(prefix) + cmd,
                           env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    fields = open(out).read().split()[-3:]
    os.remove(out)
    if code != 0:
        print(f"  warning: {cmd[0]} ended with {code}", file=sys.stderr)
    return wall, float(fields[0]) + float(fields[1]), float(fields[2])


class Tree:
    """A tree of make_tree: ROOT/server (F:), ROOT/c (C:)."""

    def __init__(self, build, root, items, files, size, unlisted=0):
        self.build, self.root = build, root
        if not os.path.isdir(root):
            args = [os.path.join(build, "make_tree"), root, str(items), str(files), str(size)]
            if unlisted:
                args.append(str(unlisted))
            subprocess.run(args, check=True)
        self.server = os.path.join(root, "server")
        self.master = os.path.join(self.server, "master")
        self.link()

    def link(self, server=None):
        link = os.path.join(server or self.server, "KOVRA", "WSTENDER.EXE")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join(self.build, "wstender"), link)

    def reset(self):
        """The agent's own state, so that every run does the same work."""
        kovra = os.path.join(self.server, "KOVRA")
        for name in os.listdir(kovra):
            if name.startswith("AGENT") and name.endswith((".LOG", ".LCK")):
                os.remove(os.path.join(kovra, name))
        sched = os.path.join(self.root, "c", "SCHED.CNF")
        if os.path.exists(sched):
            os.remove(sched)

    def agent(self, server=None, prefix=()):
        server = server or self.server
        env = {"PATH": "/usr/bin:/bin", "KOVRA_DRIVE_C": os.path.join(self.root, "c"),
               "KOVRA_DRIVE_F": server}
        self.reset()
        return run([os.path.join(server, "KOVRA", "WSTENDER.EXE"), "/G=BENCH"], env, prefix)


def interleaved(runs, a, b):
    """Medians of (wall, cpu, rss) of a and b, run one after the other."""
    ra, rb = [], []
    for _ in range(runs):
        ra.append(a())
        rb.append(b())
    med = lambda rs: tuple(statistics.median(r[i] for r in rs) for i in range(3))
    return med(ra), med(rb)


def show(name, agent, anchor, anchor_name, goal, invert=False):
    ratio = (anchor[0] / agent[0]) if invert else (agent[0] / anchor[0])
    print(f"{name}:")
    print(f"  agent      {agent[0]:.3f} s wall  {agent[1]:.3f} s CPU  {agent[2] / 1024:.1f} MiB peak")
    print(f"  {anchor_name:<10} {anchor[0]:.3f} s wall  {anchor[1]:.3f} s CPU  {anchor[2] / 1024:.1f} MiB peak")
    what = "throughput agent / anchor" if invert else "agent / anchor"
    print(f"  ratio {what} = {ratio:.2f}   (goal {goal})  CPU agent / anchor = {agent[1] / anchor[1]:.2f}")
    return ratio


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="noop,noop2,small,big,wide,sshfs")
    parser.add_argument("--baseline", default="",
                        help="another release build whose agent runs beside this one on sshfs")
    args = parser.parse_args()
    only = set(args.only.split(","))
    build, work, runs = os.path.abspath(args.build), os.path.abspath(args.work), args.runs
    args.baseline = os.path.abspath(args.baseline) if args.baseline else ""
    os.makedirs(work, exist_ok=True)
    table = []
    two = ("taskset", "-c", "0,1")

    noop = None
    if only & {"noop", "noop2", "wide", "sshfs"}:
        noop = Tree(build, os.path.join(work, "noop"), 100, 1000, 64)
        noop.agent()  # the first run installs everything
        dst = os.path.join(work, "noop-rsync")
        subprocess.run(["rsync", "-a", noop.master + "/", dst + "/"], check=True)
        rsync = lambda prefix=(): run(["rsync", "-a", noop.master + "/", dst + "/"], prefix=prefix)
    if "noop" in only:
        a, b = interleaved(runs, noop.agent, rsync)
        table.append(("no-op 100 x 1,000", a, b, "rsync -a", show("no-op 100 x 1,000", a, b, "rsync -a", "<= 0.8")))
        noop_agent = a
    if "noop2" in only:
        a, b = interleaved(runs, lambda: noop.agent(prefix=two), lambda: rsync(two))
        table.append(("no-op, 2 CPUs", a, b, "rsync -a",
                      show("no-op 100 x 1,000 on 2 CPUs (taskset -c 0,1)", a, b, "rsync -a",
                           "<= 1.0; CPU <= 2 x rsync")))
    if "small" in only:
        small = Tree(build, os.path.join(work, "small"), 1, 1000, 4096)
        src = os.path.join(small.master, "i1")
        cpdst, rsdst = os.path.join(work, "small-cp"), os.path.join(work, "small-rsync")

        def agent_small():
            shutil.rmtree(os.path.join(small.root, "c", "I1"), ignore_errors=True)
            subprocess.run(["sync"])
            return small.agent()

        def cp_small():
            shutil.rmtree(cpdst, ignore_errors=True)
            subprocess.run(["sync"])
            return run(["cp", "-pr", src, cpdst])

        a, b = interleaved(runs, agent_small, cp_small)
        table.append(("fresh 1,000 x 4 KiB", a, b, "cp -p",
                      show("fresh 1,000 x 4 KiB", a, b, "cp -p", "<= 1.2 (stretch 1.05)")))
        shutil.rmtree(rsdst, ignore_errors=True)
        r = run(["rsync", "-a", src + "/", rsdst + "/"])
        print(f"  (rsync -a {r[0]:.3f} s: agent / rsync -a = {a[0] / r[0]:.2f})")
    if "big" in only:
        big = Tree(build, os.path.join(work, "big"), 1, 1, 1 << 30)
        src = os.path.join(big.master, "i1", "f0000001.dat")
        subprocess.run(["cat", src], stdout=subprocess.DEVNULL)
        cpdst = os.path.join(work, "big-cp")

        def agent_big():
            shutil.rmtree(os.path.join(big.root, "c", "I1"), ignore_errors=True)
            subprocess.run(["sync"])
            return big.agent()

        def cp_big():
            if os.path.exists(cpdst):
                os.remove(cpdst)
            subprocess.run(["sync"])
            return run(["cp", src, cpdst])

        a, b = interleaved(min(runs, 3), agent_big, cp_big)
        print(f"fresh 1 GiB: agent {1.073741824 / a[0]:.2f} GB/s, cp {1.073741824 / b[0]:.2f} GB/s")
        table.append(("fresh 1 GiB (throughput)", a, b, "cp",
                      show("fresh 1 GiB", a, b, "cp", ">= 1.0 (stretch 1.3)", invert=True)))
        shutil.rmtree(big.root, ignore_errors=True)
        if os.path.exists(cpdst):
            os.remove(cpdst)
    if "wide" in only:
        wide = Tree(build, os.path.join(work, "wide"), 100, 1000, 64, 9000)
        wide.agent()
        dst = os.path.join(work, "wide-rsync")
        subprocess.run(["rsync", "-a", wide.master + "/", dst + "/"], check=True)
        a, b = interleaved(max(1, runs // 2), wide.agent,
                           lambda: run(["rsync", "-a", wide.master + "/", dst + "/"]))
        show("no-op 100 x 10,000 entries, 1,000 listed", a, b, "rsync -a", "peak RSS <= 64 MiB")
        if "noop" in only:
            print(f"  agent time / no-op 100 x 1,000 time = {a[0] / noop_agent[0]:.2f}"
                  "   (the same listed files; 1.0 = proportional to them)")
        table.append(("wide no-op, peak RSS MiB", (a[2] / 1024, 0, 0), (b[2] / 1024, 0, 0), "rsync -a",
                      a[2] / b[2]))
    if "sshfs" in only:
        point = os.path.join(work, "sshfs-server")
        out = os.path.join(work, "sshfs.result")
        subprocess.run([os.path.join(HERE, "sshfs-mount"), noop.server, point, sys.executable,
                        os.path.abspath(__file__), "--sshfs-phase", build, work, point, out,
                        str(max(3, runs // 2)), args.baseline], check=False)
        if os.path.exists(out):
            vals = [float(x) for x in open(out).read().split()]
            cold, a, b = vals[0], tuple(vals[1:4]), tuple(vals[4:7])
            print(f"no-op on sshfs, the first run after mounting (not counted): agent {cold:.3f} s")
            table.append(("no-op on sshfs", a, b, "rsync -a",
                          show("no-op 100 x 1,000 with F: on sshfs (dir_cache=no)", a, b,
                               "rsync -a", "<= 0.3")))
            if len(vals) > 7:
                base = tuple(vals[7:10])
                print(f"  baseline   {base[0]:.3f} s wall  {base[1]:.3f} s CPU"
                      f"   (agent / baseline = {a[0] / base[0]:.2f})")
        else:
            print("no-op on sshfs: not measured (sshd or sshfs did not come up)")

    print()
    print("== the table, medians of interleaved runs")
    for name, a, b, anchor, ratio in table:
        print(f"  {name:<28} agent {a[0]:8.3f}  {anchor:<9} {b[0]:8.3f}  ratio {ratio:.2f}")


def sshfs_phase(build, work, point, out, runs, baseline=""):
    noop = Tree(build, os.path.join(work, "noop"), 100, 1000, 64)
    # SFTP does not let the client read the link to the build: the agent
    # goes there as a copy of itself (read through the mount once).
    program = os.path.join(noop.server, "KOVRA", "WSTENDER.EXE")

    def agent(which):
        def go():
            if os.path.lexists(program):
                os.remove(program)
            shutil.copy2(os.path.join(which, "wstender"), program)
            return noop.agent(server=point)
        return go

    dst = os.path.join(work, "noop-rsync")
    master = os.path.join(point, "master")
    rsync = lambda: run(["rsync", "-a", master + "/", dst + "/"])
    # A fresh mount knows no names yet, and its first lookups of the names
    # do not overlap: the first run takes about as long with 4 lookups in
    # flight as with 16 (4 to 6 times a later run). Later runs only confirm
    # names already known, and those round trips overlap. So the first run
    # of each side is not counted (the agent's is printed apart).
    cold = agent(build)()
    rsync()
    sides = [agent(build), rsync] + ([agent(baseline)] if baseline else [])
    results = [[] for _ in sides]
    for i in range(runs):
        for k in range(len(sides)):
            j = (i + k) % len(sides)  # rotated, so that no side always follows the same one
            results[j].append(sides[j]())
    med = lambda rs: tuple(statistics.median(r[i] for r in rs) for i in range(3))
    with open(out, "w") as f:
        f.write(" ".join(str(x) for x in (cold[0],) + sum((med(r) for r in results), ())))
    noop.link()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--sshfs-phase":
        sshfs_phase(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
                    sys.argv[7] if len(sys.argv) > 7 else "")
    else:
        main()
