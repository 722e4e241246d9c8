#!/usr/bin/env python3
"""The measuring half of bench/compare; runs inside a keepalived sandbox (see bench/compare).

Starts zorvane, a real keepalived or the stand-in, node_exporter and nginx on free loopback
ports, measures each goal against its peer in this one run and prints the table. Everything it
starts ends with the sandbox; it also stops each process itself when done with it.
"""
import argparse
import ctypes
import gzip
import http.client
import json
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin", "keepalived")
PID_FILE = os.environ.get("KEEPALIVED_PID_FILE", "/run/keepalived.pid")
DUMP_DIR = "/tmp"
SANDBOX = os.environ.get("KEEPALIVED_SANDBOX", "")
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Resident memory is read right after the scrapes and again this long after them, when a
# process that hands freed memory back while idle has done so.
IDLE_SECONDS = 2


def log(*args):
    print("compare:", *args, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime of all threads


def rss_mib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def read_memory(pid, row):
    """Resident memory into `row`, right after the scrapes and IDLE_SECONDS later."""
    row["rss"], row["anon"] = rss_mib(pid), rss_mib(pid, "RssAnon")
    time.sleep(IDLE_SECONDS)
    row["rss_idle"], row["anon_idle"] = rss_mib(pid), rss_mib(pid, "RssAnon")


def connect(port, timeout, tls=None):
    """An HTTP connection to the loopback port; over TLS when `tls` (a Tls) is given."""
    if tls:
        return http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout,
                                           context=tls.client_context())
    return http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)


