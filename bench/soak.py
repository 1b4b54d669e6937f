#!/usr/bin/env python3
"""Soak: mixed traffic with client aborts, slow readers, upstream faults and
management commands against one tessary process (usually the sanitizer
build), then a stop by SIGTERM and a count of the rows it kept.

usage: bench/soak.py BINARY SECONDS [WORKERS]
Prints resident memory and open descriptors at the start and the end, the
answers against the request rows, and every sanitizer report on stderr.
"""
import asyncio
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

TOKEN = "0123456789abcdef0123456789abcdef"
BIG_EVENT = b"event: content_block_delta\ndata: " + b"x" * (17 * 1024 * 1024)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- upstream

def sse_events(model):
    start = {"type": "message_start", "message": {"id": "msg_soak", "model": model, "role": "assistant",
                                                  "content": [], "usage": {"input_tokens": 5, "output_tokens": 1}}}
    yield f"event: message_start\ndata: {json.dumps(start)}\n\n"
    yield 'event: content_block_start\ndata: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}\n\n'
    for i in range(20):
        yield f'event: content_block_delta\ndata: {{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"w{i} "}}}}\n\n'
    yield 'event: content_block_stop\ndata: {"type":"content_block_stop","index":0}\n\n'
    yield 'event: message_delta\ndata: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":20}}\n\n'
    yield 'event: message_stop\ndata: {"type":"message_stop"}\n\n'


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return method, path, headers, body


