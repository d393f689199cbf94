"""bbshost serve with its callers at the menu: the CPU the whole process tree
takes while they wait (telnet and SSH), and how long a notice takes to
reach a caller waiting there on a local disk.
usage: serve_idle.py BIN_DIR [CALLERS] [SECONDS]"""
import os, re, shutil, socket, statistics, subprocess, sys, tempfile, time

bin_dir = sys.argv[1]
callers = int(sys.argv[2]) if len(sys.argv) > 2 else 32
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10
bbshost = os.path.join(bin_dir, "bbshost")
MENU = b"BENCH MENU"
tick = os.sysconf("SC_CLK_TCK")


def tree_cpu_ms(root):
    """User and system time of root and every process below it, in ms."""
    children = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append((int(pid), fields))
        except OSError:
            pass
    total, todo = 0, [root]
    with open("/proc/%d/stat" % root) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total += int(fields[11]) + int(fields[12])
    while todo:
        for pid, fields in children.get(todo.pop(), []):
            total += int(fields[11]) + int(fields[12])
            todo.append(pid)
    return total * 1000.0 / tick


def read_until(sock, text, got=b"", limit=30):
    end = time.time() + limit
    sock.settimeout(0.2)
    while text not in got and time.time() < end:
        try:
            data = sock.recv(65536)
            if not data:
                break
            got += data
        except socket.timeout:
            pass
    return got


def telnet_caller(port, name):
    s = socket.create_connection(("127.0.0.1", port))
    read_until(s, b"name? ")
    s.sendall(name.encode() + b"\r")
    read_until(s, MENU)
    return s


def ssh_caller(port, name):
    p = subprocess.Popen(["ssh", "-tt", "-o", "StrictHostKeyChecking=no", "-o",
                          "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                          "BatchMode=yes", "-p", str(port), name + "@127.0.0.1"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    got = b""
    while MENU not in got:
        data = os.read(p.stdout.fileno(), 65536)
        if not data:
            break
        got += data
    return p


def quiet_enter(h):
    """Enter, then what comes until 300 ms pass without a byte."""
    fd = h.fileno() if isinstance(h, socket.socket) else h.stdout.fileno()
    if isinstance(h, socket.socket):
        h.sendall(b"\r")
    else:
        h.stdin.write(b"\r")
        h.stdin.flush()
    import select
    while select.select([fd], [], [], 0.3)[0]:
        if not os.read(fd, 65536):
            break


def serve(bbs, nodes):
    log = open(os.path.join(bbs, "serve.log"), "w")
    p = subprocess.Popen([bbshost, "serve", "--listen", "127.0.0.1:0", "--ssh", "127.0.0.1:0"],
                         cwd=bbs, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    for _ in range(200):
        text = open(os.path.join(bbs, "serve.log")).read()
        m = re.search(r"listening on 127.0.0.1:(\d+), SSH on 127.0.0.1:(\d+)", text)
        if m:
            return p, int(m.group(1)), int(m.group(2))
        time.sleep(0.05)
    raise SystemExit("serve did not start: " + text)


def make_bbs(nodes):
    bbs = tempfile.mkdtemp(prefix="join-bench-serve-")
    for d in ("PB/TEXT", "JOIN"):
        os.makedirs(os.path.join(bbs, d))
    with open(os.path.join(bbs, "bbshost.conf"), "w") as f:
        f.write("[bbs]\nnodes = %d\ndrive = C=.\ncharset = utf8\n[session]\npause = 0\n"
                "[serve]\nidle = 0\n" % nodes)
    with open(os.path.join(bbs, "PB/TEXT/MENU.ANS"), "wb") as f:
        f.write(MENU + b"\r\n")
    return bbs


print("## bbshost serve: callers waiting at the menu (bench/serve_idle.py)\n")
print("| callers | wall s | CPU ms (whole tree) | CPU share |")
print("|---|---:|---:|---:|")
for kind in ("telnet", "ssh"):
    bbs = make_bbs(callers)
    server, port, ssh_port = serve(bbs, callers)
    if kind == "telnet":
        held = [telnet_caller(port, "Caller %d" % i) for i in range(callers)]
    else:
        held = [ssh_caller(ssh_port, "Caller%d" % i) for i in range(callers)]
    # Each log-on's notices reach every caller at once: Enter until all
    # are back at the menu with nothing more to show.
    for _ in range(3):
        for h in held:
            quiet_enter(h)
    before, start = tree_cpu_ms(server.pid), time.time()
    time.sleep(seconds)
    cpu, wall = tree_cpu_ms(server.pid) - before, time.time() - start
    print("| %d %s | %.1f | %.1f | %.3f%% |" % (callers, kind, wall, cpu, 100 * cpu / (wall * 1000)))
    server.terminate()
    server.wait()
    for h in held:
        if kind == "telnet":
            h.close()
        else:
            h.kill()
            h.wait()
    shutil.rmtree(bbs)

# A notice for a caller at the menu: from the rename into the join folder
# to its first byte at the caller.
bbs = make_bbs(2)
server, port, _ = serve(bbs, 2)
caller = telnet_caller(port, "Ada")
latencies, firsts = [], []
name = b"Ben".ljust(36, b"\0")
for i in range(10):
    private = os.path.join(bbs, "JOIN", "#bench")
    with open(private, "wb") as f:
        f.write(name)
    start = time.perf_counter()
    os.rename(private, os.path.join(bbs, "JOIN", "JOINED2.1"))
    caller.settimeout(30)
    got = caller.recv(65536)
    firsts.append((time.perf_counter() - start) * 1000)
    got = read_until(caller, b"Joined You", got)
    latencies.append((time.perf_counter() - start) * 1000)
    read_until(caller, b"Continue", got)
    caller.sendall(b"\r")
    read_until(caller, MENU)
    time.sleep(0.2)
server.terminate()
server.wait()
shutil.rmtree(bbs)
print()
print("A notice for a caller at the menu, local disk (10 notices, from the rename into the "
      "join folder): joinview's first byte at the caller after %.1f ms (median; slowest %.1f), "
      "the notice's text after %.1f ms (joinview's pop-up box holds it half a second)"
      % (statistics.median(firsts), max(firsts), statistics.median(latencies)))
print()