def wait_http(port, path, timeout=30, tls=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            c = connect(port, 5, tls)
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            c.close()
            return r.status
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing answers on port {port}")


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


# ---- keepalived, real or stand-in --------------------------------------------------------------

def keepalived_config(instances):
    lines = ["global_defs {", "  router_id zorvane_bench", "  enable_script_security",
             "  script_user root", "}",
             "vrrp_script chk_ok {", '  script "/bin/true"', "  interval 5", "}"]
    for i in range(instances):
        a, b = divmod(i, 250)
        lines += [f"vrrp_instance VI_{i + 1} {{", "  state BACKUP", "  interface va",
                  f"  virtual_router_id {i + 1}", f"  priority {100 + i % 50}",
                  "  advert_int 1", "  virtual_ipaddress {",
                  f"    198.18.{a}.{b + 1}/32 dev va", f"    198.19.{a}.{b + 1}/32 dev va label va:1",
                  "  }", "  track_script {", "    chk_ok", "  }", "}"]
    return "\n".join(lines) + "\n"


class Keepalived:
    """A real keepalived (through the sandbox helper) or the stand-in, with N instances."""

    def __init__(self, instances, standin, write_seconds=0, signal_log=None):
        self.instances, self.standin, self.proc = instances, standin, None
        if standin:
            extra = ["--write-seconds", str(write_seconds)] if write_seconds else []
            extra += ["--signal-log", signal_log] if signal_log else []
            self.proc = subprocess.Popen([STANDIN, "--instances", str(instances),
                                          "--pid-file", PID_FILE, "--dir", DUMP_DIR, *extra])
        else:
            conf = os.path.join(os.environ["SANDBOX_DIR"], f"keepalived-{instances}.conf")
            with open(conf, "w") as f:
                f.write(keepalived_config(instances))
            # -G: no syslog. The sandbox has no /dev/log, so each line would cost a failed
            # connection and be dropped; with a syslog daemon, as in production, a line costs
            # microseconds.
            env = dict(os.environ, KEEPALIVED_CONF=conf, KEEPALIVED_EXTRA_ARGS="-G")
            subprocess.run([SANDBOX, "keepalived", "start"], env=env, check=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(PID_FILE) as f:
                    self.pid = int(f.read().strip())
                with open(f"/proc/{self.pid}/comm") as f:
                    if f.read().strip() == "keepalived":
                        break
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        else:
            raise RuntimeError("keepalived did not start")
        # Dump-signal numbers as keepalived reports them (10 and 12 on Linux).
        self.sig_data = int(subprocess.run(["keepalived", "--signum=DATA"], capture_output=True,
                                           text=True).stdout.strip() or 10)
        self.sig_stats = int(subprocess.run(["keepalived", "--signum=STATS"], capture_output=True,
                                            text=True).stdout.strip() or 12)

    def kind(self):
        return "stand-in" if self.standin else "real keepalived 2.2.7"

    def stop(self):
        if self.standin:
            stop(self.proc)
        else:
            subprocess.run([SANDBOX, "keepalived", "stop"], check=True)
        for name in ("keepalived.data", "keepalived.stats"):
            try:
                os.unlink(os.path.join(DUMP_DIR, name))
            except OSError:
                pass


# inotify through the C library: the time from the dump signals until keepalived has closed
# both dump files after writing them.
IN_CLOSE_WRITE = 0x8
_libc = ctypes.CDLL(None, use_errno=True)


class DumpTimer:
    def __init__(self):
        self.fd = _libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or _libc.inotify_add_watch(self.fd, DUMP_DIR.encode(), IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def drain(self):
        """Drops the events queued so far: the writes of dumps that zorvane asked for."""
        import select
        while select.select([self.fd], [], [], 0)[0]:
            os.read(self.fd, 65536)

    def measure(self, ka, timeout=2.0):
        wanted = {b"keepalived.data", b"keepalived.stats"}
        self.drain()
        start = time.perf_counter()
        os.kill(ka.pid, ka.sig_stats)  # the order zorvane uses: stats, then data
        os.kill(ka.pid, ka.sig_data)
        import select
        while wanted:
            left = timeout - (time.perf_counter() - start)
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise RuntimeError("keepalived did not write its dumps")
            buf = os.read(self.fd, 65536)
            at = 0
            while at < len(buf):
                _, mask, _, length = struct.unpack_from("iIII", buf, at)
                name = buf[at + 16:at + 16 + length].rstrip(b"\0")
                at += 16 + length
                if mask & IN_CLOSE_WRITE:
                    wanted.discard(name)
        return time.perf_counter() - start

    def close(self):
        os.close(self.fd)


# ---- zorvane -------------------------------------------------------------------------------------

class Zorvane:
    def __init__(self, binary, level, workdir, wrapper=(), tls=None):
        self.port = free_port()
        self.log_path = os.path.join(workdir,
                                     f"zorvane-{level or 'default'}{'-tls' if tls else ''}.log")
        settings = [f"keepalived_pid: {PID_FILE}", "address: 127.0.0.1", f"port: {self.port}",
                    "log:", f"  log_path: {self.log_path}"]
        if level:
            settings.append(f"  level: {level}")
        with open("/etc/tamsa-exporter/zorvane.yaml", "w") as f:
            f.write("\n".join(settings) + "\n")
        out_path = os.path.join(workdir, "zorvane.out")
        self.out = open(out_path, "a")
        extra = [f"--web.config.file={tls.web_config}"] if tls else []
        self.proc = subprocess.Popen([*wrapper, binary, *extra], stdout=self.out,
                                     stderr=subprocess.STDOUT)
        try:
            wait_http(self.port, "/healthz", timeout=120, tls=tls)
        except RuntimeError:
            stop(self.proc)
            with open(out_path) as f:
                log("zorvane did not start:", f.read()[-2000:])
            raise
        self.pid = self.proc.pid

    def stop(self):
        stop(self.proc)
        self.out.close()


def scrape_once(port, gzip_on=False, tls=None):
    c = connect(port, 120, tls)
    c.request("GET", "/metrics", headers={"Accept-Encoding": "gzip" if gzip_on else "identity"})
    r = c.getresponse()
    body = r.read()
    c.close()
    if r.getheader("Content-Encoding") == "gzip":
        body = gzip.decompress(body)
    return r.status, body.decode()


def check_scrape(port, instances):
    status, text = scrape_once(port)
    samples = [l for l in text.splitlines() if l and not l.startswith("#")]
    if status != 200 or "keepalived_up 1" not in text:
        raise RuntimeError(f"scrape failed: {status} {text[:200]}")
    expected = 1 + instances * 17
    if len(samples) < expected:
        raise RuntimeError(f"scrape has {len(samples)} samples, expected at least {expected}")
    return text, len(samples)


def latencies(port, count, path="/metrics"):
    """Requests of `path` (by default fresh scrapes), one after another on one kept-alive
    connection."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    out = []
    for _ in range(count):
        start = time.perf_counter()
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        out.append(time.perf_counter() - start)
        if r.status != 200:
            raise RuntimeError(f"status {r.status}")
    c.close()
    return out


# ---- wrk -------------------------------------------------------------------------------------------

def wrk(url, pid, seconds, connections, threads, headers=()):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "60s"]
    for h in headers:
        cmd += ["-H", h]
    cpu0 = cpu_seconds(pid)
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pid) - cpu0
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if bad or errors or requests == 0:
        raise RuntimeError(f"wrk saw failures:\n{out}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return {"rps": rps, "requests": requests, "cpu_ms": 1000 * cpu / requests}


def scrape_load(port, pid, seconds, gzip_on, tls=None):
    enc = "gzip" if gzip_on else "identity"
    scheme = "https" if tls else "http"
    return wrk(f"{scheme}://127.0.0.1:{port}/metrics", pid, seconds, 1, 1,
               [f"Accept-Encoding: {enc}"])


# ---- TLS ----------------------------------------------------------------------------------------

class Tls:
    """A server certificate and key made with the openssl command in `workdir`, and the web
    configuration file that serves them (no client certificates), read by zorvane and
    node_exporter alike."""

    def __init__(self, workdir):
        d = os.path.join(workdir, "tls")
        os.makedirs(d, exist_ok=True)
        self.cert, self.key = os.path.join(d, "server.crt"), os.path.join(d, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", self.key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.web_config = os.path.join(d, "web-config.yml")
        with open(self.web_config, "w") as f:
            f.write(f"tls_server_config:\n  cert_file: {self.cert}\n  key_file: {self.key}\n")
        self._context = None

    def client_context(self):
        if self._context is None:
            self._context = ssl.create_default_context(cafile=self.cert)
        return self._context


def check_keep_alive(port, tls):
    """Two scrapes on one connection: the server must keep it open, since the CPU rows measure
    scrapes on a kept-alive connection, not handshakes."""
    c = connect(port, 120, tls)
    try:
        for _ in range(2):
            c.request("GET", "/metrics", headers={"Accept-Encoding": "identity"})
            r = c.getresponse()
            r.read()
            if r.status != 200 or r.will_close:
                raise RuntimeError(f"port {port}: status {r.status}, will close: {r.will_close}")
    finally:
        c.close()


def tls_rows(args, text, workdir):
    """CPU per 1,000-instance scrape over TLS on a kept-alive connection, identity and gzip:
    zorvane (default log level) and node_exporter's textfile collector serving the same
    samples, both with the same web configuration file. Needs the 1,000-instance keepalived
    running."""
    tls = Tls(workdir)
    out = {}
    z = Zorvane(args.binary, None, workdir, tls=tls)
    try:
        check_keep_alive(z.port, tls)
        start = time.perf_counter()
        scrape_once(z.port, tls=tls)  # warm-up
        seconds = max(args.seconds, int(4 * (time.perf_counter() - start)) + 1)
        out["zorvane"] = {("gzip" if enc else "identity"): scrape_load(z.port, z.pid, seconds,
                                                                       enc, tls)
                          for enc in (False, True)}
    finally:
        z.stop()
    ne = NodeExporter(text, workdir, tls)
    try:
        _, ne_text = scrape_once(ne.port, tls=tls)
        if "keepalived_up 1" not in ne_text:
            raise RuntimeError("node_exporter does not serve the samples over TLS")
        check_keep_alive(ne.port, tls)
        for _ in range(3):
            scrape_once(ne.port, tls=tls)
        out["node_exporter"] = {("gzip" if enc else "identity"): scrape_load(
            ne.port, ne.pid, args.seconds, enc, tls) for enc in (False, True)}
    finally:
        ne.stop()
    return out


# ---- peers ------------------------------------------------------------------------------------------

class NodeExporter:
    def __init__(self, text, workdir, tls=None):
        d = os.path.join(workdir, "textfile")
        os.makedirs(d, exist_ok=True)
        # The same samples as zorvane's scrape, as a node_exporter text file.
        with open(os.path.join(d, "keepalived.prom"), "w") as f:
            f.write(text)
        self.port = free_port()
        extra = [f"--web.config.file={tls.web_config}"] if tls else []
        self.proc = subprocess.Popen(
            ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{self.port}",
             "--collector.disable-defaults", "--collector.textfile",
             f"--collector.textfile.directory={d}", "--web.disable-exporter-metrics",
             "--log.level=warn", *extra],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(workdir, "node_exporter.err"), "w"))
        wait_http(self.port, "/metrics", tls=tls)
        self.pid = self.proc.pid

    def stop(self):
        stop(self.proc)


class Nginx:
    """nginx serving `body` as a static file; `workers` worker processes ("auto": one a core)."""

    def __init__(self, body, workdir, workers="auto"):
        d = os.path.join(workdir, f"nginx-{workers}")
        os.makedirs(os.path.join(d, "www"), exist_ok=True)
        with open(os.path.join(d, "www", "healthz"), "wb") as f:
            f.write(body)
        self.port = free_port()
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""user root;
worker_processes {workers};
daemon off;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  default_type application/json;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    root {d}/www;
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", d], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_http(self.port, "/healthz")
        self.pid = self.proc.pid

    def cpu_seconds(self):
        """CPU of the master and its workers (the workers are its children, alive until stop)."""
        total = cpu_seconds(self.pid)
        for task in os.listdir("/proc"):
            if not task.isdigit():
                continue
            try:
                with open(f"/proc/{task}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError):
                continue
            if ppid == self.pid:
                total += cpu_seconds(int(task))
        return total

    def stop(self):
        stop(self.proc)


# ---- the run ---------------------------------------------------------------------------------------

def fmt_ratio(x):
    return f"{x:.2f}x"


def measure_latency(z, ka, args):
    """Fresh scrapes, /healthz requests and keepalived's own dumps in turns, each on its
    kept-alive connection: their p50 and p99."""
    check_scrape(z.port, ka.instances)
    latencies(z.port, 20)
    latencies(z.port, 20, "/healthz")
    timer = DumpTimer()
    ours, peer, health = [], [], []
    cpu = 0.0
    for _ in range(args.rounds):
        cpu0 = cpu_seconds(z.pid)
        ours += latencies(z.port, args.latency_count // args.rounds)
        cpu += cpu_seconds(z.pid) - cpu0
        health += latencies(z.port, args.latency_count // args.rounds, "/healthz")
        for _ in range(args.latency_count // args.rounds):
            peer.append(timer.measure(ka))
    timer.close()
    return {"ours": [percentile(ours, 50), percentile(ours, 99)],
            "peer": [percentile(peer, 50), percentile(peer, 99)],
            "healthz": [percentile(health, 50), percentile(health, 99)],
            "n": len(ours), "cpu_ms": 1000 * cpu / len(ours)}


def overhead(lat):
    """A fresh scrape's own part, in /healthz round trips."""
    return (lat["ours"][0] - lat["peer"][0]) / lat["healthz"][0]


CROWD = 64
CROWD_WRITE_SECONDS = 0.2


def scrape_crowd(port, timeout=30):
    """CROWD scrapes at once, each on a connection opened beforehand: every scrape's time, the
    wall time of all, and the start of each answer that was not a 200 with keepalived up."""
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=timeout) for _ in range(CROWD)]
    for c in conns:
        c.connect()
    barrier = threading.Barrier(CROWD + 1)
    took, failures = [], []
    lock = threading.Lock()

    def one(c):
        barrier.wait()
        start = time.perf_counter()
        try:
            c.request("GET", "/metrics")
            r = c.getresponse()
            body = r.read().decode()
            ok = r.status == 200 and "keepalived_up 1" in body
        except OSError as e:
            ok, body = False, str(e)
        with lock:
            took.append(time.perf_counter() - start)
            if not ok:
                failures.append(body[:200])

    threads = [threading.Thread(target=one, args=(c,)) for c in conns]
    for t in threads:
        t.start()
    start = time.perf_counter()
    barrier.wait()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    for c in conns:
        c.close()
    return took, wall, failures


def crowd(port, workdir):
    """64 scrapers at once against a keepalived whose every dump takes 0.2 s (the stand-in,
    4 instances): how long the slowest waited, the scrapes answered per second, and how many
    rounds of dump signals keepalived got. A collection under way when a scraper arrives may
    have read its dumps already: the scraper waits for the next one, so every answer should
    come within two rounds (data and stats dump, 0.4 s each) plus 0.1 s."""
    signal_log = os.path.join(workdir, "signals.log")
    ka = Keepalived(4, standin=True, write_seconds=CROWD_WRITE_SECONDS, signal_log=signal_log)
    try:
        check_scrape(port, 4)
        before = open(signal_log).read().split() if os.path.exists(signal_log) else []
        took, wall, failures = scrape_crowd(port)
        after = open(signal_log).read().split()
        data_signals = sum(1 for w in after[len(before):] if "USR1" in w or "DATA" in w)
        return {"slowest": max(took), "wall": wall, "rps": CROWD / wall,
                "rounds": data_signals, "failures": len(failures),
                "bound": 2 * (2 * CROWD_WRITE_SECONDS) + 0.1}
    finally:
        ka.stop()


CROWD_INSTANCES = 1000


def peak_rss_mib(pid, run):
    """zorvane's peak resident memory while `run` runs: the kernel's high-water mark, reset
    before (writing 5 to clear_refs)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    run()
    return rss_mib(pid, "VmHWM")


def crowd_memory(z):
    """Peak memory of one 1,000-instance scrape and of 64 at once, and the slowest of the 64.
    Scrapes that arrive together share their rounds' gathering and rendered answer, so the 64
    should stay under twice one scrape's peak, each answered within two rounds plus 0.2 s."""
    ka = Keepalived(CROWD_INSTANCES, standin=True)
    try:
        check_scrape(z.port, CROWD_INSTANCES)
        start = time.perf_counter()
        one = peak_rss_mib(z.pid, lambda: scrape_once(z.port))
        round_seconds = time.perf_counter() - start
        result = {}
        many = peak_rss_mib(z.pid, lambda: result.update(zip(("took", "wall", "failures"),
                                                             scrape_crowd(z.port))))
        return {"one": one, "many": many, "slowest": max(result["took"]),
                "failures": len(result["failures"]), "bound": 2 * round_seconds + 0.2}
    finally:
        ka.stop()


def run(args):
    workdir = tempfile.mkdtemp(prefix="zorvane-compare.")
    res = {"levels": {}}
    cores = os.cpu_count()
    # The built-in default (debug) and the packaged level (info).
    levels = [None, "info"]

    for level in levels:
        name = level or "default (debug)"
        r = res["levels"][name] = {}
        z = Zorvane(args.binary, level, workdir)
        try:
            # Goal 1: fresh scrape latency against a real keepalived with 4 instances.
            ka = Keepalived(4, standin=False)
            r["latency"] = measure_latency(z, ka, args)
            ka.stop()
            log(f"{name}: latency done")

            # Goals 2, 3 and 5: the growth series; 1,000 instances also against node_exporter.
            r["growth"] = {}
            for n in args.sizes:
                standin = n > args.max_real
                ka = Keepalived(n, standin)
                text, row = scrape_cpu(z, ka, n, args)
                read_memory(z.pid, row)
                r["growth"][n] = row
                if n == 1000 and level is None:
                    ne = NodeExporter(text, workdir)
                    try:
                        status, ne_text = scrape_once(ne.port)
                        if "keepalived_up 1" not in ne_text:
                            raise RuntimeError("node_exporter does not serve the samples")
                        for _ in range(3):
                            scrape_once(ne.port)
                        peer_row = {}
                        for enc in (False, True):
                            peer_row["gzip" if enc else "identity"] = scrape_load(
                                ne.port, ne.pid, args.seconds, enc)
                        read_memory(ne.pid, peer_row)
                        res["node_exporter"] = peer_row
                    finally:
                        ne.stop()
                    res["tls"] = tls_rows(args, text, workdir)
                ka.stop()
                log(f"{name}: {n} instances done")

            # Goal 4: /healthz against nginx serving a file of the same size.
            if level is None:
                c = http.client.HTTPConnection("127.0.0.1", z.port, timeout=5)
                c.request("GET", "/healthz")
                body = c.getresponse().read()
                c.close()
                ng = Nginx(body, workdir)
                try:
                    conns = 2 * cores
                    ours_h = wrk(f"http://127.0.0.1:{z.port}/healthz", z.pid, args.seconds, conns,
                                 cores)
                    peer_h = wrk(f"http://127.0.0.1:{ng.port}/healthz", ng.pid, args.seconds,
                                 conns, cores)
                    res["healthz"] = {"ours": ours_h["rps"], "peer": peer_h["rps"],
                                      "bytes": len(body), "connections": conns}
                finally:
                    ng.stop()
                res["crowd"] = crowd(z.port, workdir)
                res["crowd_memory"] = crowd_memory(z)
                log(f"{name}: 64 scrapers done")
        finally:
            z.stop()
    shutil.rmtree(workdir, ignore_errors=True)
    return res


def scrape_cpu(z, ka, n, args):
    """zorvane's CPU per scrape of n instances, identity and gzip: the exposition text and the
    row."""
    text, samples = check_scrape(z.port, n)
    start = time.perf_counter()
    scrape_once(z.port)  # warm-up
    # At least a few scrapes per measurement, however slow they are.
    seconds = max(args.seconds, int(4 * (time.perf_counter() - start)) + 1)
    row = {"kind": ka.kind(), "samples": samples}
    for enc in (False, True):
        row["gzip" if enc else "identity"] = scrape_load(z.port, z.pid, seconds, enc)
    return text, row


def node_exporter_cpu(text, workdir, args):
    """node_exporter's CPU per scrape of the exposition `text` from its textfile collector,
    identity and gzip."""
    ne = NodeExporter(text, workdir)
    try:
        for _ in range(3):
            scrape_once(ne.port)
        return {("gzip" if enc else "identity"): scrape_load(ne.port, ne.pid, args.seconds, enc)
                for enc in (False, True)}
    finally:
        ne.stop()


def healthz_body(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("GET", "/healthz")
    body = c.getresponse().read()
    c.close()
    return body


def run_healthz_only(args):
    """/healthz with wrk against nginx serving a file of the same size, with one worker process
    and with one a core, --healthz-rounds times in turns so that a load that comes and goes falls on
    all three; zorvane at the default log level. With --healthz-profile FILE, zorvane's last
    round runs under perf record (timer sampling, call graphs) instead of being counted."""
    workdir = tempfile.mkdtemp(prefix="zorvane-compare.")
    cores = os.cpu_count()
    conns = 2 * cores
    res = {"zorvane": [], "before": [], "nginx_1": [], "nginx_auto": [], "connections": conns}
    z = Zorvane(args.binary, None, workdir)
    try:
        body = healthz_body(z.port)
        res["bytes"] = len(body)
        peers = {"nginx_1": Nginx(body, workdir, 1), "nginx_auto": Nginx(body, workdir)}
        try:
            url = "http://127.0.0.1:{}/healthz"
            for i in range(args.healthz_rounds):
                if args.baseline:
                    # zorvane stays up; the older build runs beside it for its turn (both read
                    # the settings file when they start, so each gets its own port).
                    before = Zorvane(args.baseline, None, workdir)
                    try:
                        res["before"].append(wrk(url.format(before.port), before.pid,
                                                 args.seconds, conns, cores))
                    finally:
                        before.stop()
                row = wrk(url.format(z.port), z.pid, args.seconds, conns, cores)
                res["zorvane"].append(row)
                for name, ng in peers.items():
                    cpu0 = ng.cpu_seconds()
                    peer = wrk(url.format(ng.port), ng.pid, args.seconds, conns, cores)
                    peer["cpu_ms"] = 1000 * (ng.cpu_seconds() - cpu0) / peer["requests"]
                    res[name].append(peer)
                log(f"healthz round {i + 1}: zorvane {row['rps']:.0f}/s"
                    + (f" (before {res['before'][-1]['rps']:.0f}/s)" if args.baseline else "")
                    + f", nginx 1 worker {res['nginx_1'][-1]['rps']:.0f}/s, nginx auto "
                    f"{res['nginx_auto'][-1]['rps']:.0f}/s")
        finally:
            for ng in peers.values():
                ng.stop()
        if args.healthz_profile:
            perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000",
                                     "--call-graph", "dwarf,16384", "-p", str(z.pid), "-o",
                                     args.healthz_profile, "--", "sleep", str(args.seconds)])
            time.sleep(0.2)
            wrk(f"http://127.0.0.1:{z.port}/healthz", z.pid, args.seconds, conns, cores)
            perf.wait()
            log(f"profile written to {args.healthz_profile}")
    finally:
        z.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return res


