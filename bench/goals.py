# The goal table of bench/run: each figure of a bbshost run as a ratio to a
# minimal C program making the same file calls, measured in one interleaved
# run (a bbshost run, then a C run, and again), medians.
# usage: python3 bench/goals.py BIN_DIR RUNS DISK_DIR
import os, statistics, subprocess, sys, tempfile, threading, time

bin_dir, runs, disk_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
bbshost = os.path.join(bin_dir, "bbshost")
minimal = os.path.join(bin_dir, "minimal_plugin")
HOLD_MS = 500  # the pop-up box's hold, slept by both sides
devnull = os.open(os.devnull, os.O_RDWR)


def make_bbs(parent):
    bbs = tempfile.mkdtemp(prefix="join-goals-", dir=parent)
    for d in ("PB/TEXT", "JOIN"):
        os.makedirs(os.path.join(bbs, d), exist_ok=True)
    with open(os.path.join(bbs, "PB/TEXT/MENU.ANS"), "w") as f:
        f.write("\x1b[1;33mMAIN MENU\x1b[0m\r\n[M]essage  [G]oodbye\r\n")
    with open(os.path.join(bbs, "keys"), "w") as f:
        f.write("N")
    return bbs


def host(bbs, node, nodes, plugin, args, keys=False):
    cmd = [bbshost, "run", "--drive", "C=" + bbs, "--node", str(node), "--nodes", str(nodes)]
    if keys:
        cmd += ["--input", os.path.join(bbs, "keys")]
    return cmd + ["--", plugin, "C:\\JOIN\\"] + args


def floor(bbs, node, nodes, mode):
    return [minimal, mode, bbs, str(node), str(nodes)]


