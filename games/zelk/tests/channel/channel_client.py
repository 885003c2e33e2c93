#!/usr/bin/env python3
"""A control-channel client that is not ours: it speaks the protocol to the
built game over loopback. It starts the game on a free port with a token,
logs in, spawns a box, reads it back, subscribes to frames, fetches the
recording, replays it in a second run of the program and quits both.

Usage: channel_client.py <path to the game>
"""

import json
import os
import re
import secrets
import socket
import subprocess
import sys
import threading
import time

DEADLINE = 600.0  # seconds for the whole script; the game draws on a software device


class Game:
    def __init__(self, program, token):
        env = dict(os.environ)
        env["OSTREL_HOST_TOKEN"] = token
        env.pop("OSTREL_HOST", None)
        self.process = subprocess.Popen(
            [program, "--host", "127.0.0.1:0"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=env,
        )
        GAMES.append(self)
        self.log = []
        self.port = None
        ready = threading.Event()

        def read_log():
            for raw in self.process.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.log.append(line)
                found = re.search(r"host: listening on 127\.0\.0\.1:(\d+)$", line)
                if found and self.port is None:
                    self.port = int(found.group(1))
                    ready.set()
            ready.set()

        threading.Thread(target=read_log, daemon=True).start()
        if not ready.wait(20) or self.port is None:
            self.fail("the game did not start listening")

    def fail(self, why):
        self.process.kill()
        print("\n".join(self.log[-40:]), file=sys.stderr)
        raise SystemExit(why)

    def wait(self):
        try:
            status = self.process.wait(120)
        except subprocess.TimeoutExpired:
            self.fail("the game did not end after quit")
        if status != 0:
            self.fail("exit status %d" % status)


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.buffer = b""
        self.next_id = 0

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise SystemExit("the game closed the connection")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(text)

    def calls(self, *requests):
        """Sends the requests in one write, so that one frame answers them
        all (frames are slow on a software device); the answers, in order."""
        text = ""
        ids = []
        for cmd, members in requests:
            self.next_id += 1
            request = {"id": self.next_id, "cmd": cmd}
            request.update(members)
            text += json.dumps(request) + "\n"
            ids.append(self.next_id)
        self.sock.sendall(text.encode())
        answers = []
        while len(answers) < len(ids):
            answer = self.line()
            if "event" in answer:
                continue
            if answer.get("id") != ids[len(answers)]:
                raise SystemExit("answer to another request: %r" % answer)
            answers.append(answer)
        return answers

    def results(self, *requests):
        out = []
        for (cmd, _), answer in zip(requests, self.calls(*requests)):
            if not answer.get("ok"):
                raise SystemExit("%s failed: %s" % (cmd, answer.get("error")))
            out.append(answer.get("result"))
        return out


GAMES = []


def main():
    try:
        run(sys.argv[1])
    finally:
        for game in GAMES:
            if game.process.poll() is None:
                game.process.kill()


def run(program):
    start = time.monotonic()
    token = secrets.token_hex(16)

    game = Game(program, token)
    client = Client(game.port)
    refused, wrong, hello = client.calls(("state", {}), ("hello", {"token": token + "x"}), ("hello", {"token": token}))
    if refused.get("ok") or refused.get("error") != "send hello with the right token first":
        game.fail("a request before login was not refused: %r" % refused)
    if wrong.get("ok"):
        game.fail("a wrong token logged in")
    hello = hello.get("result") or {}
    if hello.get("engine") != "ostrel" or hello.get("protocol") != 1 or hello.get("host") != "127.0.0.1:%d" % game.port:
        game.fail("unexpected hello: %r" % hello)

    box_components = {
        "Name": {"name": "python box"},
        "Transform": {"position": [0, 4, 0]},
        "Mesh": {"asset": "@cube"},
        "Collider": {"box": [1, 1, 1]},
        "RigidBody": {},
    }
    [box] = client.results(("spawn", {"components": box_components}))
    got, listed, _ = client.results(
        ("get", {"entity": box, "component": "Name"}), ("entities", {"with": ["Name"]}), ("subscribe", {"frames": True})
    )
    if got != {"name": "python box"}:
        game.fail("the box reads back as %r" % got)
    listed = [e for e in listed if e.get("name") == "python box"]
    if len(listed) != 1 or listed[0]["entity"] != box:
        game.fail("the box is not listed: %r" % listed)
    frames = 0
    while frames < 2:
        event = client.line()
        if event.get("event") == "frame":
            frames += 1
            if "total_ms" not in event["frame"]:
                game.fail("a frame event without statistics: %r" % event)

    # The run so far, replayed by another run of the program.
    _, _, recording = client.results(("subscribe", {"frames": False}), ("pause", {}), ("recording", {"full": True}))
    if len(recording["frames"]) < 3:
        game.fail("a short recording: %d frames" % len(recording["frames"]))
    second = Game(program, token)
    other = Client(second.port)
    _, replayed, again, _ = other.results(
        ("hello", {"token": token}),
        ("replay", {"recording": recording}),
        ("entities", {"with": ["Name"]}),
        ("quit", {}),
    )
    if replayed["first_mismatch"] is not None or replayed["frame"] < len(recording["frames"]):
        second.fail("the replay in a fresh run differs: %r" % replayed)
    again = [e for e in again if e.get("name") == "python box"]
    if len(again) != 1 or again[0]["entity"] != box:
        second.fail("the replayed run has no box %d: %r" % (box, again))
    second.wait()

    client.results(("quit", {}))
    game.wait()
    for line in game.log + second.log:
        if token in line:
            raise SystemExit("the token appeared in the log")
    if time.monotonic() - start > DEADLINE:
        raise SystemExit("the script took too long")
    print("the client spoke to the game: box %d, %d frames replayed" % (box, replayed["frame"]))


if __name__ == "__main__":
    main()