def report_healthz_only(res, args):
    def cell(rows):
        rps = [r["rps"] for r in rows]
        cpu = [r["cpu_ms"] * 1000 for r in rows]
        return f"{min(rps):,.0f}-{max(rps):,.0f} req/s, {min(cpu):.1f}-{max(cpu):.1f} us CPU/req"

    def ratio(peer):
        r = [ours["rps"] / p["rps"] for ours, p in zip(res["zorvane"], res[peer])]
        return f"{min(r):.2f}-{max(r):.2f}x"

    out = ["| /healthz, wrk, {} connections, {} runs in turns | requests/s, CPU per request "
           "| zorvane's ratio |".format(res["connections"], len(res["zorvane"])),
           "|---|---|---|",
           f"| zorvane (default log level) | {cell(res['zorvane'])} | - |"]
    if res["before"]:
        out.append(f"| the older build {args.baseline} | {cell(res['before'])} "
                   f"| zorvane is {ratio('before')} of it |")
    out += [
           f"| nginx, {res['bytes']}-byte file, 1 worker | {cell(res['nginx_1'])} "
           f"| {ratio('nginx_1')} |",
           f"| nginx, same file, a worker per core ({os.cpu_count()}) | {cell(res['nginx_auto'])} "
           f"| {ratio('nginx_auto')} (goal >= 1.0x) |",
           "", "Notes: each row's range is over the runs; a ratio compares runs of the same turn. "
           f"wrk runs {os.cpu_count()} threads on this machine for {args.seconds} s a run; CPU is "
           "the server's user+system time (nginx: master and workers) divided by the requests."]
    return "\n".join(out)


