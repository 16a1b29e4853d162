#!/usr/bin/env python3
"""The desktop app at scale: Vornvale (its test build) under Xvfb with the
real agent, signed in to the fake control plane with N volumes.

    scale.py BUILD_DIR [--volumes 1000] [--idle 60]

Prints one line "figures STALL LOAD REFRESH TYPE CPU IDLE RSS HWM GENERATION
COPIES OPEN PICK CHANGE WITH OPEN PICK CHANGE": the main thread's longest stall in ms (the largest
of the next three), its longest stall while the list loads, while it is
refreshed twice and while a search is typed, the app's CPU use in % over IDLE
seconds of idling after that (back on the volume list), its resident memory
in MB at the end and at its peak, the agent connection's generation (1 when
it never reconnected); then the longest stall of the "Get a copy of my data"
screen (the largest of the next three): while it opens and loads every
volume's copy, while volumes are picked in it, and while the list changes
under it (a volume added by another client, then a refresh); then the same
three again, and their largest first, once 300 of the volumes have a copy
(ordered as download links). Under root everything runs
as the unprivileged user 65534 (the agent refuses root), from copies of this
script and of the programs it starts in a folder that user can reach, since
the checkout may be in one it cannot. Everything it starts goes when it ends."""
import json, os, select, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request

# The programs it runs, by their place in the build folder.
CONTROL_PLANE = "tests/fakes/control_plane/fake-control-plane"
AGENT = "cli/cmd/vorn-agent/vorn-agent"
APP = "desktop/macos/Vornvale-test"
PROGRAMS = (CONTROL_PLANE, AGENT, APP)

def main():
    build = os.path.abspath(sys.argv[1])
    args = sys.argv[2:]
    volumes = int(args[args.index("--volumes") + 1]) if "--volumes" in args else 1000
    idle = float(args[args.index("--idle") + 1]) if "--idle" in args else 60
    if os.geteuid() == 0:
        sys.exit(as_nobody(build, args))
    work = tempfile.mkdtemp(prefix="vorn-desktop-bench-")
    os.chmod(work, 0o700)
    procs = []
    def start(argv, env=None, **kw):
        p = subprocess.Popen(argv, env=env, start_new_session=True, **kw)
        procs.append(p)
        return p
    try:
        run(build, work, volumes, idle, start)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)

def as_nobody(build, args):
    """Runs this script again as uid 65534 (the agent refuses root and serves
    only its own user) on copies of itself and of the programs, in a folder
    that user can reach whatever folder holds the checkout; its exit status."""
    shelf = tempfile.mkdtemp(prefix="vorn-desktop-bench-bin-")
    try:
        os.chmod(shelf, 0o755)
        for rel in PROGRAMS:
            if not os.access(os.path.join(build, rel), os.X_OK):
                raise SystemExit(f"scale.py: {os.path.join(build, rel)} is not built")
            os.makedirs(os.path.dirname(os.path.join(shelf, rel)), mode=0o755, exist_ok=True)
            shutil.copy2(os.path.join(build, rel), os.path.join(shelf, rel))
        script = os.path.join(shelf, "scale.py")
        shutil.copy2(os.path.abspath(__file__), script)
        for folder, dirs, files in os.walk(shelf):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o755)
        # Nothing of this run's folder (which may be root's own) is its working folder.
        rc = subprocess.call(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                              sys.executable, script, shelf] + args, cwd="/")
        return rc if rc >= 0 else 128 - rc
    finally:
        shutil.rmtree(shelf, ignore_errors=True)

def wait_for(pred, limit=120, what="a condition"):
    end = time.time() + limit
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    raise SystemExit(f"scale.py: gave up waiting for {what}")

def rpc(path, method, params=None):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    req = {"jsonrpc": "2.0", "id": 1, "method": method}
    if params:
        req["params"] = params
    s.sendall((json.dumps(req) + "\n").encode())
    buf = b""
    while b"\n" not in buf:
        b = s.recv(65536)
        if not b:
            break
        buf += b
    s.close()
    return json.loads(buf.split(b"\n")[0])

class Hook:
    def __init__(self, path):
        self.path, self.s, self.buf = path, None, b""
    def ask(self, cmd, limit=120):
        if self.s is None:
            self.s = socket.socket(socket.AF_UNIX)
            self.s.connect(self.path)
        self.s.sendall((cmd + "\n").encode())
        end = time.time() + limit
        while b"\n" not in self.buf:
            if not select.select([self.s], [], [], max(0, end - time.time()))[0]:
                raise SystemExit(f"scale.py: the app did not answer {cmd!r}")
            b = self.s.recv(65536)
            if not b:
                raise SystemExit("scale.py: the app's hook closed")
            self.buf += b
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def memory_mb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0

