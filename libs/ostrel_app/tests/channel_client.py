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
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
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

    def call(self, cmd, **members):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        request.update(members)
        self.sock.sendall((json.dumps(request) + "\n").encode())
        while True:
            answer = self.line()
            if "event" in answer:
                continue
            if answer.get("id") != self.next_id:
                raise SystemExit("answer to another request: %r" % answer)
            return answer

    def result(self, cmd, **members):
        answer = self.call(cmd, **members)
        if not answer.get("ok"):
            raise SystemExit("%s failed: %s" % (cmd, answer.get("error")))
        return answer.get("result")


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
    refused = client.call("state")
    if refused.get("ok") or refused.get("error") != "send hello with the right token first":
        game.fail("a request before login was not refused: %r" % refused)
    wrong = client.call("hello", token=token + "x")
    if wrong.get("ok"):
        game.fail("a wrong token logged in")
    hello = client.result("hello", token=token)
    if hello["engine"] != "ostrel" or hello["protocol"] != 1 or hello["host"] != "127.0.0.1:%d" % game.port:
        game.fail("unexpected hello: %r" % hello)

    box = client.result(
        "spawn",
        components={
            "Name": {"name": "python box"},
            "Transform": {"position": [0, 4, 0]},
            "Mesh": {"asset": "@cube"},
            "Collider": {"box": [1, 1, 1]},
            "RigidBody": {},
        },
    )
    got = client.result("get", entity=box, component="Name")
    if got != {"name": "python box"}:
        game.fail("the box reads back as %r" % got)
    listed = [e for e in client.result("entities", **{"with": ["Name"]}) if e.get("name") == "python box"]
    if len(listed) != 1 or listed[0]["entity"] != box:
        game.fail("the box is not listed: %r" % listed)

    client.result("subscribe", frames=True)
    frames = 0
    while frames < 3:
        event = client.line()
        if event.get("event") == "frame":
            frames += 1
            if "total_ms" not in event["frame"]:
                game.fail("a frame event without statistics: %r" % event)
    client.result("subscribe", frames=False)

    # The run so far, replayed by another run of the program.
    client.result("pause")
    recording = client.result("recording", full=True)
    if len(recording["frames"]) < 3:
        game.fail("a short recording: %d frames" % len(recording["frames"]))
    second = Game(program, token)
    other = Client(second.port)
    other.result("hello", token=token)
    replayed = other.result("replay", recording=recording)
    if replayed["first_mismatch"] is not None or replayed["frame"] < len(recording["frames"]):
        second.fail("the replay in a fresh run differs: %r" % replayed)
    again = [e for e in other.result("entities", **{"with": ["Name"]}) if e.get("name") == "python box"]
    if len(again) != 1 or again[0]["entity"] != box:
        second.fail("the replayed run has no box %d: %r" % (box, again))
    other.result("quit")
    second.wait()

    client.result("quit")
    game.wait()
    for line in game.log + second.log:
        if token in line:
            raise SystemExit("the token appeared in the log")
    if time.monotonic() - start > DEADLINE:
        raise SystemExit("the script took too long")
    print("the client spoke to the game: box %d, %d frames replayed" % (box, replayed["frame"]))


if __name__ == "__main__":
    main()
