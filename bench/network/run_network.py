#!/usr/bin/env python3
"""The server directory on real network file systems, under a login storm.

Starts, in a temporary folder, an sshd of its own (own config, host and
user keys, a free port on 127.0.0.1) with MOUNTS sshfs mounts (-o
dir_cache=no) of one exported directory, and a GlusterFS volume of its own
(two bricks in the folder, named by the loopback address 127.0.0.2; the
volume tells its clients of every change) with MOUNTS FUSE client mounts
(entry, attribute and negative timeouts 0). Each mount stands for another
workstation. Everything is unmounted and stopped at the end.

On each file system:
  storm   AGENTS real agents at once behind one gate (a shared flock),
          agent i on mount i % MOUNTS: each installs an item of 3 files,
          installs the DOS task scheduler, meets a missing source directory.
          Wall time from the gate's opening until the last has ended; the
          shared logs parsed into blocks (every station once, whole, one
          heading each; temporary logs and lock files left over). Then,
          with --tool, `kovra-config flush --age 0` through the first mount
          delivers what the storm left: its wall time, what it appended,
          and the blocks landed after it.
  locks   AGENTS processes that run only the log phase through the agent's
          library (bench/network/flush_storm.cpp), all flushing at once:
          the distribution of the lock waits (median, 99th percentile,
          longest), the tries and the hold times the flush measures.
With --only sftp (and in the full run), the same storm and locks with
every agent's F: straight on the sshd over SFTP (KOVRA_DRIVE_F=sftp://
user@127.0.0.1:PORT/..., each agent its own ssh session, no mount between;
the agent runs from its local build with KOVRA_AGENT_DIR=F:\KOVRA); the
flush of what the storm left runs on the server side's directory.
On sshfs also, with F: on the mount and C: local, against `rsync -a` from
the same mount, best of REPEAT runs each:
  fresh   1,000 x 4 KiB into a missing destination;
  no-op   NOOP_ITEMS items of 1,000 files, all current.

    bench/network/run [BUILD_DIR] [--agents 250] [--mounts 5] [--noop-items 10]
                      [--repeat 3] [--only sshfs|gluster|sftp] [--gluster-defaults]
                      [--storm-only] [--bin PATH] [--keep]

--gluster-defaults mounts the GlusterFS volume with the client's default
timeouts and leaves the volume's cache settings at their defaults (the
"before" figures). Needs root. Exit status 0 when every check held.
"""
import argparse
import fcntl
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "bench", "agents"))
from run_agents import blocks, event, read_text, write_configuration  # noqa: E402

FILES = ["A.TXT", "B.TXT", "C.TXT"]


def wait_for(seconds, done):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.01)
    return done()


def mounted(point):
    point = os.path.realpath(point)
    with open("/proc/self/mountinfo") as table:
        return any(line.split()[4] == point for line in table)


class Children:
    """Every process and mount this run started, undone in reverse order."""

    def __init__(self):
        self.undo = []

    def process(self, args, log):
        out = open(log, "ab")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                             start_new_session=True)
        self.undo.append(("process", p))
        return p

    def mount(self, point, client):
        self.undo.append(("mount", point, client))

    def stop(self):
        for item in reversed(self.undo):
            if item[0] == "mount":
                _, point, client = item
                if mounted(point):
                    subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
                    if mounted(point):
                        subprocess.run(["umount", "-l", point], stderr=subprocess.DEVNULL)
                try:
                    client.wait(5)
                except subprocess.TimeoutExpired:
                    client.kill()
                    client.wait()
            elif item[0] == "process":
                p = item[1]
                if p.poll() is None:
                    p.terminate()
                    try:
                        p.wait(5)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
            elif item[0] == "call":
                item[1]()
        self.undo = []


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sftp_access(folder, exported, port, user):
    """The URL of the exported directory and the environment an agent (or
    flush_storm) needs to reach it over SFTP as a client of its own."""
    known = os.path.join(folder, "known_hosts")
    with open(known, "w") as out:
        out.write(f"[127.0.0.1]:{port} " + read_text(os.path.join(folder, "host_key.pub")))
    options = (f"-F /dev/null -oIdentityFile={folder}/user_key -oIdentitiesOnly=yes "
               f"-oUserKnownHostsFile={known} -oGlobalKnownHostsFile=/dev/null -oStrictHostKeyChecking=yes")
    return f"sftp://{user}@127.0.0.1:{port}{exported}", {"KOVRA_SSH_OPTIONS": options}


