# Callers connecting to `bbshost serve` all at once: each must be greeted,
# by its node's welcome or, beyond the limit, by the busy line, and none
# may wait for ever on a connection the server never accepted.
# Each caller says at once what a telnet client says first (that it will
# give its terminal type), so that a busy server closes on unread input.
# usage: python3 bench/serve_burst.py BBSHOST [CALLERS [NODES [LIMIT]]]
import os, selectors, shutil, socket, subprocess, sys, tempfile, time

bbshost = sys.argv[1]
callers = int(sys.argv[2]) if len(sys.argv) > 2 else 150
nodes = int(sys.argv[3]) if len(sys.argv) > 3 else 100
limit = int(sys.argv[4]) if len(sys.argv) > 4 else nodes
WAIT_S = 30  # a caller not greeted by then is counted as never greeted

bbs = tempfile.mkdtemp(prefix="join-burst-")
os.makedirs(os.path.join(bbs, "PB/TEXT"))
os.makedirs(os.path.join(bbs, "JOIN"))
with open(os.path.join(bbs, "bbshost.conf"), "w") as f:
    f.write("[bbs]\nnodes = %d\ndrive = C=.\ncharset = utf8\n[session]\npause = 0\n" % nodes)
with open(os.path.join(bbs, "PB/TEXT/MENU.ANS"), "w") as f:
    f.write("MENU\r\n")
log_path = os.path.join(bbs, "serve.log")
log = open(log_path, "w")
server = subprocess.Popen([bbshost, "serve", "--listen", "127.0.0.1:0", "--limit", str(limit)],
                          cwd=bbs,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
port = 0
for _ in range(500):
    text = open(log_path).read()
    at = text.find("listening on 127.0.0.1:")
    if at >= 0:
        port = int(text[at + 23:].split()[0])
        break
    time.sleep(0.01)
if not port:
    server.kill()
    raise SystemExit("serve_burst: the server did not listen:\n" + open(log_path).read())

def listen_overflows():
    """The kernel's count of handshakes dropped for a full accept queue."""
    try:
        lines = [l.split() for l in open("/proc/net/netstat") if l.startswith("TcpExt:")]
        return int(lines[1][lines[0].index("ListenOverflows")])
    except (OSError, ValueError, IndexError):
        return -1


overflows = listen_overflows()
# Every caller's handshake at once (non-blocking connects, no answer to the
# server's telnet options: the session then goes on after its wait).
sel = selectors.DefaultSelector()
state = {}
start = time.perf_counter()
for i in range(callers):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    sel.register(s, selectors.EVENT_WRITE, i)
    state[i] = [s, b"", None]
to_say = callers
while to_say and time.perf_counter() - start < WAIT_S:
    for key, _ in sel.select(timeout=0.5):
        if key.events & selectors.EVENT_WRITE:
            try:
                key.fileobj.send(b"\xff\xfb\x18")  # IAC WILL TERMINAL-TYPE
            except OSError:
                pass
            sel.modify(key.fileobj, selectors.EVENT_READ, key.data)
            to_say -= 1
welcome = busy = 0
pending = callers
while pending and time.perf_counter() - start < WAIT_S:
    for key, _ in sel.select(timeout=0.5):
        s, got, _ = state[key.data]
        try:
            data = s.recv(4096)
        except (BlockingIOError, InterruptedError):
            continue
        except OSError:
            data = b""
        got += data
        state[key.data][1] = got
        kind = ("busy" if b"All nodes are busy" in got else
                "welcome" if b"Welcome to node" in got else None)
        if kind is None and data:
            continue
        state[key.data][2] = (kind or "closed", (time.perf_counter() - start) * 1000)
        sel.unregister(s)
        pending -= 1
        if kind == "busy":
            busy += 1
        elif kind == "welcome":
            welcome += 1

overflows = listen_overflows() - overflows if overflows >= 0 else -1
times = sorted(v[2][1] for v in state.values() if v[2] and v[2][0] != "closed")
closed = sum(1 for v in state.values() if v[2] and v[2][0] == "closed")
for s, _, _ in state.values():
    s.close()
server.terminate()
try:
    server.wait(timeout=30)
except subprocess.TimeoutExpired:
    server.kill()
log.close()
shutil.rmtree(bbs)

greeted = welcome + busy
print("serve: %d callers at once on %d nodes, limit %d: %d greeted (%d welcomed, %d busy), "
      "%d closed unanswered, %d never answered within %d s; listen overflows %d "
      "(the whole machine's)" % (callers, nodes, limit, greeted, welcome, busy, closed, pending, WAIT_S,
                                 overflows))
if times:
    print("serve: greeting after %.0f ms median, %.0f ms the slowest" %
          (times[len(times) // 2], times[-1]))
print("goal all %d greeted: %s" % (callers, "met" if greeted == callers else "gap"))
sys.exit(0 if greeted == callers else 1)
