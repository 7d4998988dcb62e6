#!/usr/bin/env python3
"""A loopback WebSocket topic server for the bridge tests.

Prints "PORT <n>" once listening, then one line "RECV <frame>" for every text frame it
receives. Subscription commands on "/cmd" keep a topic set per connection; any other frame
is passed to every connection subscribed to its "__topic". After each subscription command
it prints "SUB <channels>" once the change is in effect. Each connection's handler prints
"OPEN" when it starts and "CLOSED" after the last frame of that connection is printed.

With "--skyplot REQ RESP" it also stands in for a sky-plot channel service: every text
published on REQ ("KEY;x,y,z" as "__msg") is printed as "SKYREQ <text>" and answered on RESP
with "KEY;" and the fixed sky-plot lines below, as the test asks on standard input:
"mode now" answers at once, "mode late" holds each request ("HELD <key>") until "release",
"mode never" answers nothing. Each command is acknowledged with "OK <command>".
"""
import asyncio
import json
import sys

import websockets

subs = {}

# One line per satellite with a run of blanks and a single-field line, as a calculator writes.
SKY_LINES = "G01 45.1 120.3\nG10  30.0 60.0\nC01 20.5 10.0\nR05 10.0 5.0\nX1\n"
sky = {"req": None, "resp": None, "mode": "now", "held": []}


async def publish(topic, msg):
    frame = json.dumps({"__topic": topic, "__msg": msg})
    for other, topics in list(subs.items()):
        if topic in topics:
            await other.send(frame)


async def answer(key):
    await publish(sky["resp"], key + ";" + SKY_LINES)


async def on_sky_request(text):
    print("SKYREQ " + text, flush=True)
    key = text.split(";", 1)[0]
    if sky["mode"] == "now":
        await answer(key)
    elif sky["mode"] == "late":
        sky["held"].append(key)
        print("HELD " + key, flush=True)


async def on_command(line):
    words = line.split()
    if len(words) == 2 and words[0] == "mode":
        sky["mode"] = words[1]
    elif words == ["release"]:
        held, sky["held"] = sky["held"], []
        for key in held:
            await answer(key)
    print("OK " + line, flush=True)


def read_commands(loop):
    line = sys.stdin.readline()
    if not line:
        loop.remove_reader(sys.stdin.fileno())
        return
    loop.create_task(on_command(line.strip()))


async def handler(ws, path=None):
    subs[ws] = set()
    # Each connection's frames are printed before its "CLOSED": a test waits for that line
    # before it counts what the connection sent.
    print("OPEN", flush=True)
    try:
        async for msg in ws:
            if not isinstance(msg, str):
                continue
            print("RECV " + msg, flush=True)
            try:
                v = json.loads(msg)
            except ValueError:
                continue
            topic = v.get("__topic", "")
            if topic == "/cmd":
                chans = [c.strip() for c in str(v.get("channels", "")).split(",") if c.strip()]
                if v.get("cmd") == "subscribe":
                    subs[ws].update(chans)
                elif v.get("cmd") == "unsubscribe":
                    subs[ws].difference_update(chans)
                print("SUB " + ",".join(sorted(subs[ws])), flush=True)
                continue
            if sky["req"] is not None and topic == sky["req"]:
                await on_sky_request(str(v.get("__msg", "")))
            for other, topics in list(subs.items()):
                if topic in topics:
                    await other.send(msg)
    except websockets.ConnectionClosed:
        pass
    finally:
        subs.pop(ws, None)
        print("CLOSED", flush=True)


async def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--skyplot":
        sky["req"], sky["resp"] = sys.argv[2], sys.argv[3]
        loop = asyncio.get_running_loop()
        loop.add_reader(sys.stdin.fileno(), read_commands, loop)
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