def start_sshfs(children, folder, exported, points):
    os.makedirs(folder)
    os.makedirs(exported)
    for key in ("host_key", "user_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, key)],
                       check=True)
    shutil.copy(os.path.join(folder, "user_key.pub"), os.path.join(folder, "authorized_keys"))
    port = free_port()
    if not os.path.isdir("/run/sshd"):
        os.makedirs("/run/sshd", 0o755)
        children.undo.append(("call", lambda: shutil.rmtree("/run/sshd", ignore_errors=True)))
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as out:
        out.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {folder}/host_key\nPidFile none\n"
                  f"AuthorizedKeysFile {folder}/authorized_keys\nPermitRootLogin prohibit-password\n"
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                  "StrictModes no\nUseDNS no\nMaxStartups 1000\nMaxSessions 100\nSubsystem sftp internal-sftp\n")
    sshd = children.process(["/usr/sbin/sshd", "-D", "-e", "-f", config], os.path.join(folder, "sshd.log"))

    def accepts():
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            return sshd.poll() is not None
    if not wait_for(10, accepts) or sshd.poll() is not None:
        raise RuntimeError("sshd did not start: " + read_text(os.path.join(folder, "sshd.log")))
    user = os.environ.get("USER") or "root"
    options = (f"port={port},IdentityFile={folder}/user_key,StrictHostKeyChecking=no,"
               "UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR,dir_cache=no")
    for n, point in enumerate(points):
        os.makedirs(point, exist_ok=True)
        client = children.process(["sshfs", "-f", "-o", options, f"{user}@127.0.0.1:{exported}", point],
                                  os.path.join(folder, f"sshfs-{n}.log"))
        children.mount(point, client)
        if not wait_for(20, lambda: mounted(point) or client.poll() is not None) or client.poll() is not None:
            raise RuntimeError(f"sshfs did not mount {point}")
    return port, user


def gluster(*args):
    """A gluster command; one that meets another transaction is tried again."""
    deadline = time.monotonic() + 60
    while True:
        r = subprocess.run(["gluster", "--mode=script", *args], capture_output=True, text=True, timeout=120)
        busy = "Another transaction is in progress" in r.stdout + r.stderr
        if r.returncode == 0 or not busy or time.monotonic() > deadline:
            return r
        time.sleep(0.2)


def start_gluster(children, folder, points, defaults):
    os.makedirs(folder)
    if gluster("volume", "list").returncode != 0:
        glusterd = children.process(["/usr/sbin/glusterd", "-N"], os.path.join(folder, "glusterd.log"))
        if not wait_for(20, lambda: gluster("volume", "list").returncode == 0 or glusterd.poll() is not None):
            raise RuntimeError("glusterd did not start")
    name = f"kovrabench{os.getpid()}"
    bricks = []
    for b in (1, 2):
        os.makedirs(os.path.join(folder, f"brick{b}"))
        bricks.append(f"127.0.0.2:{folder}/brick{b}")
    r = gluster("volume", "create", name, *bricks, "force")
    if r.returncode != 0:
        raise RuntimeError("volume create: " + r.stdout + r.stderr)

    def remove():
        gluster("volume", "stop", name, "force")
        gluster("volume", "delete", name)
    children.undo.append(("call", remove))
    if not defaults:
        for option in ("features.cache-invalidation", "performance.cache-invalidation"):
            gluster("volume", "set", name, option, "on")
    r = gluster("volume", "start", name)
    if r.returncode != 0:
        raise RuntimeError("volume start: " + r.stdout + r.stderr)
    timeouts = [] if defaults else ["--entry-timeout=0", "--attribute-timeout=0", "--negative-timeout=0"]
    for n, point in enumerate(points):
        os.makedirs(point, exist_ok=True)
        client = children.process(["/usr/sbin/glusterfs", "-N", "--volfile-server=127.0.0.2",
                                   f"--volfile-id={name}", f"--log-file={folder}/client-{n}.log",
                                   *timeouts, point], os.path.join(folder, f"client-{n}.out"))
        children.mount(point, client)
        if not wait_for(20, lambda: (mounted(point) and os.path.isdir(point)) or client.poll() is not None) \
                or client.poll() is not None:
            raise RuntimeError(f"glusterfs did not mount {point}")