def run_tls_only(args):
    """The CPU rows of 1,000 instances only, over plain HTTP and over TLS, in one run: zorvane at
    the default log level against node_exporter's textfile collector."""
    workdir = tempfile.mkdtemp(prefix="zorvane-compare.")
    res = {}
    ka = Keepalived(1000, standin=1000 > args.max_real)
    try:
        z = Zorvane(args.binary, None, workdir)
        try:
            text, res["zorvane"] = scrape_cpu(z, ka, 1000, args)
        finally:
            z.stop()
        res["node_exporter"] = node_exporter_cpu(text, workdir, args)
        log("plain HTTP done")
        res["tls"] = tls_rows(args, text, workdir)
        log("TLS done")
    finally:
        ka.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return res


def run_cpu_only(args):
    """CPU per 1,000-instance scrape over plain HTTP of --binary and of --baseline (an older
    build: the "before" of a change), at the default level and at info, each twice in turns so
    that a load that comes and goes falls on both, beside node_exporter's textfile collector."""
    workdir = tempfile.mkdtemp(prefix="zorvane-compare.")
    res = {"binaries": {}, "node_exporter": None}
    ka = Keepalived(1000, standin=1000 > args.max_real)
    try:
        text = None
        for _ in range(2):
            for name, binary in (("before", args.baseline), ("after", args.binary)):
                for level in (None, "info"):
                    z = Zorvane(binary, level, workdir)
                    try:
                        text, row = scrape_cpu(z, ka, 1000, args)
                    finally:
                        z.stop()
                    res["binaries"].setdefault(name, {}).setdefault(level or "debug", []).append(row)
                    log(f"{name} at {level or 'debug'}: {row['samples']} samples, identity "
                        f"{row['identity']['cpu_ms']:.2f} ms, gzip {row['gzip']['cpu_ms']:.2f} ms")
        res["node_exporter"] = node_exporter_cpu(text, workdir, args)
    finally:
        ka.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return res


