#!/usr/bin/python3
"""Opens the report page in a running headless chromium through the DevTools
protocol and says what a reader would meet there, as one JSON object on
standard output:

  errors      what the page's console said at level error, and uncaught
              exceptions, from the start of its load
  bars        the charts' bars: activity and error blocks over time, item bars
  overflow    how many pixels the page is wider than the window (0: none)
  stations    the table's first column, top to bottom, at load and after each
              --click on a column header (a real mouse click at the header)
  sort        the header's aria-sort after each click
  screenshot  the whole page as PNG into --screenshot, and as PDF beside it
              as printed (pdf: its size in bytes)

Only the standard library: the DevTools websocket is spoken here (RFC 6455,
text frames, client frames masked). Usage:

  report_page_check.py --port PORT --page FILE --screenshot PNG [--click HEADER]...
"""
import argparse
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.request


class DevTools:
    def __init__(self, port, path, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
            ).encode()
        )
        self.buffer = bytearray()
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        end = self.buffer.index(b"\r\n\r\n")
        status = bytes(self.buffer[:end]).split(b"\r\n")[0]
        if b" 101 " not in status:
            raise RuntimeError(f"websocket refused: {status!r}")
        del self.buffer[: end + 4]
        self.next_id = 0
        self.events = []

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise RuntimeError("DevTools closed the connection")
        self.buffer += chunk

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        out = bytes(self.buffer[:n])
        del self.buffer[:n]
        return out

    def _send(self, opcode, payload):
        header = bytearray([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header.append(0x80 | 126)
            header += struct.pack("!H", n)
        else:
            header.append(0x80 | 127)
            header += struct.pack("!Q", n)
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(header) + mask + masked)

    def _message(self):
        message = bytearray()
        while True:
            b0, b1 = self._take(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            data = self._take(n)
            if mask:
                data = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
            if opcode == 8:
                raise RuntimeError("DevTools closed the websocket")
            if opcode == 9:
                self._send(10, data)
                continue
            if opcode in (0, 1, 2):
                message += data
                if b0 & 0x80:
                    return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        ident = self.next_id
        self._send(1, json.dumps({"id": ident, "method": method, "params": params}).encode())
        while True:
            m = self._message()
            if m.get("id") == ident:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, method, seconds):
        deadline = time.monotonic() + seconds
        while True:
            for e in self.events:
                if e.get("method") == method:
                    return e
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {method} within {seconds} s")
            self.events.append(self._message())

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")


def console_errors(events):
    errors = []
    for e in events:
        method, params = e.get("method"), e.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            errors.append(" ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            errors.append(details.get("exception", {}).get("description", details.get("text", "exception")))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            errors.append(params["entry"].get("text", ""))
    return errors


STATIONS = "Array.from(document.querySelectorAll('#station-table tbody tr')).map(r => r.cells[0].getAttribute('data-v'))"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--click", action="append", default=[])
    parser.add_argument("--width", type=int, default=1366)
    args = parser.parse_args()

    with urllib.request.urlopen(f"http://127.0.0.1:{args.port}/json/list", timeout=20) as answer:
        targets = json.load(answer)
    page = next(t for t in targets if t.get("type") == "page")
    path = page["webSocketDebuggerUrl"].split(str(args.port), 1)[1]
    tools = DevTools(args.port, path, timeout=30)
    for domain in ("Runtime", "Log", "Page"):
        tools.call(f"{domain}.enable")
    tools.call("Emulation.setDeviceMetricsOverride", width=args.width, height=800, deviceScaleFactor=1, mobile=False)
    tools.call("Page.navigate", url="file://" + os.path.abspath(args.page))
    tools.wait_event("Page.loadEventFired", 30)

    report = {
        "bars": tools.evaluate(
            "({activity: document.querySelectorAll('#logins rect.bar.activity').length,"
            " error: document.querySelectorAll('#logins rect.bar.error').length,"
            " items: document.querySelectorAll('#items rect.bar').length})"
        ),
        "overflow": tools.evaluate("document.documentElement.scrollWidth - window.innerWidth"),
        "stations": [tools.evaluate(STATIONS)],
        "sort": [],
    }
    for header in args.click:
        box = tools.evaluate(
            "(() => { const b = Array.from(document.querySelectorAll('#station-table thead button'))"
            f".find(b => b.textContent === {json.dumps(header)}); b.scrollIntoView({{block: 'center'}});"
            " const r = b.getBoundingClientRect(); return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()"
        )
        for kind in ("mousePressed", "mouseReleased"):
            tools.call("Input.dispatchMouseEvent", type=kind, x=box["x"], y=box["y"], button="left", clickCount=1)
        report["stations"].append(tools.evaluate(STATIONS))
        report["sort"].append(
            tools.evaluate(
                "Array.from(document.querySelectorAll('#station-table thead th'))"
                f".find(th => th.textContent === {json.dumps(header)}).getAttribute('aria-sort')"
            )
        )

    tools.evaluate("window.scrollTo(0, 0)")
    height = tools.evaluate("document.documentElement.scrollHeight")
    shot = tools.call(
        "Page.captureScreenshot",
        format="png",
        captureBeyondViewport=True,
        clip={"x": 0, "y": 0, "width": args.width, "height": height, "scale": 1},
    )
    os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
    with open(args.screenshot, "wb") as out:
        out.write(base64.b64decode(shot["data"]))
    pdf = tools.call("Page.printToPDF", printBackground=True, preferCSSPageSize=False)
    pdf_bytes = base64.b64decode(pdf["data"])
    with open(os.path.splitext(args.screenshot)[0] + ".pdf", "wb") as out:
        out.write(pdf_bytes)
    report["screenshot"] = args.screenshot
    report["pdf"] = len(pdf_bytes)
    report["errors"] = console_errors(tools.events)
    json.dump(report, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