def spawn(cmd):
    """Wall ms and peak KB of one run."""
    start = time.perf_counter()
    pid = os.posix_spawn(cmd[0], cmd, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                       (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, ru = os.wait4(pid, 0)
    wall = (time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("bench/goals: %s failed" % " ".join(cmd))
    return wall, ru.ru_maxrss


def interleaved(a, b, n):
    ha, hb, pa, pb = [], [], [], []
    for _ in range(n):
        w, p = spawn(a)
        ha.append(w)
        pa.append(p)
        w, p = spawn(b)
        hb.append(w)
        pb.append(p)
    return statistics.median(ha), statistics.median(hb), max(pa), max(pb)


def syscalls(cmd, bbs):
    log = os.path.join(bbs, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", log] + cmd, stdin=devnull, stdout=devnull,
                   stderr=devnull, check=True)
    for line in open(log):
        t = line.split()
        if t and t[-1] == "total":
            return int(t[3])
    return -1


def peak_kb(cmd, bbs):
    """GNU time's peak resident size: a child's own figure would count the
    memory of this script it started from."""
    log = os.path.join(bbs, "time.txt")
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", log] + cmd, stdin=devnull,
                   stdout=devnull, stderr=devnull, check=True)
    return int(open(log).read().split()[-1])


rows = []


def row(figure, ours, c, ratio, goal, met):
    rows.append((figure, ours, c, ratio, goal, "met" if met else "gap"))


bbs = make_bbs(disk_dir)

# joinview with nothing waiting: time and system calls.
for nodes in (9, 255, 1000):
    a, b = host(bbs, 1, nodes, "joinview", ["0", "MENU"]), floor(bbs, 1, nodes, "joinview")
    h, m, _, _ = interleaved(a, b, runs)
    row("joinview nothing waiting, %d nodes, ms" % nodes, "%.2f" % h, "%.2f" % m,
        "%.2f" % (h / m), "<= 1.15", h / m <= 1.15)
    sh, sm = syscalls(a, bbs), syscalls(b, bbs)
    row("joinview nothing waiting, %d nodes, system calls" % nodes, str(sh), str(sm),
        "%.2f" % (sh / sm), "<= 1.05", sh / sm <= 1.05)
    if nodes == 9:
        # the median of five: GNU time's figure moves by about 100 KB
        ph = statistics.median(peak_kb(a, bbs) for _ in range(5))
        pm = statistics.median(peak_kb(b, bbs) for _ in range(5))
        row("joinview nothing waiting, 9 nodes, peak KB", "%d" % ph, "%d" % pm,
            "%.2f" % (ph / pm), "<= 1.2", ph / pm <= 1.2)

# A big join folder: 255 nodes all on, each with a log-on notice for every
# other (64,770 files), and joinview at node 1 showing its 254 and taking
# Enter. Node 1's notices are made again before each run.
def big_folder(parent, nodes=255):
    where = make_bbs(parent)
    name = b"CALLER".ljust(36, b"\0")
    for f in range(1, nodes + 1):
        for t in range(1, nodes + 1):
            if f != t:
                with open(os.path.join(where, "JOIN/JOINED%d.%d" % (f, t)), "wb") as out:
                    out.write(name)

    def inbox():
        for f in range(2, nodes + 1):
            with open(os.path.join(where, "JOIN/JOINED%d.1" % f), "wb") as out:
                out.write(name)

    a = [bbshost, "run", "--config", "/dev/null", "--drive", "C=" + where, "--node", "1",
         "--nodes", str(nodes), "--user", "X", "--input", "\\r", "--", "joinview", "C:\\JOIN",
         "0", "MENU"]
    b = floor(where, 1, nodes, "joinview-notice")
    ha, hb = [], []
    for _ in range(max(3, runs // 10)):  # interleaved
        inbox()
        ha.append(spawn(a)[0])
        inbox()
        hb.append(spawn(b)[0])
    h, m = statistics.median(ha), statistics.median(hb)
    row("joinview, 254 notices in a folder of %d files, ms" % (nodes * (nodes - 1)), "%.0f" % h,
        "%.0f" % m, "%.2f" % (h / m), "<= 1.5", h / m <= 1.5)
    figures = []
    for measure in (syscalls, peak_kb):
        for cmd in (a, b):
            inbox()
            figures.append(measure(cmd, where))
    row("the same, system calls", str(figures[0]), str(figures[1]),
        "%.2f" % (figures[0] / figures[1]), "-", True)
    row("the same, peak KB", str(figures[2]), str(figures[3]),
        "%.2f" % (figures[2] / figures[3]), "-", True)
    subprocess.run(["rm", "-rf", where], check=True)


big_folder(disk_dir)

# joinsend declining, less the hold both sides sleep: every node busy, so
# that the node list makes its k(k+1)/2 reads of ONLINE.PRO.
def online_pro(nodes):
    with open(os.path.join(bbs, "PB/ONLINE.PRO"), "wb") as f:
        for n in range(1, nodes + 1):
            f.write(("CALLER %d" % n).encode().ljust(36, b"\0") + b"Browsing".ljust(28, b"\0"))


for nodes in (9, 64, 1000):
    online_pro(nodes)
    a = host(bbs, 1, nodes, "joinsend", [], keys=True)
    b = floor(bbs, 1, nodes, "joinsend")
    h, m, _, _ = interleaved(a, b, max(5, runs // 5))
    h, m = h - HOLD_MS, m - HOLD_MS
    goal = "<= 1.0" if nodes >= 64 else "-"
    row("joinsend declining, %d nodes, ms less the hold" % nodes, "%.2f" % h, "%.2f" % m,
        "%.2f" % (h / m), goal, nodes < 64 or h / m <= 1.0)
    if nodes == 9:
        peak = (peak_kb(a, bbs), peak_kb(b, bbs))
    if nodes == 1000:
        sh, sm = syscalls(a, bbs), syscalls(b, bbs)
        row("joinsend declining, %d nodes, system calls" % nodes, str(sh), str(sm),
            "%.2f" % (sh / sm), "<= 1.0", sh / sm <= 1.0)
os.remove(os.path.join(bbs, "PB/ONLINE.PRO"))

row("peak memory of a joinsend run, KB", str(peak[0]), str(peak[1]), "%.2f" % (peak[0] / peak[1]),
    "<= 2", peak[0] / peak[1] <= 2)


# 32 nodes at once, each running joinon and joinoff in turn (no pop-up hold).
# The floor's "-safe" runs make their files whole as the host does (a new
# name linked in, an existing one renamed over); the plain ones write in
# place, which a reader may catch empty.
def throughput(parent, nodes=32, rounds=10, use_host=True, floor_suffix="-safe"):
    where = make_bbs(parent)
    failures = []

    def node_loop(n):
        try:
            for _ in range(rounds):
                for plugin in ("joinon", "joinoff"):
                    spawn(host(where, n, nodes, plugin, []) if use_host else
                          floor(where, n, nodes, plugin + floor_suffix))
        except BaseException as e:  # reported after the join
            failures.append(e)

    threads = [threading.Thread(target=node_loop, args=(n,)) for n in range(1, nodes + 1)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - start
    subprocess.run(["rm", "-rf", where], check=True)
    if failures:
        raise SystemExit("bench/goals: %s" % failures[0])
    return nodes * rounds * 2 / seconds


for label, parent in (("disk", disk_dir), ("tmpfs", "/dev/shm")):
    if not os.path.isdir(parent):
        continue
    ours, c, in_place = [], [], []
    for _ in range(3):
        ours.append(throughput(parent, use_host=True))
        c.append(throughput(parent, use_host=False))
        if label == "tmpfs":
            in_place.append(throughput(parent, use_host=False, floor_suffix=""))
    o, m = statistics.median(ours), statistics.median(c)
    row("32 nodes at once on %s, runs/s (floor: whole files)" % label, "%.0f" % o, "%.0f" % m,
        "%.2f" % (o / m), ">= 0.9", o / m >= 0.9)
    if in_place:
        m = statistics.median(in_place)
        row("32 nodes at once on %s, runs/s (floor: written in place)" % label, "%.0f" % o,
            "%.0f" % m, "%.2f" % (o / m), "-", True)


# The waits: CPU of the whole process against its wall time, and how long a
# key takes from the caller's line to the plug-in's next output.
def notice():
    with open(os.path.join(bbs, "JOIN/JOINED2.1"), "wb") as f:
        f.write(b"JOHN DOE".ljust(36, b"\0"))


def output_after(p, quiet_s):
    """Reads the plug-in's output until it has been quiet for quiet_s."""
    import select
    while select.select([p.stdout], [], [], quiet_s)[0]:
        if not os.read(p.stdout.fileno(), 4096):
            return


notice()
start = time.perf_counter()
pid = os.posix_spawn(bbshost, host(bbs, 1, 9, "joinview", ["2", "MENU"]), os.environ,
                     file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                   (os.POSIX_SPAWN_DUP2, devnull, 1)])
_, status, ru = os.wait4(pid, 0)
wall = (time.perf_counter() - start) * 1000
share = 100 * (ru.ru_utime + ru.ru_stime) * 1000 / wall
row("timed wait (pause 2), CPU share of wall", "%.3f%%" % share, "-", "-", "< 0.1%",
    share < 0.1)

latencies, shares = [], []
for _ in range(3):
    notice()
    p = subprocess.Popen(host(bbs, 1, 9, "joinview", ["0", "MENU"]), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=devnull)
    start = time.perf_counter()
    output_after(p, 1.0)  # the notice and the prompt, then the wait
    time.sleep(1.3)
    typed = time.perf_counter()
    p.stdin.write(b"\r")
    p.stdin.flush()
    os.read(p.stdout.fileno(), 4096)
    latencies.append((time.perf_counter() - typed) * 1000)
    p.stdin.close()
    output_after(p, 1.0)
    _, status, ru = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - start) * 1000
    shares.append(100 * (ru.ru_utime + ru.ru_stime) * 1000 / wall)
share, latency = statistics.median(shares), statistics.median(latencies)
row("key wait, CPU share of wall", "%.3f%%" % share, "-", "-", "< 0.1%", share < 0.1)
row("key to output, ms", "%.3f" % latency, "-", "-", "< 1", latency < 1)
subprocess.run(["rm", "-rf", bbs], check=True)

print("## Goals: bbshost runs against the C floor (one interleaved run, medians)\n")
print("| figure | bbshost | C floor | ratio | goal | |")
print("|---|---:|---:|---:|---:|---|")
for r in rows:
    print("| %s | %s | %s | %s | %s | %s |" % r)
print("\nThe C floor (bench/minimal_plugin.c) makes the same file calls as the plug-in, with "
      "no host; in the 32 nodes' rows it makes its files whole as bbshost does (a new name "
      "linked in from a nameless file, an existing one renamed over), and on tmpfs also "
      "writes them in place for comparison. joinsend's figures are less the half second of the pop-up box, which both "
      "sides sleep. The 32 nodes each run joinon and joinoff in turn, 10 times, in one join "
      "folder on the build's disk and on tmpfs (/dev/shm); peak memory is GNU time's for joinsend "
      "at 9 nodes. The key wait's CPU share counts the whole process "
      "from its start, the notice included.\n")