def run_latency_only(args):
    """The fresh-scrape overhead alone, at info (the packaged level), against one real keepalived
    with 4 instances: of --binary, and with --baseline of that older build too, in turns, each
    --latency-runs times."""
    workdir = tempfile.mkdtemp(prefix="zorvane-compare.")
    builds = ([("before", args.baseline)] if args.baseline else []) + [("after", args.binary)]
    res = {name: [] for name, _ in builds}
    ka = Keepalived(4, standin=False)
    try:
        for _ in range(args.latency_runs):
            for name, binary in builds:
                z = Zorvane(binary, "info", workdir, shlex.split(args.wrapper or ""))
                try:
                    lat = measure_latency(z, ka, args)
                finally:
                    z.stop()
                res[name].append(lat)
                log(f"{name}: scrape {1000 * lat['ours'][0]:.3f} ms, dump "
                    f"{1000 * lat['peer'][0]:.3f} ms, /healthz {1000 * lat['healthz'][0]:.3f} ms: "
                    f"{overhead(lat):.2f} round trips; {lat['cpu_ms']:.3f} ms CPU per scrape")
    finally:
        ka.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return res


def report_latency_only(res, args):
    out = ["| build | run | scrape p50 (p99) | keepalived's dump p50 | /healthz round trip p50 "
           "| (scrape - dump) / round trip | goal <= 3 |", "|---|---|---|---|---|---|---|"]
    for name, binary in (("before", args.baseline), ("after", args.binary)):
        for run, lat in enumerate(res.get(name, []), 1):
            over = overhead(lat)
            out.append(f"| {name} ({binary}) | {run} | {1000 * lat['ours'][0]:.3f} ms "
                       f"({1000 * lat['ours'][1]:.3f} ms) | {1000 * lat['peer'][0]:.3f} ms "
                       f"| {1000 * lat['healthz'][0]:.3f} ms | {over:.2f} "
                       f"| {'yes' if over <= 3 else 'NO'} |")
    out += ["", f"Notes: level info, a real keepalived 2.2.7 with 4 instances run with -G; each run "
            f"takes {args.latency_count} scrapes, /healthz requests and keepalived's own dumps in "
            f"{args.rounds} turns, each on its kept-alive connection."]
    return "\n".join(out)