def put_agent(binary, kovra, server_side):
    """The agent in the server directory: a link where the client reads
    links back, else a hard link on the server's own disk, else a copy."""
    target = os.path.join(kovra, "WSTENDER.EXE")
    os.symlink(binary, target)
    if os.path.exists(target):
        return
    os.unlink(target)
    try:
        os.link(binary, os.path.join(server_side, "KOVRA", "WSTENDER.EXE"))
    except OSError:
        shutil.copy(binary, target)


def lay_out(server, binary, server_side):
    kovra = os.path.join(server, "KOVRA")
    master = os.path.join(server, "MASTER", "WORD")
    os.makedirs(kovra, exist_ok=True)
    os.makedirs(master, exist_ok=True)
    put_agent(binary, kovra, server_side)
    write_configuration(kovra, master, FILES, 4096)
    # 7.SCH: a header that asks for the DOS task scheduler.
    header = b"Velmorand Scheduler v1.0".ljust(30, b" ") + (0).to_bytes(2, "little") + bytes(2)
    header += (0).to_bytes(2, "little") + (0xFFFF).to_bytes(2, "little")
    header = header.ljust(636, b"\0")
    with open(os.path.join(kovra, "7.SCH"), "wb") as out:
        out.write(header)
    return kovra


def gated(commands, gate_path, cwd_of, env_of):
    """Starts every command behind one gate and opens it; the wall time from
    the opening until the last has ended, and the processes."""
    with open(gate_path, "w") as gate:
        fcntl.flock(gate, fcntl.LOCK_EX)
        procs = [subprocess.Popen(["flock", "-s", gate_path] + c, cwd=cwd_of(i), env=env_of(i),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                 for i, c in enumerate(commands)]
        time.sleep(1.0)  # every process is waiting at the gate
        started = time.monotonic()
        fcntl.flock(gate, fcntl.LOCK_UN)
        outputs = [p.communicate()[0] for p in procs]
        wall = time.monotonic() - started
    return wall, procs, outputs


def check_logs(kovra, stations, want_activity, want_error):
    problems = []
    activity = blocks(read_text(os.path.join(kovra, "AGENT.LOG")), "Kovra Log\r\n" + "-" * 32 + "\r\n\r\n",
                      problems, "AGENT.LOG")
    errors = blocks(read_text(os.path.join(kovra, "AGENTERR.LOG")),
                    "Kovra Error Log\r\n" + "-" * 38 + "\r\n\r\n", problems, "AGENTERR.LOG")
    landed = 0
    for station in stations:
        a = activity.get(station)
        if a is not None and a[:len(want_activity)] == want_activity:
            landed += 1
        if errors.get(station) == want_error:
            landed += 1
    temps = [n for n in os.listdir(kovra) if re.fullmatch(r"\d+\.LOG", n, re.I)]
    locks = [n for n in os.listdir(kovra) if n.upper().endswith(".LCK")]
    return landed, len(temps), locks, problems


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def flush_left(tool, kovra, stations, want_activity, want_error, agents):
    """kovra-config flush of what a storm left; True when every block has
    then landed once and nothing is left."""
    started = time.monotonic()
    done = subprocess.run([tool, "flush", "--age", "0", kovra], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env={"PATH": "/usr/bin:/bin"})
    wall = time.monotonic() - started
    out = done.stdout.decode(errors="replace")
    totals = re.search(r"^Appended \d+.*$", out, re.M)
    landed, temps, locks, problems = check_logs(kovra, stations, want_activity, want_error)
    print(f"  kovra-config flush: {wall:.2f} s, status {done.returncode}: "
          f"{totals.group(0) if totals else out.strip()[-300:]}; then blocks landed {landed} of {2 * agents}, "
          f"temporary logs left {temps}, lock files left {len(locks)}")
    for p in problems[:5]:
        print("  " + p)
    return landed == 2 * agents and temps == 0 and not locks and not problems


def storm(name, binary, points, root, agents, server_side, tool=None, sftp=None):
    """With sftp (URL, environment), every agent's F: is the URL and the
    agent runs from binary with KOVRA_AGENT_DIR; points[0] is then the
    server side's directory, where the configuration is laid out."""
    kovra = lay_out(points[0], binary, server_side)
    drives = []
    for i in range(agents):
        drive = os.path.join(root, f"{name}-ws{i:03d}")
        os.makedirs(os.path.join(drive, "WORK"))
        drives.append(drive)
    commands = [[binary if sftp else os.path.join(points[i % len(points)], "KOVRA", "WSTENDER.EXE"),
                 "/Q", f"/S=WS{i:03d}"] for i in range(agents)]

    def env(i):
        e = {"PATH": "/usr/bin:/bin", "KOVRA_DRIVE_F": points[i % len(points)],
             "KOVRA_DRIVE_C": drives[i], "ASAN_OPTIONS": "detect_leaks=0"}
        if sftp:
            e.update(sftp[1], KOVRA_DRIVE_F=sftp[0], KOVRA_AGENT_DIR="F:\\KOVRA")
        return e
    wall, procs, _ = gated(commands, os.path.join(root, f"{name}.gate"),
                           lambda i: os.path.join(drives[i], "WORK"), env)
    stations = [f"WS{i:03d}" for i in range(agents)]
    want_activity = [event("Word", "Installing")] + [event("C:\\WORD\\" + n, "Adding File") for n in FILES]
    landed, temps, locks, problems = check_logs(kovra, stations, want_activity,
                                                [event("F:\\GONE\\", "Source Directory Not Found!")])
    bad = sum(1 for p in procs if p.returncode != 0)
    where = "over SFTP, one session each" if sftp else f"on {len(points)} mounts"
    print(f"{name} storm: {agents} agents {where}: wall {wall:.2f} s, "
          f"blocks landed {landed} of {2 * agents}, temporary logs left {temps}, "
          f"lock files left {len(locks)}, exit status not 0: {bad}")
    for p in problems[:5]:
        print("  " + p)
    if tool and (temps or locks):
        # A lock left by the storm is for the administrator; the flush waits
        # for it and leaves that kind, as the agents do.
        return flush_left(tool, kovra, stations, want_activity,
                          [event("F:\\GONE\\", "Source Directory Not Found!")], agents) and bad == 0
    return landed == 2 * agents and temps == 0 and not locks and bad == 0


def lock_storm(name, flusher, points, root, agents, sftp=None):
    """With sftp (URL, environment), every log phase's F: is the URL;
    points[0] is the server side's directory."""
    kovra = os.path.join(points[0], "KOVRA")
    for n in ("AGENT.LOG", "AGENTERR.LOG"):
        if os.path.exists(os.path.join(kovra, n)):
            os.unlink(os.path.join(kovra, n))
    commands = [[flusher, sftp[0] if sftp else points[i % len(points)], f"FL{i:03d}", "3"] for i in range(agents)]
    wall, procs, outputs = gated(commands, os.path.join(root, f"{name}-locks.gate"), lambda i: root,
                                 lambda i: {"PATH": "/usr/bin:/bin", **(sftp[1] if sftp else {})})
    waits, tries, holds, looks, given_up = [], [], [], [], 0
    spans = {}
    for out in outputs:
        for line in out.decode(errors="replace").splitlines():
            f = line.split()
            if len(f) >= 6 and f[0] == "lock":
                looks.append(int(f[6]) if len(f) >= 7 else 0)
                if f[2] == "1":
                    if len(f) >= 8:
                        spans.setdefault(f[1], []).append((float(f[7]), float(f[7]) + float(f[5])))
                    waits.append(float(f[4]))
                    holds.append(float(f[5]))
                    tries.append(int(f[3]))
                else:
                    given_up += 1
    failed = [(p.returncode, out) for p, out in zip(procs, outputs) if p.returncode != 0]
    if failed:
        print(f"  {len(failed)} log phases failed; the first (status {failed[0][0]}): "
              f"{failed[0][1].decode(errors='replace').strip()[:300]}")
    want_activity = [event("Word", "Installing")] + [event(f"C:\\WORD\\F{i}.TXT", "Adding File") for i in range(3)]
    landed, temps, locks, _ = check_logs(kovra, [f"FL{i:03d}" for i in range(agents)], want_activity,
                                         [event("F:\\GONE\\", "Source Directory Not Found!")])
    where = "over SFTP, one session each" if sftp else f"on {len(points)} mounts"
    print(f"{name} locks: {agents} log phases at once {where}: wall {wall:.2f} s, "
          f"blocks landed {landed} of {2 * agents}, locks given up {given_up}")
    if waits:
        print(f"  lock wait ms: median {statistics.median(waits):.1f}, p99 {percentile(waits, 99):.1f}, "
              f"max {max(waits):.1f}; tries median {statistics.median(tries):.0f}, max {max(tries)}; "
              f"looks median {statistics.median(looks):.0f}, max {max(looks)}; "
              f"hold ms median {statistics.median(holds):.1f}, max {max(holds):.1f}")
    for kind, taken in sorted(spans.items()):
        # Each lock's life: from its first take to its last release, the part
        # held and the hand-overs (a release until the next take).
        taken.sort()
        gaps = [b[0] - a[1] for a, b in zip(taken, taken[1:])]
        held = sum(b - a for a, b in taken)
        print(f"  {kind} lock: {len(taken)} holds over {taken[-1][1] - taken[0][0]:.0f} ms, held {held:.0f} ms"
              + (f", hand-over median {statistics.median(gaps):.1f} ms, p99 {percentile(gaps, 99):.1f}, "
                 f"max {max(gaps):.1f}" if gaps else ""))
    return landed == 2 * agents


def best(repeat, prepare, command, env=None, cwd=None):
    times = []
    for _ in range(repeat):
        prepare()
        started = time.monotonic()
        subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, check=False)
        times.append(time.monotonic() - started)
    return min(times)


