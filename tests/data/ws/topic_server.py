#!/usr/bin/env python3
"""A loopback WebSocket topic server for the bridge tests.

Prints "PORT <n>" once listening, then one line "RECV <frame>" for every text frame it
receives. Subscription commands on "/cmd" keep a topic set per connection; any other frame
is passed to every connection subscribed to its "__topic".
"""
import asyncio
import json

import websockets

subs = {}


async def handler(ws, path=None):
    subs[ws] = set()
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
                continue
            for other, topics in list(subs.items()):
                if topic in topics:
                    await other.send(msg)
    except websockets.ConnectionClosed:
        pass
    finally:
        subs.pop(ws, None)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