def run(build, work, volumes, idle, start):
    # The fake control plane with one user and N volumes.
    cp = start([f"{build}/{CONTROL_PLANE}", "--user", "tok-bench=bench@example.com"],
               stdout=subprocess.PIPE, text=True)
    base = cp.stdout.readline().strip()
    if not base.startswith("http"):
        raise SystemExit("scale.py: the fake control plane did not start")
    def post(path, body):
        req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Authorization": "Bearer tok-bench", "Content-Type": "application/json"})
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read() or b"null")
    ids = []
    for i in range(volumes):
        v = post("/v1/volumes", {"name": f"vol-{i:04d}-" + "quarterly-finance-ledgers"[: (i % 25) + 1],
                                 "size_bytes": (i % 50 + 1) << 30, "presentation_type": "smb"})
        ids.append(v["id"])
    code = post("/v1/auth/enroll-codes", {"label": "bench"})["code"]

    # The real agent, signed in with that code.
    sock = f"{work}/run/agent.sock"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN", "XDG_"))}
    env.update(HOME=f"{work}/home", TMPDIR=work, VORN_AGENT_SOCKET=sock, VORNVALE_CONFIG_DIR=f"{work}/agent",
               VORN_CONFIG_DIR=f"{work}/vorn", VORNVALE_LIMACTL="/bin/false")
    os.makedirs(f"{work}/home", exist_ok=True)
    agent_log = open(f"{work}/agent.log", "w")
    start([f"{build}/{AGENT}", "--api", base], env=env, stdin=subprocess.DEVNULL,
          stdout=agent_log, stderr=agent_log)
    def up():
        try:
            return rpc(sock, "agent.version").get("result")
        except OSError:
            return None
    wait_for(up, 30, "the agent")
    r = rpc(sock, "auth.enroll", {"code": code})
    if "error" in r:
        raise SystemExit(f"scale.py: enrolment failed: {r['error']}")

    # Xvfb and the app.
    xvfb = start(["Xvfb", "-displayfd", "1", "-screen", "0", "1440x900x24", "-nolisten", "tcp"],
                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    display = ":" + xvfb.stdout.readline().strip()
    os.makedirs(f"{work}/xdg", mode=0o700, exist_ok=True)
    app_env = dict(env, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=f"{work}/xdg",
                   VORNVALE_TEST_HOOK=f"{work}/hook.sock")
    app = start([f"{build}/{APP}"], env=app_env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    hook = Hook(f"{work}/hook.sock")
    wait_for(lambda: os.path.exists(f"{work}/hook.sock"), 30, "the app")
    hook.ask("stalls")

    def settled():
        s = hook.ask("state")
        return s if s.get("volumes") == volumes and s.get("statuses") == volumes and s.get("pendingCalls") == 0 else None
    wait_for(settled, 300, f"the app to load {volumes} volumes")
    load = hook.ask("stalls")["max_ms"]

    hook.ask("refresh", 300)
    hook.ask("refresh", 300)
    refresh = hook.ask("stalls")["max_ms"]

    typed = "vol-09"
    t = hook.ask("type " + typed)
    if t.get("ok"):
        wait_for(lambda: hook.ask("search-text").get("text") == typed, 60, "the typed search")
        time.sleep(1)
        typing = hook.ask("stalls")["max_ms"]
        hook.ask("type " + "\b" * len(typed))
    else:
        typing = -1
    wait_for(lambda: hook.ask("state").get("pendingCalls") == 0, 300, "the app to settle")

    # The copies screen: opened, three volumes picked in it, then the list
    # changed by another client; without copies, then with 300.
    def settle(what):
        wait_for(lambda: hook.ask("state").get("pendingCalls") == 0, 300, what)
    def copies_screen(added):
        hook.ask("stalls")
        if not hook.ask("section Get a copy of my data").get("ok"):
            raise SystemExit("scale.py: the app has no \"Get a copy of my data\" section")
        time.sleep(0.5)
        settle("the copies screen to load")
        opened = hook.ask("stalls")["max_ms"]
        for row in (1, volumes // 2, volumes - 1):
            if not hook.ask(f"click-row exportVolumes {row}").get("ok"):
                raise SystemExit(f"scale.py: no row {row} to pick on the copies screen")
            time.sleep(0.5)
            settle("the picked volume's options")
        picked = hook.ask("stalls")["max_ms"]
        post("/v1/volumes", {"name": added, "size_bytes": 1 << 30, "presentation_type": "smb"})
        hook.ask("refresh", 300)
        settle("the copies screen after the list changed")
        time.sleep(0.5)
        changed = hook.ask("stalls")["max_ms"]
        return opened, picked, changed
    copies_open, copies_pick, copies_change = copies_screen("vol-added-by-another-client")
    hook.ask("section Volumes")
    settle("the volume list")
    for vid in ids[: min(300, len(ids))]:
        post(f"/v1/volumes/{vid}/export", {"delivery": "link"})
    with_open, with_pick, with_change = copies_screen("vol-added-by-another-client-2")
    hook.ask("section Volumes")
    settle("the volume list")
    state = hook.ask("state")
    if state.get("generation") != 1:
        print(f"note: the app reconnected (connection {state.get('generation')})", file=sys.stderr)

    hook.ask("quiet")
    c0 = cpu_seconds(app.pid)
    time.sleep(idle)
    c1 = cpu_seconds(app.pid)
    cpu = (c1 - c0) / idle * 100
    stall = max(load, refresh, typing)
    copies = max(copies_open, copies_pick, copies_change)
    with_copies = max(with_open, with_pick, with_change)
    print(f"figures {stall} {load} {refresh} {typing} {cpu:.1f} {idle:g} {memory_mb(app.pid, 'VmRSS'):.0f} "
          f"{memory_mb(app.pid, 'VmHWM'):.0f} {state.get('generation')} "
          f"{copies} {copies_open} {copies_pick} {copies_change} "
          f"{with_copies} {with_open} {with_pick} {with_change}")

if __name__ == "__main__":
    main()
