#!/usr/bin/env python3
"""200 agents at once against one server directory.

Lays out one server (drive F:, agent directory F:\\KOVRA) and one workstation
drive per agent in a temporary folder, starts every agent at the same moment
and measures the wall time until the last one has ended. Each agent installs
one item of FILES files (one "Installing" and FILES "Adding File" activity
events) and meets one missing source directory (one error event), so it
logs FILES + 2 events. Afterwards the shared logs are checked: one heading
each, every agent's block exactly once, whole and in order, no temporary log
and no lock file left.

    bench/agents/run_agents.py --bin build/release/wstender [--agents 200] [--files 18]

Exit status 0 when every block landed, 1 otherwise.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HEADER = b"Velmorand LAN Manager 1.0"


def scramble(text: bytes) -> bytes:
    return bytes((b * 16) % 255 for b in text)


def field(text: bytes, width: int, scrambled: bool) -> bytes:
    data = scramble(text) if scrambled else text
    return data[:width].ljust(width, b" ")


def i16(value: int) -> bytes:
    return (value & 0xFFFF).to_bytes(2, "little")


def group_record(name, key, number, items, header=False):
    rec = field(name, 30, not header) + field(key, 16, not header) + i16(number)
    rec += i16(0) + b"".join(i16(i) for i in items) + i16(0) * (100 - len(items))
    assert len(rec) == 250
    return rec


def program_record(number, title, source, dest, header=False):
    rec = field(title, 60, not header) + i16(number)
    rec += field(source, 128, not header) + field(dest, 128, not header)
    rec += i16(-1) + i16(-1) + bytes(214)
    assert len(rec) == 536
    return rec


def list_entry(name, action, attribute, header=False):
    rec = field(name, 13, not header) + i16(action) + i16(attribute)
    assert len(rec) == 17
    return rec


def event(subject: str, message: str) -> str:
    column = subject[-30:].ljust(32)
    return "  " + column + message


def blocks(text: str, heading: str, problems: list, what: str):
    if not text.startswith(heading):
        problems.append(f"{what}: heading missing")
        return {}
    rest = text[len(heading):]
    if heading.split("\r\n")[0] in rest:
        problems.append(f"{what}: a second heading")
    found, current = {}, None
    for line in rest.split("\r\n")[:-1]:
        if line.startswith("Station: "):
            current = line[9:line.index("  ")]
            if current in found:
                problems.append(f"{what}: second block of {current}")
            found[current] = []
        elif current is None:
            problems.append(f"{what}: event line before a station line")
        else:
            found[current].append(line)
    return found


def read_text(path):
    try:
        with open(path, encoding="latin-1", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def write_configuration(kovra, master, files, size):
    """The agent's directory of the benchmarks: the programs every run
    installs or names, one item (4, Word) of the given master files, one
    item (5, Gone) whose master directory is missing, group Default."""
    # The programs that every run installs (the task scheduler) or names;
    # without them each run would log copy errors.
    for name in ("PLANRUNR.EXE", "SCREEN.INI", "PLANRUNW.EXE", "GUARDTSR.EXE"):
        with open(os.path.join(kovra, name), "wb") as out:
            out.write(b"stand-in\r\n")
    for name in files:
        with open(os.path.join(master, name), "wb") as out:
            out.write(b"x" * size)
    with open(os.path.join(kovra, "PROTITLE.CNF"), "wb") as out:
        out.write(program_record(0, HEADER, b"", b"", header=True))
        out.write(program_record(4, b"Word", b"F:\\MASTER\\WORD", b"C:\\WORD"))
        out.write(program_record(5, b"Gone", b"F:\\GONE", b"C:\\GONE"))
    with open(os.path.join(kovra, "4.ACF"), "wb") as out:
        out.write(list_entry(b"Word", 0, 0, header=True))
        for name in files:
            out.write(list_entry(name.encode(), 1, 0x20))
    with open(os.path.join(kovra, "5.ACF"), "wb") as out:
        out.write(list_entry(b"Gone", 0, 0, header=True) + list_entry(b"A.TXT", 1, 0x20))
    with open(os.path.join(kovra, "NETGROUP.CNF"), "wb") as out:
        out.write(group_record(HEADER, b"", 0, [], header=True))
        out.write(group_record(b"Default", b"DEFAULT", 7, [4, 5]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="the built wstender")
    parser.add_argument("--agents", type=int, default=200)
    parser.add_argument("--files", type=int, default=18)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="kovra-bench-")
    server = os.path.join(root, "server")
    kovra = os.path.join(server, "KOVRA")
    master = os.path.join(server, "MASTER", "WORD")
    os.makedirs(kovra)
    os.makedirs(master)
    os.symlink(os.path.abspath(args.bin), os.path.join(kovra, "WSTENDER.EXE"))

    files = [f"FILE{i:04d}.TXT" for i in range(args.files)]
    write_configuration(kovra, master, files, 2048)

    env_base = {
        "PATH": "/usr/bin:/bin",
        "KOVRA_DRIVE_F": server,
        "ASAN_OPTIONS": "detect_leaks=0",
    }
    drives = []
    for i in range(args.agents):
        drive = os.path.join(root, f"ws{i:03d}")
        os.makedirs(os.path.join(drive, "WORK"))
        drives.append(drive)

    agent = os.path.join(kovra, "WSTENDER.EXE")
    started = time.monotonic()
    procs = []
    for i, drive in enumerate(drives):
        env = dict(env_base, KOVRA_DRIVE_C=drive)
        procs.append(subprocess.Popen([agent, "/Q", f"/S=WS{i:03d}"], env=env,
                                      cwd=os.path.join(drive, "WORK"),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
    statuses = [p.wait() for p in procs]
    wall = time.monotonic() - started

    problems = []
    if any(statuses):
        problems.append(f"exit statuses other than 0: {sorted(set(statuses))}")
    activity = blocks(read_text(os.path.join(kovra, "AGENT.LOG")),
                      "Kovra Log\r\n" + "-" * 32 + "\r\n\r\n", problems, "AGENT.LOG")
    errors = blocks(read_text(os.path.join(kovra, "AGENTERR.LOG")),
                    "Kovra Error Log\r\n" + "-" * 38 + "\r\n\r\n", problems, "AGENTERR.LOG")
    want_activity = [event("Word", "Installing")] + [event("C:\\WORD\\" + n, "Adding File") for n in files]
    want_error = [event("F:\\GONE\\", "Source Directory Not Found!")]
    for i in range(args.agents):
        station = f"WS{i:03d}"
        if activity.get(station) != want_activity:
            problems.append(f"AGENT.LOG: block of {station} missing or not whole")
        if errors.get(station) != want_error:
            problems.append(f"AGENTERR.LOG: block of {station} missing or not whole")
    left = [n for n in os.listdir(kovra) if re.fullmatch(r"\d+\.LOG|.*\.LCK", n, re.I)]
    if left:
        problems.append(f"left behind: {left}")

    events = args.agents * (len(files) + 2)
    print(f"agents: {args.agents}, events per agent: {len(files) + 2}, events logged: {events}")
    print(f"wall time until all ended: {wall:.2f} s")
    print("blocks: " + ("every block landed exactly once, whole" if not problems else "PROBLEMS"))
    for p in problems[:20]:
        print("  " + p)
    if args.keep:
        print(f"kept {root}")
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
