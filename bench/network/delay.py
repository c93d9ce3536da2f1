#!/usr/bin/env python3
"""The agent with its server milliseconds away, against rsync.

Makes a network namespace that runs an sshd of its own (own config, host
and user keys) and joins it to this namespace through a link with injected
delay: the namespace's veth ends in a bridge with tap A, vde_switch serves
tap A, and wirefilter carries the frames between the switch and tap B,
which holds this side's address; wirefilter delays both directions. (This
kernel has no netem; wirefilter is run with a pipe to keep it alive, not
through dpipe, which damages packets.) Everything is stopped, unmounted
and removed at the end, also when a run fails or the script is
interrupted.

At each round trip of ROUND_TRIPS (milliseconds; the delay of each
direction is half of it), with the server directory mounted through the
link with sshfs (-o dir_cache=no), every side runs every workload:

  no-op   20 items x 200 files, all current
  fresh   one item of 1,000 x 4 KiB into a missing destination
  big     one item of one 100 MiB file into a missing destination

The sides: the agent with F: on the mount (started from the mount, as a
workstation starts it), the agent of --baseline the same way, the agent
with F: straight over SFTP (KOVRA_DRIVE_F=sftp://..., started from its
local build with KOVRA_AGENT_DIR=F:\\KOVRA; each run is a new connection,
so every one of its runs is a first login after connecting), the agent of
--sftp-baseline the same way, rsync -a
from the mount, and rsync -a over ssh (one ssh connection per call, as an
administrator would run it). Runs are interleaved (workload by workload,
the order of the sides rotated) and the medians reported. Before them
each side that reads the mount runs the no-op once on a fresh mount: the
first login after connecting, when the kernel knows no names yet. The
counted runs use the last of those mounts, on which every name of the
trees has been looked up once.

The round trip is measured while the runs go (a one-byte echo over TCP to
a helper in the namespace, ten times a second): the figure that counts,
since it grows when the CPUs are busy. The idle figure is printed too.

    bench/network/delay [BUILD_DIR] [--round-trips 0,1,5,20] [--repeat 3]
                        [--repeat-slow 1] [--slow-from 20] [--baseline PATH]
                        [--sftp-baseline PATH] [--sides LIST] [--only noop,fresh,big] [--no-cold]
                        [--work DIR] [--keep]

With KOVRA_SFTP_TRACE=FILE set, each run of the agent over SFTP appends its
table of requests and waits for replies (by drive operation and request
kind) to FILE.<workload>.

--repeat-slow is the number of runs at round trips of --slow-from ms and
more. Needs root (namespaces, taps, FUSE). Exit status 0 when every run
ended well.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WORKLOADS = {"noop": (20, 200, 64), "fresh": (1, 1000, 4096), "big": (1, 1, 100 << 20)}
NAMES = {"noop": "no-op", "fresh": "fresh", "big": "big"}
ECHO_PORT = 7

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_network import mounted, wait_for  # noqa: E402


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Link:
    """The namespace, its sshd and echo helper, and the delaying link."""

    def __init__(self, folder):
        self.folder = folder
        tag = os.getpid() % 100000
        self.ns = f"kvdelay{tag}"
        self.veth, self.peer, self.bridge = f"kvd{tag}v", f"kvd{tag}p", f"kvd{tag}br"
        self.tap_a, self.tap_b = f"kvd{tag}a", f"kvd{tag}b"
        subnet = 18 + (tag % 2)
        third = (tag // 2) % 250 + 1
        self.here = f"198.{subnet}.{third}.1"
        self.there = f"198.{subnet}.{third}.2"
        self.undo = []
        self.wire = None
        self.sshd = None
        self.echo = None

    def start(self):
        ns = self.ns
        sh("ip", "netns", "add", ns)
        self.undo.append(lambda: sh("ip", "netns", "del", ns, check=False))
        sh("ip", "link", "add", self.veth, "type", "veth", "peer", "name", self.peer)
        self.undo.append(lambda: sh("ip", "link", "del", self.veth, check=False))
        sh("ip", "link", "set", self.peer, "netns", ns)
        sh("ip", "-n", ns, "addr", "add", f"{self.there}/24", "dev", self.peer)
        sh("ip", "-n", ns, "link", "set", self.peer, "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", self.bridge, "type", "bridge")
        self.undo.append(lambda: sh("ip", "link", "del", self.bridge, check=False))
        for tap in (self.tap_a, self.tap_b):
            sh("ip", "tuntap", "add", "mode", "tap", "name", tap)
            self.undo.append(lambda tap=tap: sh("ip", "link", "del", tap, check=False))
        sh("ip", "link", "set", self.veth, "master", self.bridge)
        sh("ip", "link", "set", self.tap_a, "master", self.bridge)
        for dev in (self.veth, self.tap_a, self.bridge):
            sh("ip", "link", "set", dev, "up")
        sh("ip", "addr", "add", f"{self.here}/24", "dev", self.tap_b)
        sh("ip", "link", "set", self.tap_b, "up")
        sock = os.path.join(self.folder, "switch")
        pidfile = os.path.join(self.folder, "switch.pid")
        with open(os.path.join(self.folder, "switch.log"), "ab") as out:
            subprocess.run(["vde_switch", "--daemon", "--hub", "--tap", self.tap_a, "--sock", sock,
                            "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=out, stderr=out, check=True)
        if not wait_for(10, lambda: os.path.exists(pidfile) and os.path.exists(os.path.join(sock, "ctl"))):
            raise RuntimeError("vde_switch did not start: " + self.log("switch.log"))
        self.undo.append(lambda: kill_pid(pidfile))
        self.delay(0)
        self.start_sshd()
        self.echo = self.process(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                                  "--echo", self.there], "echo.log")
        if not wait_for(10, self.reaches):
            raise RuntimeError("the namespace cannot be reached through the link")
        if not wait_for(10, self.listening) or self.sshd.poll() is not None:
            raise RuntimeError("sshd did not start: " + self.log("sshd.log"))

    def process(self, args, log):
        out = open(os.path.join(self.folder, log), "ab")
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
        self.undo.append(lambda: stop(p))
        return p

    def log(self, name):
        try:
            return open(os.path.join(self.folder, name), errors="replace").read()
        except OSError:
            return ""

    def delay(self, round_trip_ms):
        """The wire again with the round trip's delay shared between the two
        directions. The pipe from sleep keeps wirefilter's standard input
        open."""
        if self.wire:
            stop(self.wire)
        sock = os.path.join(self.folder, "switch")
        wire = ["wirefilter", "-v", f"{sock}:tap://{self.tap_b}"]
        # wirefilter takes no delay under a millisecond: a shorter half goes
        # one way only.
        if round_trip_ms >= 2:
            wire += ["-d", f"{round_trip_ms / 2:g}"]
        elif round_trip_ms > 0:
            wire += ["-d", f"LR{round_trip_ms:g}"]
        self.wire = self.process(["sh", "-c", "sleep infinity | exec " + " ".join(wire)], "wire.log")

    def start_sshd(self):
        folder = self.folder
        for key in ("host_key", "user_key"):
            sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, key))
        shutil.copy(os.path.join(folder, "user_key.pub"), os.path.join(folder, "authorized_keys"))
        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", 0o755)
            self.undo.append(lambda: shutil.rmtree("/run/sshd", ignore_errors=True))
        config = os.path.join(folder, "sshd_config")
        with open(config, "w") as out:
            out.write(f"Port 22\nListenAddress {self.there}\nHostKey {folder}/host_key\nPidFile none\n"
                      f"AuthorizedKeysFile {folder}/authorized_keys\nPermitRootLogin prohibit-password\n"
                      "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                      "StrictModes no\nUseDNS no\nMaxStartups 100\nSubsystem sftp internal-sftp\n")
        self.sshd = self.process(["ip", "netns", "exec", self.ns, "/usr/sbin/sshd", "-D", "-e", "-f", config],
                                 "sshd.log")

    def reaches(self):
        """The echo helper answers through the link. (sshd is not asked:
        a connection closed before the key exchange is one that sshd
        counts against the source.)"""
        try:
            socket.create_connection((self.there, ECHO_PORT), 0.5).close()
            return True
        except OSError:
            return False

    def listening(self):
        return "Server listening" in self.log("sshd.log") or self.sshd.poll() is not None

    def ssh_options(self):
        return ["-F", "none", "-i", os.path.join(self.folder, "user_key"), "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]

    def stop(self):
        for undo in reversed(self.undo):
            try:
                undo()
            except Exception as e:  # noqa: BLE001 - the rest is undone all the same
                print(f"  cleanup: {e}", file=sys.stderr)
        self.undo = []


def stop(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def kill_pid(pidfile):
    """The daemon of a pid file, ended and waited for."""
    pid = int(open(pidfile).read().split()[0])
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    wait_for(5, lambda: not os.path.exists(f"/proc/{pid}"))


class Mount:
    """One sshfs mount of the exported folder through the link."""

    def __init__(self, link, exported, point):
        self.link, self.exported, self.point = link, exported, point
        self.client = None

    def up(self):
        """Mounts, trying again once: a connection may meet the link just
        as its wire is started again."""
        try:
            self.mount()
        except RuntimeError as e:
            print(f"  warning: {e}; mounting again", file=sys.stderr)
            self.down()
            self.mount()

    def mount(self):
        os.makedirs(self.point, exist_ok=True)
        options = (f"IdentityFile={self.link.folder}/user_key,StrictHostKeyChecking=no,"
                   "UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR,dir_cache=no")
        log = open(os.path.join(self.link.folder, "sshfs.log"), "ab")
        self.client = subprocess.Popen(["sshfs", "-f", "-o", options, f"root@{self.link.there}:{self.exported}",
                                        self.point], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True)
        if not wait_for(30, lambda: mounted(self.point) or self.client.poll() is not None) \
                or self.client.poll() is not None:
            raise RuntimeError("sshfs did not mount: " + self.link.log("sshfs.log"))

    def down(self):
        if mounted(self.point):
            subprocess.run(["umount", self.point], stderr=subprocess.DEVNULL)
            if mounted(self.point):
                subprocess.run(["umount", "-l", self.point], stderr=subprocess.DEVNULL)
        if self.client:
            try:
                self.client.wait(10)
            except subprocess.TimeoutExpired:
                stop(self.client)
            self.client = None


class Prober:
    """The round trip under load: a one-byte echo every 100 ms."""

    def __init__(self, address):
        self.address = address
        self.samples = []
        self.go = threading.Event()
        self.thread = None

    def measure(self, count, gap):
        out = []
        with socket.create_connection((self.address, ECHO_PORT), 5) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(5)
            while len(out) < count and not (self.thread and self.go.is_set()):
                start = time.monotonic()
                s.sendall(b"x")
                s.recv(1)
                out.append((time.monotonic() - start) * 1000)
                time.sleep(gap)
        return out

    def start(self):
        self.samples = []
        self.go.clear()
        self.thread = threading.Thread(target=lambda: self.samples.extend(self.measure(1 << 30, 0.1)),
                                       daemon=True)
        self.thread.start()

    def finish(self):
        self.go.set()
        self.thread.join()
        self.thread = None
        return self.samples


def echo_server(address):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, ECHO_PORT))
    s.listen(8)

    def serve(c):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with c:
            while True:
                b = c.recv(64)
                if not b:
                    return
                c.sendall(b)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


class Bench:
    def __init__(self, args, work):
        self.args, self.work = args, work
        self.exported = os.path.join(work, "export")
        self.point = os.path.join(work, "mount")
        self.failures = 0
        self.programs = [("agent", args.bin)] + ([("baseline", args.baseline)] if args.baseline else [])

    def lay_out(self, only):
        for name in only:
            root = os.path.join(self.exported, name)
            items, files, size = WORKLOADS[name]
            subprocess.run([self.args.make_tree, root, str(items), str(files), str(size)], check=True,
                           stdout=subprocess.DEVNULL)
        if "noop" in only:  # everything in place: one run of the agent on the local tree
            root = os.path.join(self.exported, "noop")
            self.put_program(root, self.args.bin)
            self.agent_run(os.path.join(root, "server"), root)
            subprocess.run(["rsync", "-a", os.path.join(root, "server", "master") + "/",
                            os.path.join(self.work, "rsync-noop") + "/"], check=True)

    def put_program(self, root, binary):
        """The agent in the server's own folder, as a copy (SFTP does not
        hand the client a link's target)."""
        target = os.path.join(root, "server", "KOVRA", "WSTENDER.EXE")
        marker = target + ".from"
        if os.path.exists(marker) and open(marker).read() == binary and os.path.exists(target):
            return
        shutil.copy2(binary, target + ".new")
        os.replace(target + ".new", target)
        with open(marker, "w") as out:
            out.write(binary)

    def reset(self, name):
        root = os.path.join(self.exported, name)
        kovra = os.path.join(root, "server", "KOVRA")
        for entry in os.listdir(kovra):
            if entry.startswith("AGENT") and entry.endswith((".LOG", ".LCK")):
                os.remove(os.path.join(kovra, entry))
        sched = os.path.join(root, "c", "SCHED.CNF")
        if os.path.exists(sched):
            os.remove(sched)
        if name != "noop":
            shutil.rmtree(os.path.join(root, "c", "I1"), ignore_errors=True)

    def timed(self, cmd, env=None, what=""):
        """The wall time of cmd; a run that fails is reported and run once
        more (its time would not be the workload's)."""
        for attempt in (1, 2):
            start = time.monotonic()
            r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=self.args.timeout)
            wall = time.monotonic() - start
            if r.returncode == 0:
                return wall
            print(f"  warning: {what or cmd[0]} ended with {r.returncode}: "
                  f"{r.stderr.decode(errors='replace').strip()[-300:]}", file=sys.stderr)
        self.failures += 1
        return wall

    def agent_run(self, server, root):
        env = {"PATH": "/usr/bin:/bin", "KOVRA_DRIVE_C": os.path.join(root, "c"), "KOVRA_DRIVE_F": server}
        return self.timed([os.path.join(server, "KOVRA", "WSTENDER.EXE"), "/G=BENCH"], env, "the agent")

    def sftp_run(self, root, binary=None):
        url = f"sftp://root@{self.link.there}{os.path.join(root, 'server')}"
        env = {"PATH": "/usr/bin:/bin", "KOVRA_DRIVE_C": os.path.join(root, "c"), "KOVRA_DRIVE_F": url,
               "KOVRA_AGENT_DIR": "F:\\KOVRA", "KOVRA_SSH_OPTIONS": " ".join(self.link.ssh_options())}
        if os.environ.get("KOVRA_SFTP_TRACE"):
            # The serial round trips of each run, appended to <file>.<workload>.
            env["KOVRA_SFTP_TRACE"] = os.environ["KOVRA_SFTP_TRACE"] + "." + os.path.basename(root)
        return self.timed([binary or self.args.bin, "/G=BENCH"], env, "the agent over SFTP")

    def side(self, side, name):
        """One run of one side on one workload; the wall time in seconds."""
        root = os.path.join(self.exported, name)
        self.reset(name)
        if side == "agent sftp":
            return self.sftp_run(root)
        if side == "baseline sftp":
            return self.sftp_run(root, self.args.sftp_baseline)
        for label, binary in self.programs:
            if side == label:
                self.put_program(root, binary)
                return self.agent_run(os.path.join(self.point, name, "server"), root)
        dst = os.path.join(self.work, "rsync-" + name)
        if name != "noop":
            shutil.rmtree(dst, ignore_errors=True)
        if side == "rsync mount":
            return self.timed(["rsync", "-a", os.path.join(self.point, name, "server", "master") + "/", dst + "/"])
        source = os.path.join(root, "server", "master") + "/"
        ssh = " ".join(["ssh"] + self.link.ssh_options())
        return self.timed(["rsync", "-a", "-e", ssh, f"root@{self.link.there}:{source}", dst + "/"])

    def meet_names(self, names):
        """Every name of these trees looked up once through the mount: the
        kernel of a fresh mount looks names up one at a time, later runs
        only confirm them (and those confirmations overlap)."""
        for name in names:
            for top, dirs, files in os.walk(os.path.join(self.point, name)):
                for entry in files:
                    os.lstat(os.path.join(top, entry))

    def run(self):
        args = self.args
        only = [w for w in ("noop", "fresh", "big") if w in args.only.split(",")]
        self.lay_out(only)
        sides = [label for label, _ in self.programs] + ["agent sftp", "rsync mount", "rsync ssh"]
        if args.sftp_baseline:
            sides.insert(sides.index("agent sftp"), "baseline sftp")
        if args.sides:
            sides = [s for s in sides if s in args.sides.split(",")]
        mount_sides = [s for s in sides if s not in ("rsync ssh", "agent sftp", "baseline sftp")]
        folder = os.path.join(self.work, "link")
        os.makedirs(folder)
        self.link = Link(folder)
        mount = Mount(self.link, self.exported, self.point)
        rows = []
        try:
            self.link.start()
            prober = Prober(self.link.there)
            for rtt in [float(x) for x in args.round_trips.split(",")]:
                self.link.delay(rtt)
                if not wait_for(10, self.link.reaches):
                    raise RuntimeError("the link did not come back")
                idle = statistics.median(prober.measure(20, 0.02))
                repeat = args.repeat_slow if rtt >= args.slow_from else args.repeat
                print(f"round trip {rtt:g} ms asked, idle {idle:.2f} ms; {repeat} run(s) of each", flush=True)
                prober.start()
                cold = {}
                if "noop" in only and not args.no_cold:
                    for n, s in enumerate(mount_sides):
                        if n:
                            mount.down()
                        mount.up()
                        cold[s] = self.side(s, "noop")
                        print(f"  first login after mounting, {s}: {cold[s]:.2f} s", flush=True)
                    # The last of these mounts has met every name of the no-op; the
                    # other trees' names are met once before the counted runs.
                    self.meet_names(w for w in only if w != "noop")
                else:
                    mount.up()
                    self.meet_names(only)
                results = {(w, s): [] for w in only for s in sides}
                for i in range(repeat):
                    for w in only:
                        for k in range(len(sides)):
                            s = sides[(i + k) % len(sides)]
                            t = self.side(s, w)
                            results[(w, s)].append(t)
                            print(f"  {NAMES[w]:<6} {s:<12} {t:7.2f} s", flush=True)
                mount.down()
                loaded = prober.finish()
                under = statistics.median(loaded) if loaded else float("nan")
                print(f"  round trip under load: median {under:.2f} ms of {len(loaded)}", flush=True)
                rows.append((rtt, idle, under, repeat, cold,
                             {key: statistics.median(v) for key, v in results.items()}))
        finally:
            mount.down()
            self.link.stop()
        self.table(rows, only, sides, mount_sides)
        return 0 if self.failures == 0 else 1

    def table(self, rows, only, sides, mount_sides):
        heads = {"agent": "agent (sshfs)", "baseline": "baseline agent (sshfs)", "agent sftp": "agent (SFTP)",
                 "baseline sftp": "baseline agent (SFTP)",
                 "rsync mount": "rsync -a from the mount", "rsync ssh": "rsync -a over ssh"}
        print()
        print("| round trip (under load) | runs | workload | " + " | ".join(heads[s] for s in sides)
              + " | agent (sshfs) / rsync over ssh | agent (SFTP) / rsync over ssh |")
        print("|---|---:|---|" + "---:|" * (len(sides) + 2))
        for rtt, idle, under, repeat, cold, med in rows:
            lead = f"{under:.2f} ms ({rtt:g} asked)"
            for w in only:
                cells = [f"{med[(w, s)]:.2f} s" for s in sides]
                def over(side):
                    if (w, side) not in med or (w, "rsync ssh") not in med:
                        return "-"
                    return f"{med[(w, side)] / med[(w, 'rsync ssh')]:.2f}"
                print(f"| {lead} | {repeat} | {NAMES[w]} | " + " | ".join(cells)
                      + f" | {over('agent')} | {over('agent sftp')} |")
            if cold and "agent" in cold and ("noop", "rsync ssh") in med:
                cells = [f"{cold[s]:.2f} s" if s in cold else "-" for s in sides]
                ratio = cold["agent"] / med[("noop", "rsync ssh")]
                print(f"| {lead} | 1 | no-op, first after mounting | " + " | ".join(cells)
                      + f" | {ratio:.2f} | - |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--make-tree", required=True)
    parser.add_argument("--baseline", default="", help="another build's wstender, run beside this one")
    parser.add_argument("--sides", default="",
                        help="only these sides (agent,baseline,baseline sftp,agent sftp,rsync mount,rsync ssh)")
    parser.add_argument("--sftp-baseline", default="",
                        help="another build's wstender, run straight over SFTP beside this one")
    parser.add_argument("--round-trips", default="0,1,5,20")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--repeat-slow", type=int, default=1)
    parser.add_argument("--slow-from", type=float, default=20)
    parser.add_argument("--only", default="noop,fresh,big")
    parser.add_argument("--no-cold", action="store_true")
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--work", default="")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.make_tree = os.path.abspath(args.make_tree)
    args.baseline = os.path.abspath(args.baseline) if args.baseline else ""
    args.sftp_baseline = os.path.abspath(args.sftp_baseline) if args.sftp_baseline else ""
    work = args.work or tempfile.mkdtemp(prefix="kovra-delay.", dir="/var/tmp")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return Bench(args, work).run()
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--echo":
        echo_server(sys.argv[2])
    else:
        sys.exit(main())