def copies(make_tree, binary, exported, point, root, noop_items, repeat):
    """Fresh 1,000 x 4 KiB and a no-op run with F: on sshfs, against rsync."""
    results = []
    for case, items, files, size in (("fresh 1,000 x 4 KiB", 1, 1000, 4096),
                                     (f"no-op {noop_items} x 1,000", noop_items, 1000, 64)):
        tree = os.path.join(exported, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        subprocess.run([make_tree, tree, str(items), str(files), str(size)], check=True,
                       stdout=subprocess.DEVNULL)
        server = os.path.join(point, "tree", "server")
        put_agent(binary, os.path.join(server, "KOVRA"), os.path.join(tree, "server"))
        c = os.path.join(root, "copy-c")
        dst = os.path.join(root, "rsync-dst")
        env = {"PATH": "/usr/bin:/bin", "KOVRA_DRIVE_F": server, "KOVRA_DRIVE_C": c}
        agent = [os.path.join(server, "KOVRA", "WSTENDER.EXE"), "/G=BENCH", "/Q"]
        rsync = ["rsync", "-a", os.path.join(server, "master") + "/", dst + "/"]
        if case.startswith("fresh"):
            def fresh_c():
                shutil.rmtree(c, ignore_errors=True)
                os.makedirs(os.path.join(c, "WORK"))
                for n in os.listdir(os.path.join(server, "KOVRA")):
                    if re.fullmatch(r"(\d+\.LOG|AGENT.*\.LOG)", n, re.I):
                        os.unlink(os.path.join(server, "KOVRA", n))
            t_agent = best(repeat, fresh_c, agent, env, os.path.join(c, "WORK"))
            t_rsync = best(repeat, lambda: shutil.rmtree(dst, ignore_errors=True), rsync)
        else:
            shutil.rmtree(c, ignore_errors=True)
            os.makedirs(os.path.join(c, "WORK"))
            subprocess.run(agent, env=env, cwd=os.path.join(c, "WORK"), stdout=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)
            shutil.rmtree(dst, ignore_errors=True)
            subprocess.run(rsync)
            t_agent = best(repeat, lambda: None, agent, env, os.path.join(c, "WORK"))
            t_rsync = best(repeat, lambda: None, rsync)
        print(f"sshfs {case}: agent {t_agent:.3f} s, rsync -a {t_rsync:.3f} s, "
              f"agent / rsync -a = {t_agent / t_rsync:.2f}")
        results.append((case, t_agent, t_rsync))
        shutil.rmtree(tree, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the built wstender")
    parser.add_argument("--flusher", required=True, help="the built flush_storm")
    parser.add_argument("--make-tree", required=True, help="the built make_tree of bench/sync")
    parser.add_argument("--tool", help="the built kovra-config: flushes what the storm left")
    parser.add_argument("--agents", type=int, default=250)
    parser.add_argument("--mounts", type=int, default=5)
    parser.add_argument("--noop-items", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["sshfs", "gluster", "sftp"])
    parser.add_argument("--gluster-defaults", action="store_true")
    parser.add_argument("--storm-only", action="store_true",
                        help="only the storms of real agents (for an agent built without the lock measures)")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("bench/network: needs root (FUSE mounts, sshd, glusterd); skipped")
        return 0
    root = tempfile.mkdtemp(prefix="kovra-net-", dir="/var/tmp")
    ok = True
    binary = os.path.abspath(args.bin)
    tool = os.path.abspath(args.tool) if args.tool else None
    try:
        with open("/proc/loadavg") as f:
            print("load: " + " ".join(f.read().split()[:3]) + f", {os.cpu_count()} CPUs")
        if args.only in (None, "sshfs"):
            children = Children()
            try:
                exported = os.path.join(root, "ssh-export")
                points = [os.path.join(root, f"ssh-m{n}") for n in range(args.mounts)]
                start_sshfs(children, os.path.join(root, "ssh"), exported, points)
                ok &= storm("sshfs", binary, points, root, args.agents, exported, tool)
                if not args.storm_only:
                    ok &= lock_storm("sshfs", os.path.abspath(args.flusher), points, root, args.agents)
                    copies(args.make_tree, binary, exported, points[0], root, args.noop_items, args.repeat)
            finally:
                children.stop()
        if args.only in (None, "sftp"):
            children = Children()
            try:
                exported = os.path.join(root, "sftp-export")
                folder = os.path.join(root, "sftp")
                port, user = start_sshfs(children, folder, exported, [])
                sftp = sftp_access(folder, exported, port, user)
                ok &= storm("sftp", binary, [exported], root, args.agents, exported, tool, sftp)
                if not args.storm_only:
                    ok &= lock_storm("sftp", os.path.abspath(args.flusher), [exported], root, args.agents, sftp)
            finally:
                children.stop()
        if args.only in (None, "gluster"):
            children = Children()
            try:
                points = [os.path.join(root, f"gl-m{n}") for n in range(args.mounts)]
                start_gluster(children, os.path.join(root, "gluster"), points, args.gluster_defaults)
                label = "glusterfs" + (" (defaults)" if args.gluster_defaults else "")
                ok &= storm(label, binary, points, root, args.agents, points[0], tool)
                if not args.storm_only:
                    ok &= lock_storm(label, os.path.abspath(args.flusher), points, root, args.agents)
            finally:
                children.stop()
    finally:
        if args.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