async def upstream(reader, writer, foreign_port, stats):
    try:
        while True:
            method, path, headers, body = await read_request(reader)
            request = json.loads(body or b"{}")
            fault = "none"
            if path.startswith("/fault") and random.random() < 0.4:
                fault = random.choice(["cut", "stall", "500", "redirect", "oversized"])
            stats[fault] = stats.get(fault, 0) + 1
            if fault == "500":
                payload = b'{"type":"error","error":{"type":"api_error","message":"soak"}}'
                writer.write(b"HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(payload), payload))
            elif fault == "redirect":
                writer.write(b"HTTP/1.1 307 Temporary Redirect\r\nlocation: http://127.0.0.1:%d/v1/messages\r\ncontent-length: 0\r\n\r\n" % foreign_port)
            elif fault == "stall":
                await asyncio.sleep(3)
                fault = "none"
            if fault in ("500", "redirect"):
                await writer.drain()
                continue
            if not request.get("stream"):
                payload = json.dumps({"id": "msg_soak", "type": "message", "role": "assistant", "model": request.get("model", "m"),
                                      "content": [{"type": "text", "text": "ok"}], "stop_reason": "end_turn",
                                      "usage": {"input_tokens": 5, "output_tokens": 2}}).encode()
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(payload), payload))
                await writer.drain()
                continue
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")
            events = list(sse_events(request.get("model", "m")))
            for i, event in enumerate(events):
                if fault == "cut" and i == 5:
                    writer.close()
                    return
                if fault == "oversized" and i == 3:
                    for at in range(0, len(BIG_EVENT), 1 << 20):
                        piece = BIG_EVENT[at:at + (1 << 20)]
                        writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                        await writer.drain()
                    writer.close()
                    return
                data = event.encode()
                writer.write(b"%x\r\n%s\r\n" % (len(data), data))
                await writer.drain()
                await asyncio.sleep(0.005)
            writer.write(b"0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def foreign(reader, writer, stats):
    try:
        _, _, headers, _ = await read_request(reader)
        if "x-api-key" in headers or "authorization" in headers:
            stats["key_leaked"] = stats.get("key_leaked", 0) + 1
        writer.write(b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


# ------------------------------------------------------------------ client

async def exchange(port, raw, mode="full"):
    """Sends `raw`; reads the answer fully, or aborts, or reads slowly.
    Returns the status line's code (0 when none) and whether the body ended."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(raw)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 60)
        status = int(head.split(b" ", 2)[1])
        if mode == "abort":
            await reader.read(100)
            return status, False
        if mode == "slow":
            for _ in range(6):
                if not await reader.read(512):
                    break
                await asyncio.sleep(0.5)
            return status, False
        rest = await asyncio.wait_for(reader.read(), 60)
        ended = b"transfer-encoding: chunked" not in head.lower() or rest.endswith(b"0\r\n\r\n")
        return status, ended
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, IndexError, ValueError):
        return 0, False
    finally:
        writer.close()


def request(method, path, body=None, token=True):
    data = b"" if body is None else json.dumps(body).encode()
    head = f"{method} {path} HTTP/1.1\r\nHost: soak\r\nConnection: close\r\ncontent-type: application/json\r\n"
    if token:
        head += f"x-api-key: {TOKEN}\r\n"
    head += f"content-length: {len(data)}\r\n\r\n"
    return head.encode() + data


def messages(model, stream):
    return {"model": model, "max_tokens": 16, "stream": stream, "messages": [{"role": "user", "content": "hi"}]}


async def worker(port, deadline, counts):
    while time.monotonic() < deadline:
        roll = random.random()
        if roll < 0.30:
            kind, raw, mode = "json", request("POST", "/v1/messages", messages("model-sonnet", False)), "full"
        elif roll < 0.50:
            kind, raw, mode = "stream", request("POST", "/v1/messages", messages("model-opus", True)), "full"
        elif roll < 0.65:
            kind, raw, mode = "abort", request("POST", "/v1/messages", messages("model-opus", True)), "abort"
        elif roll < 0.75:
            kind, raw, mode = "slow", request("POST", "/v1/messages", messages("model-opus", True)), "slow"
        elif roll < 0.85:
            path = random.choice(["/api/subscriptions", "/api/requests?page=1&page_size=20", "/api/statistics/overall?range=today",
                                  "/api/events", "/api/virtual-models", "/api/settings"])
            kind, raw, mode = "management", request("GET", path), "full"
        elif roll < 0.90:
            kind, raw, mode = "count", request("POST", "/v1/messages/count_tokens", messages("model-sonnet", False)), "full"
        elif roll < 0.95:
            kind, raw, mode = "malformed", request("POST", "/v1/messages", {"model": 5}), "full"
        else:
            kind, raw, mode = "stranger", request("POST", "/api/subscriptions", {"x": "y" * 100000}, token=False), "full"
        status, ended = await exchange(port, raw, mode)
        key = f"{kind}:{status}"
        counts[key] = counts.get(key, 0) + 1
        if kind in ("json", "stream") and status == 200 and ended:
            counts["answered"] = counts.get("answered", 0) + 1


# ------------------------------------------------------------------- setup

def proc_figures(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


async def configure(port, upstream_port):
    ids = []
    for name in ("fault", "ok"):
        body = {"source": {"kind": "custom", "provider_display_name": "Soak", "base_url": f"http://127.0.0.1:{upstream_port}/{name}",
                           "messages_path": "/v1/messages", "auth_header_name": "x-api-key", "auth_header_format": "raw"},
                "display_name": name, "api_key": "sk-soak-secret", "model_slots": {"opus": "m", "sonnet": "m", "haiku": "m"}}
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(request("POST", "/api/subscriptions", body))
        answer = await reader.read()
        writer.close()
        ids.append(json.loads(answer.split(b"\r\n\r\n", 1)[1])["id"])
    for model, bound in (("model-opus", ids), ("model-sonnet", ids[1:])):
        status, _ = await exchange(port, request("PATCH", f"/api/virtual-models/{model}", {"mode": "sequential", "subscription_ids": bound}))
        assert status == 204, status


async def main():
    binary, seconds = sys.argv[1], float(sys.argv[2])
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    data = tempfile.mkdtemp(prefix="tessary-soak-")
    port, upstream_port, foreign_port = free_port(), free_port(), free_port()
    stats, counts = {}, {}
    await asyncio.start_server(lambda r, w: upstream(r, w, foreign_port, stats), "127.0.0.1", upstream_port)
    await asyncio.start_server(lambda r, w: foreign(r, w, stats), "127.0.0.1", foreign_port)
    env = dict(os.environ, TESSARY_DATA_DIR=data, TESSARY_HOST="127.0.0.1", TESSARY_PORT=str(port),
               TESSARY_PROXY_TOKEN=TOKEN, NO_COLOR="1", TESSARY_LOG="warn")
    stderr = open(os.path.join(data, "stderr.txt"), "w")
    service = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
    for _ in range(300):
        try:
            if (await exchange(port, request("GET", "/health")))[0] == 200:
                break
        except OSError:
            pass
        await asyncio.sleep(0.1)
    await configure(port, upstream_port)
    start = proc_figures(service.pid)
    deadline = time.monotonic() + seconds
    await asyncio.gather(*(worker(port, deadline, counts) for _ in range(workers)))
    end = proc_figures(service.pid)
    service.send_signal(signal.SIGTERM)
    code = service.wait(timeout=30)
    db = sqlite3.connect(os.path.join(data, "config.db"))
    rows = db.execute("SELECT status, COUNT(*) FROM requests GROUP BY status").fetchall()
    events = db.execute("SELECT COUNT(*) FROM events WHERE kind = 'request'").fetchone()[0]
    with open(os.path.join(data, "stderr.txt")) as f:
        text = f.read()
    reports = [line for line in text.splitlines() if "AddressSanitizer" in line or "runtime error:" in line or "LeakSanitizer" in line]
    print(json.dumps({"seconds": seconds, "workers": workers, "exit_status": code,
                      "rss_kib_start_end": [start[0], end[0]], "fds_start_end": [start[1], end[1]],
                      "answered_complete": counts.get("answered", 0), "request_rows_by_status": dict(rows),
                      "request_events": events, "client_outcomes": dict(sorted(counts.items())),
                      "upstream_faults": stats, "sanitizer_reports": reports, "data_dir": data}, indent=1))
    sys.stdout.flush()
    os._exit(0)  # the mock's connections end with the process, without cancellation noise


if __name__ == "__main__":
    asyncio.run(main())
