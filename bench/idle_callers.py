# Callers who sit at the menu of `bbshost serve` and type nothing: what they
# cost the machine in all, in processor time and in memory (the PSS of the
# server and every call's process), once all are logged on.
# usage: python3 bench/idle_callers.py BBSHOST [CALLERS [NODES [SECONDS]]]
import os, shutil, socket, subprocess, sys, tempfile, time

bbshost = sys.argv[1]
callers = int(sys.argv[2]) if len(sys.argv) > 2 else 255
nodes = int(sys.argv[3]) if len(sys.argv) > 3 else callers
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 10
MENU = b"IDLE MENU"

bbs = tempfile.mkdtemp(prefix="join-idle-")
os.makedirs(os.path.join(bbs, "PB/TEXT"))
os.makedirs(os.path.join(bbs, "JOIN"))
with open(os.path.join(bbs, "bbshost.conf"), "w") as f:
    # A pause of a second: the notices of the others logging on meanwhile
    # are shown without a key.
    f.write("[bbs]\nnodes = %d\ndrive = C=.\ncharset = utf8\n[session]\npause = 1\n"
            "[serve]\nidle = 0\n" % nodes)
with open(os.path.join(bbs, "PB/TEXT/MENU.ANS"), "wb") as f:
    f.write(MENU + b"\r\n")
log_path = os.path.join(bbs, "serve.log")
server = subprocess.Popen([bbshost, "serve", "--listen", "127.0.0.1:0"], cwd=bbs,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=open(log_path, "w"))


def port_of_server():
    for _ in range(500):
        text = open(log_path).read()
        at = text.find("listening on 127.0.0.1:")
        if at >= 0:
            return int(text[at + 23:].split()[0])
        time.sleep(0.01)
    server.kill()
    raise SystemExit("idle_callers: the server did not listen:\n" + open(log_path).read())


def read_until(s, mark, limit=60):
    got, end = b"", time.time() + limit
    while mark not in got and time.time() < end:
        s.settimeout(max(0.1, end - time.time()))
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if not data:
            break
        got += data
    return mark in got


def processes():
    """The server and its calls: every process whose parent is the server."""
    pids = [server.pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == server.pid:
                pids.append(int(entry))
    return pids


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def pss_kb(pids):
    total = 0
    for pid in pids:
        try:
            for line in open("/proc/%d/smaps_rollup" % pid):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


port = port_of_server()
# All connect at once; each call's process waits out the telnet questions a
# plain socket never answers, meanwhile the next ones connect.
start = time.time()
sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(callers)]
for i, s in enumerate(sockets):
    if read_until(s, b"What is your name? "):
        s.sendall(b"Caller %d\r" % i)
on = sum(read_until(s, MENU) for s in sockets)
logged_on = time.time() - start
time.sleep(2)  # the log-ons' last writes settle
pids = processes()
hz = os.sysconf("SC_CLK_TCK")
before, t0 = cpu_ticks(pids), time.time()
time.sleep(seconds)
used = (cpu_ticks(pids) - before) / hz / (time.time() - t0)
pss = pss_kb(pids)
print("%d of %d callers at the menu (%d nodes) in %.1f s; idle for %.0f s: %.2f%% of a CPU "
      "in all, %.1f MB PSS in all (%d processes)"
      % (on, callers, nodes, logged_on, seconds, used * 100, pss / 1024, len(pids)))
for s in sockets:
    s.close()
server.terminate()
try:
    server.wait(timeout=60)
except subprocess.TimeoutExpired:
    server.kill()
shutil.rmtree(bbs, ignore_errors=True)