def report_cpu_only(res, args):
    ne = res["node_exporter"]
    out = ["| build | level | samples | identity: ms CPU/scrape (x less than node_exporter) "
           "| gzip: ms CPU/scrape (x less) |", "|---|---|---|---|---|"]
    for name, binary in (("before", args.baseline), ("after", args.binary)):
        for level, rows in res["binaries"][name].items():
            cells = []
            for enc in ("identity", "gzip"):
                ms = [r[enc]["cpu_ms"] for r in rows]
                cells.append(f"{min(ms):.2f}-{max(ms):.2f} ({ne[enc]['cpu_ms'] / max(ms):.1f}-"
                             f"{ne[enc]['cpu_ms'] / min(ms):.1f}x)")
            out.append(f"| {name} ({binary}) | {level} | {rows[0]['samples']} | {cells[0]} "
                       f"| {cells[1]} |")
    out.append(f"| node_exporter textfile, same samples as the last build | - | - "
               f"| {ne['identity']['cpu_ms']:.2f} | {ne['gzip']['cpu_ms']:.2f} |")
    out += ["", f"Notes: each cell is the range over two runs taken in turns; CPU is the server "
            f"process's user+system time over a wrk run of at least {args.seconds} seconds on one "
            "kept-alive connection, divided by the scrapes served."]
    return "\n".join(out)


def cpu_rows(g1000, ne):
    """The table rows of CPU per 1,000-instance scrape over plain HTTP."""
    out = []
    for enc in ("identity", "gzip"):
        o, q = g1000[enc], ne[enc]
        ratio = q["cpu_ms"] / o["cpu_ms"]
        out.append(
          f"| 1,000 instances x 2 VIPs ({g1000['samples']} samples, {g1000['kind']}), {enc}, "
          f"keep-alive, 1 scraper | {o['cpu_ms']:.2f} ms CPU/scrape, {o['rps']:.3g} scrapes/s "
          f"| node_exporter textfile: {q['cpu_ms']:.2f} ms CPU/scrape, {q['rps']:.3g} scrapes/s "
          f"| {ratio:.1f}x less CPU | >= 3x less CPU (debug) | {'yes' if ratio >= 3 else 'NO'} |")
    return out


def tls_cpu_rows(g1000, ne, tls):
    """The table rows of CPU per 1,000-instance scrape over TLS, with the plain-HTTP ratio."""
    out = []
    if tls:
        for enc in ("identity", "gzip"):
            o, q = tls["zorvane"][enc], tls["node_exporter"][enc]
            ratio = q["cpu_ms"] / o["cpu_ms"]
            plain = ne[enc]["cpu_ms"] / g1000[enc]["cpu_ms"]
            out.append(
              f"| 1,000 instances over TLS (same web configuration file, no client "
              f"certificates), {enc}, keep-alive, 1 scraper | {o['cpu_ms']:.2f} ms CPU/scrape, "
              f"{o['rps']:.3g} scrapes/s | node_exporter textfile over TLS: {q['cpu_ms']:.2f} ms "
              f"CPU/scrape, {q['rps']:.3g} scrapes/s | {ratio:.1f}x less CPU "
              f"(plain HTTP {plain:.1f}x) | - | - |")
    return out


def report_tls_only(res, args):
    out = ["| measure | zorvane (log level debug, the default) | peer in this run | ratio | goal | met |",
           "|---|---|---|---|---|---|"]
    out += cpu_rows(res["zorvane"], res["node_exporter"])
    out += tls_cpu_rows(res["zorvane"], res["node_exporter"], res["tls"])
    out += ["", f"Notes: CPU is the server process's user+system time over a wrk run of at least "
            f"{args.seconds} seconds on one kept-alive connection, divided by the scrapes served; "
            "over TLS the one handshake is part of it. The server certificate is a self-signed "
            "P-256 one made with openssl for this run."]
    return "\n".join(out)


def report(res, args):
    out = []
    p = out.append
    d = res["levels"]["default (debug)"]
    i = res["levels"]["info"]
    ne = res["node_exporter"]
    hz = res["healthz"]

    def ms(x):
        return f"{1000 * x:.2f} ms"

    def met(ok):
        return "yes" if ok else "NO"

    p("| goal | zorvane | peer in this run | ratio | goal | met |")
    p("|---|---|---|---|---|---|")
    for level, r in (("info", i), ("debug (the default)", d)):
        lat = r["latency"]
        over = overhead(lat)
        p(f"| fresh-scrape overhead, real keepalived, 4 instances, level {level} (n={lat['n']}) "
          f"| scrape p50 {ms(lat['ours'][0])} (p99 {ms(lat['ours'][1])}), /healthz round trip "
          f"p50 {ms(lat['healthz'][0])} | keepalived's dump p50 {ms(lat['peer'][0])} "
          f"| (scrape - dump) / round trip = {over:.1f} round trips "
          f"| <= 3 round trips{'' if level == 'info' else ' (at info)'} "
          f"| {met(over <= 3) if level == 'info' else '-'} |")
    for level, r, goal in (("info", i, 10), ("debug (the default)", d, 3)):
        g = r["growth"][1000]
        for enc in ("identity", "gzip"):
            o, q = g[enc], ne[enc]
            ratio = q["cpu_ms"] / o["cpu_ms"]
            p(f"| CPU per 1,000-instance scrape ({g['samples']} samples, {g['kind']}), level "
              f"{level}, {enc} | {o['cpu_ms']:.2f} ms | node_exporter textfile: "
              f"{q['cpu_ms']:.2f} ms | {ratio:.1f}x less | >= {goal}x less | {met(ratio >= goal)} |")
    g = i["growth"][1000]
    for when, key in (("right after those scrapes", ""), (f"{IDLE_SECONDS} s after them", "_idle")):
        ratio = g["rss" + key] / ne["rss" + key]
        goal = key == ""
        p(f"| resident memory {when}, level info | {g['rss' + key]:.1f} MiB "
          f"({g['anon' + key]:.1f} MiB anonymous) "
          f"| node_exporter: {ne['rss' + key]:.1f} MiB ({ne['anon' + key]:.1f} MiB anonymous) "
          f"| {fmt_ratio(ratio)} | {'<= 0.2x' if goal else '-'} | {met(ratio <= 0.2) if goal else '-'} |")
    ratio = hz["ours"] / hz["peer"]
    p(f"| /healthz with wrk, {hz['connections']} connections, loopback "
      f"| {hz['ours']:.0f} req/s | nginx, static {hz['bytes']}-byte file: {hz['peer']:.0f} req/s "
      f"| {fmt_ratio(ratio)} | >= 1.0x | {met(ratio >= 1.0)} |")
    for level, r in (("info", i), ("debug", d)):
        sizes = sorted(r["growth"])
        cost = {n: r["growth"][n]["identity"]["cpu_ms"] for n in sizes}
        slopes = [(cost[b] - cost[a]) / (b - a) for a, b in zip(sizes, sizes[1:])]
        big = [sl for (a, b), sl in zip(zip(sizes, sizes[1:]), slopes) if a >= 100]
        linear = bool(big) and max(big) <= 1.5 * min(big) and min(big) > 0
        p(f"| how cost grows, level {level} (identity): "
          + ", ".join(f"{n}: {cost[n]:.2f} ms" for n in sizes)
          + " | - | per-instance cost between sizes: "
          + ", ".join(f"{a}->{b}: {1000 * sl:.1f} us" for (a, b), sl in zip(zip(sizes, sizes[1:]), slopes))
          + f" | - | linear | {met(linear)} |")
    c = res["crowd"]
    p(f"| {CROWD} concurrent scrapers, {CROWD_WRITE_SECONDS} s per dump | slowest answer "
      f"{c['slowest']:.2f} s, {c['rps']:.0f} scrapes answered/s, {c['rounds']} rounds of dump "
      f"signals, {c['failures']} not up | - | - | every answer within {c['bound']:.1f} s "
      f"(two rounds + 0.1 s) | {met(c['slowest'] <= c['bound'] and c['failures'] == 0)} |")
    m = res["crowd_memory"]
    p(f"| {CROWD} concurrent scrapes of {CROWD_INSTANCES:,} instances, memory | peak RSS "
      f"{m['many']:.1f} MiB for {CROWD}, {m['one']:.1f} MiB for one ({m['many'] / m['one']:.2f}x); "
      f"slowest answer {m['slowest']:.2f} s, {m['failures']} not up | - | - | under 2x one "
      f"scrape's, every answer within {m['bound']:.2f} s (two rounds + 0.2 s) | "
      f"{met(m['many'] < 2 * m['one'] and m['slowest'] <= m['bound'] and m['failures'] == 0)} |")
    out += tls_cpu_rows(d["growth"][1000], ne, res.get("tls"))
    for level, r in (("info", i), ("debug, the default", d)):
        p("")
        p(f"Growth detail (log level {level}):")
        p("| instances | dumps by | samples | CPU/scrape identity | gzip | scrapes/s identity | gzip "
          f"| CPU per instance | RSS | RSS {IDLE_SECONDS} s later |")
        p("|---|---|---|---|---|---|---|---|---|---|")
        for n in sorted(r["growth"]):
            row = r["growth"][n]
            p(f"| {n} | {row['kind']} | {row['samples']} | {row['identity']['cpu_ms']:.2f} ms "
              f"| {row['gzip']['cpu_ms']:.2f} ms | {row['identity']['rps']:.3g} | {row['gzip']['rps']:.3g} "
              f"| {1000 * row['identity']['cpu_ms'] / n:.1f} us | {row['rss']:.1f} MiB ({row['anon']:.1f} anon) "
              f"| {row['rss_idle']:.1f} MiB ({row['anon_idle']:.1f} anon) |")
    p("")
    p(f"Notes: CPU is the server process's user+system time over a {args.seconds}-second wrk run "
      "divided by the scrapes served (zorvane's wait for the dump is not CPU; the dump writer's "
      "own CPU is not counted); node_exporter serves the samples of the debug run's 1,000 "
      "instances. The latency rows take scrapes, /healthz requests and keepalived's own dumps in "
      "turns, each on its kept-alive connection. Instances above "
      f"{args.max_real} come from a stand-in process named keepalived (bench/standin/keepalived) "
      "that writes real keepalived 2.2.7 dumps, repeated, the way keepalived does (temporary file, "
      "rename onto the target, write, close) on each signal; up to "
      f"{args.max_real} from a real keepalived 2.2.7 in a sandbox, run with -G (no syslog: the "
      "sandbox has none). "
      "Over TLS both servers read one web configuration file naming a self-signed P-256 "
      "certificate and key made with openssl for the run (no client certificates); the one "
      "handshake per wrk run is part of the CPU.")
    return "\n".join(out)


def profile(args):
    """Runs zorvane under perf record (timer sampling, with call graphs) for scrapes of 1,000
    (or --profile-instances) instances, identity and gzip alternately."""
    workdir = tempfile.mkdtemp(prefix="zorvane-profile.")
    ka = Keepalived(args.profile_instances, standin=args.profile_instances > args.max_real)
    z = Zorvane(args.binary, args.profile_level, workdir,
                ["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "--call-graph",
                 "dwarf,16384", "-o", args.profile, "--"])
    try:
        check_scrape(z.port, args.profile_instances)
        for i in range(args.profile_scrapes):
            scrape_once(z.port, gzip_on=bool(i % 2))
    finally:
        z.stop()
        ka.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    log(f"profile written to {args.profile} (perf report -i {args.profile})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--profile", help="write a perf profile of 1,000-instance scrapes here")
    ap.add_argument("--profile-scrapes", type=int, default=20)
    ap.add_argument("--profile-instances", type=int, default=1000)
    ap.add_argument("--profile-level", default=None)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--latency-count", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--sizes", default="10,100,1000,5000")
    ap.add_argument("--max-real", type=int, default=100)
    ap.add_argument("--json", help="also write the raw figures here")
    ap.add_argument("--only", choices=["tls", "cpu", "latency", "healthz"],
                    help="tls: only CPU per 1,000-instance scrape, plain HTTP and over TLS; "
                    "cpu: only that CPU over plain HTTP, of --binary and of --baseline; "
                    "latency: only the fresh-scrape overhead at info, of --binary (and of "
                    "--baseline when given); healthz: only /healthz against nginx with 1 worker "
                    "and a worker per core, --healthz-rounds times")
    ap.add_argument("--baseline", help="with --only cpu, latency or healthz: the build to "
                    "compare --binary with")
    ap.add_argument("--latency-runs", type=int, default=3,
                    help="with --only latency: runs per build, taken in turns")
    ap.add_argument("--wrapper", help="with --only latency: a command line that runs zorvane "
                    "(strace -f -T -o FILE, perf record ...), split as the shell does")
    ap.add_argument("--healthz-rounds", type=int, default=3)
    ap.add_argument("--healthz-profile",
                    help="with --only healthz: then record a perf profile of zorvane under wrk here")
    args = ap.parse_args()
    args.sizes = [int(s) for s in args.sizes.split(",")]
    if 1000 not in args.sizes:
        args.sizes.append(1000)
    if args.profile:
        profile(args)
        return
    if args.only == "cpu" and not args.baseline:
        ap.error("--only cpu needs --baseline BINARY")
    runner, reporter = {"tls": (run_tls_only, report_tls_only),
                        "cpu": (run_cpu_only, report_cpu_only),
                        "latency": (run_latency_only, report_latency_only),
                        "healthz": (run_healthz_only, report_healthz_only)}.get(args.only,
                                                                                (run, report))
    res = runner(args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    print(reporter(res, args))


if __name__ == "__main__":
    main()
