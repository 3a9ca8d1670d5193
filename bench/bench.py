#!/usr/bin/env python3
"""Benchmark of the compile service beside its references, run inside a network namespace of its own.

bench/run.sh starts this under `unshare -n` after building; it sets up the namespace's loopback with
one more address (the service needs a non-loopback IPv4 address to start), a fake controller on
127.0.0.2:80, the service and nginx on loopback ports, and prints and writes one table. Every
process it starts is stopped on the way out, also after a failure or a signal.
"""

import argparse
import ctypes
import datetime
import http.client
import http.server
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SERVICE_PORT = 18089
NGINX_PORT = 18080
CONTROLLER = "127.0.0.2"
FW_MD5 = "00112233445566778899aabbccddeeff"
ROUND_TRIP_ID = "0a0b0c0d0e0f101112131415"
CACHE_ID = "1a1b1c1d1e1f202122232425"
WARM_ID = "2a2b2c2d2e2f303132333435"
NAME = "typical"
IMAGE_SIZE = 4096

libc = ctypes.CDLL("libc.so.6", use_errno=True)
PR_SET_PDEATHSIG = 1

started = []  # processes to stop on the way out, newest last


def die_with_parent():
    # A child that outlives this script (killed hard) is taken down with it.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def log(message):
    print(message, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def start(argv, **kwargs):
    proc = subprocess.Popen(argv, preexec_fn=die_with_parent, **kwargs)
    started.append(proc)
    return proc


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc in started:
        started.remove(proc)


def stop_all():
    for proc in reversed(list(started)):
        stop(proc)


def median(values):
    return statistics.median(values)


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    kib = lambda name: int(fields[name].split()[0])
    return {"rss": kib("VmRSS"), "hwm": kib("VmHWM"), "threads": int(fields["Threads"])}


def tree_rss(pid):
    """Resident KiB and process count of pid and its children (nginx's master and workers)."""
    total, count = 0, 0
    for child in [pid] + children_of(pid):
        total += proc_status(child)["rss"]
        count += 1
    return total, count


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


# --- the fake controller -------------------------------------------------------------------------


class ControllerHandler(http.server.BaseHTTPRequestHandler):
    files = {}

    def do_GET(self):
        body = self.files.get(self.path.lstrip("/"))
        if body is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_controller(examples):
    for name in ("script.ld", "script.h"):
        with open(os.path.join(examples, name), "rb") as f:
            ControllerHandler.files[name] = f.read()
    server = http.server.ThreadingHTTPServer((CONTROLLER, 80), ControllerHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# --- the service -----------------------------------------------------------------------------------


class Service:
    def __init__(self, exe, workdir, tag):
        self.workdir = workdir
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        self.out = open(os.path.join(workdir, f"service-{tag}.out"), "wb")
        self.proc = start([exe, "-port", str(SERVICE_PORT), "-cache-dir", "cache"], cwd=workdir, env=env,
                          stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not banner_answers(SERVICE_PORT):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"service did not start; see {self.out.name}")
            time.sleep(0.01)

    def status(self):
        return proc_status(self.proc.pid)

    def stop(self):
        stop(self.proc)
        self.out.close()


def banner_answers(port):
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        conn.request("GET", "/")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def controller_connection(port=SERVICE_PORT):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(CONTROLLER, 0))


def compile_source(source, id_cpu, code=17):
    """Posts source as the controller and polls until the outcome; returns (status, body)."""
    conn = controller_connection()
    query = f"code={code}&dev=2&name={NAME}&idCpu={id_cpu}&fwMd5={FW_MD5}"
    conn.request("POST", "/compile?" + query, body=source.encode())
    answer = conn.getresponse()
    body = answer.read()
    status = answer.status
    deadline = time.monotonic() + 60
    while status == 202 and time.monotonic() < deadline:
        time.sleep(0.002)
        conn.request("GET", f"/compile?code={code}&idCpu={id_cpu}")
        answer = conn.getresponse()
        body = answer.read()
        status = answer.status
    conn.close()
    return status, body


# --- the figures -------------------------------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        self.client = args.client
        self.exe = args.exe
        self.repo = args.repo
        self.rows = []
        self.notes = []
        with open("/proc/loadavg") as f:
            self.load_at_start = " ".join(f.read().split()[:3])
        self.tmp = tempfile.mkdtemp(prefix="zelvarion-bench-")
        self.workdir = os.path.join(self.tmp, "run")
        os.makedirs(self.workdir)
        run([os.path.join(self.repo, "scripts", "lay-toolchain.sh"), self.workdir])
        with open(os.path.join(self.repo, "bench", "typical.c")) as f:
            self.typical = f.read()
        self.typical_path = os.path.join(self.tmp, "typical.c")
        with open(self.typical_path, "w") as f:
            f.write(self.typical)

    def helper(self, *argv, cwd=None, stderr=None):
        out = subprocess.run([self.client] + [str(a) for a in argv], check=True, cwd=cwd or self.workdir,
                             stdout=subprocess.PIPE, stderr=stderr, text=True)
        return out

    def figures(self, *argv):
        # The driver's debug lines (one per tool) would only clutter the output.
        quiet = subprocess.DEVNULL if argv[0] in ("driver", "startup") else None
        return [float(line) for line in self.helper(*argv, stderr=quiet).stdout.split()]

    def row(self, measure, service, reference, ratio, unit_fmt="{:.1f}"):
        fmt = lambda v: v if isinstance(v, str) else unit_fmt.format(v)
        self.rows.append((measure, fmt(service), fmt(reference), ratio if isinstance(ratio, str) else f"{ratio:.2f}"))
        log(f"  {measure}: {fmt(service)} | {fmt(reference)} | {self.rows[-1][3]}")

    # 1. Compile round trip against the toolchain run directly.
    def round_trip(self):
        log("round trip ...")
        # One of each per round, so that all three see the same moments of the machine's load.
        rounds, per_round = (6, 1) if self.args.quick else (40, 1)
        service = Service(self.exe, self.workdir, "roundtrip")
        try:
            # The first submission fetches the firmware's files; from then on it is known.
            self.figures("roundtrip", SERVICE_PORT, 3, self.typical_path, ROUND_TRIP_ID, FW_MD5, NAME, "warm")
            via_service, direct, driver = [], [], []
            for r in range(rounds):
                via_service += self.figures("roundtrip", SERVICE_PORT, per_round, self.typical_path,
                                            ROUND_TRIP_ID, FW_MD5, NAME, f"round {r}")
                direct += self.figures("tools", per_round, 1, f"cache/{FW_MD5}", NAME, f"cache/{ROUND_TRIP_ID}")
                driver += self.figures("driver", per_round, 1, f"cache/{FW_MD5}", NAME, f"cache/{ROUND_TRIP_ID}")
        finally:
            service.stop()
        log(f"  samples: service {[round(x) for x in via_service]}\n  tools {[round(x) for x in direct]}\n  driver {[round(x) for x in driver]}")
        s, d, j = median(via_service), median(direct), median(driver)
        self.row("Compile round trip, POST to image, polled every 1 ms (ms)", s, d, s / d, "{:.2f}")
        self.row("  the service's toolchain driver alone, in its jail, against the tools (ms)", j, d, j / d, "{:.2f}")
        self.row("  round trip against the driver alone: the service's own overhead (ms)", s, j, s / j, "{:.2f}")
        self.notes.append(f"Round trip: {len(via_service)} submissions of bench/typical.c ({self.typical.count(chr(10))} "
                          f"lines), each a new source for a known firmware, polled every millisecond; "
                          f"reference: cc1, as and ld started directly (posix_spawn) on the same files with "
                          f"the same arguments; the driver row runs the service's own toolchain driver, in the "
                          f"jail the service runs its tools in, outside the service. One of each in turn, "
                          f"{len(direct)} times.")

    # 2. Answers from the cache against nginx serving the same bytes.
    def cache_answers(self):
        log("cache answers ...")
        rounds = 2 if self.args.quick else 5
        duration = 5 if self.args.quick else 10
        service = Service(self.exe, self.workdir, "cache")
        nginx = None
        try:
            source, image = self.sized_source()
            www = os.path.join(self.tmp, "www")
            os.makedirs(www, exist_ok=True)
            with open(os.path.join(www, "image.bin"), "wb") as f:
                f.write(image)
            nginx = self.start_nginx()
            service_url = f"http://127.0.0.1:{SERVICE_PORT}/compile?code=17&idCpu={CACHE_ID}"
            nginx_url = f"http://127.0.0.1:{NGINX_PORT}/image.bin"
            results = {"service": [], "nginx": []}
            for r in range(rounds):
                # Each store starts the entry's 60 seconds anew: another source, then this one.
                status, _ = compile_source("/* refresh */\n" + source, CACHE_ID)
                status2, body = compile_source(source, CACHE_ID)
                if (status, status2, body) != (200, 200, image):
                    raise RuntimeError("could not refresh the cached image")
                results["service"].append(self.wrk(service_url, duration))
                results["nginx"].append(self.wrk(nginx_url, duration))
        finally:
            if nginx:
                stop(nginx, signal.SIGQUIT)
            service.stop()
        for key, label, fmt in (("rps", "Cache answer, GET of a 4 KiB image, keep-alive, 64 connections (requests/s)", "{:.0f}"),
                                ("p99", "Cache answer, p99 latency (ms)", "{:.2f}")):
            s = median([x[key] for x in results["service"]])
            n = median([x[key] for x in results["nginx"]])
            self.row(label, s, n, s / n, fmt)
        self.notes.append(f"Cache answers: wrk -t2 -c64 -d{duration}s --latency, {rounds} runs each, alternating; "
                          f"reference: nginx (nginx-light, 2 worker processes, access log off, sendfile) "
                          f"serving the same {len(image)} bytes as a static file.")

    def sized_source(self):
        """A script whose image is IMAGE_SIZE bytes: a constant table sized to fit. The code around
        the table changes with its size and alignment, so the last steps try the sizes near the aim,
        with and without one more constant."""
        def source_of(n, salt):
            return (f"/* Benchmark script with a table, sized so that its image is {IMAGE_SIZE} bytes. */\n"
                    f"#include \"dev.h\"\n\nstatic const uint8_t table[{n}] = {{"
                    + ", ".join(str((i * 37) & 0xFF) for i in range(n)) + "};\n"
                    + ("static const uint32_t salt = 0x5a5a1234u;\n" if salt else "")
                    + "\nint main(void)\n{\n    uint32_t sum = 0;\n"
                    "    for (uint32_t i = 0; i < sizeof table; i++)\n        sum += table[i];\n"
                    + ("    sum ^= salt;\n" if salt else "")
                    + "    DEV->SetOutput(LED_CHANNEL, (uint8_t)sum);\n    return 0;\n}\n")

        def image_of(n, salt):
            status, body = compile_source(source_of(n, salt), CACHE_ID)
            if status != 200:
                raise RuntimeError(f"sizing compile failed: {status} {body[:400]!r}")
            return body

        n = IMAGE_SIZE - 200
        n += IMAGE_SIZE - len(image_of(n, False))
        for candidate in sorted(range(n - 12, n + 13), key=lambda c: abs(c - n)):
            for salt in (False, True):
                body = image_of(candidate, salt)
                if len(body) == IMAGE_SIZE:
                    return source_of(candidate, salt), body
        raise RuntimeError("could not size the image")

    def nginx_conf(self):
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
user root;
worker_processes 2;
pid {self.tmp}/nginx.pid;
error_log {self.tmp}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 300s;
  keepalive_requests 10000000;
  open_file_cache max=64;
  types {{ application/octet-stream bin; }}
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    root {self.tmp}/www;
  }}
}}
""")
        return conf

    def start_nginx(self):
        proc = start(["nginx", "-c", self.nginx_conf(), "-p", self.tmp, "-e", f"{self.tmp}/nginx-error.log"],
                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", NGINX_PORT, timeout=2)
                conn.request("GET", "/")
                conn.getresponse().read()
                conn.close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.01)
        # The workers start after the port answers the master's first accept; wait for both.
        while len(children_of(proc.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        return proc

    def wrk(self, url, duration):
        out = subprocess.run(["wrk", "-t2", "-c64", f"-d{duration}s", "--latency", url], check=True,
                             stdout=subprocess.PIPE, text=True, timeout=duration + 30).stdout
        if "Non-2xx" in out or "Socket errors" in out:
            raise RuntimeError("wrk saw errors:\n" + out)
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
        return {"rps": rps, "p99": float(p99.group(1)) * scale}

    # 3. A burst of submissions against the same toolchain runs two at a time.
    def burst(self):
        log("burst ...")
        runs = 1 if self.args.quick else 3
        count = 100
        via_service, direct, driver, peaks = [], [], [], []
        for r in range(runs):
            service = Service(self.exe, self.workdir, f"burst{r}")
            try:
                status, _ = compile_source(self.typical, WARM_ID)
                if status != 200:
                    raise RuntimeError("warm-up compile failed")
                out = self.helper("burst", SERVICE_PORT, count, self.typical_path, FW_MD5, NAME, 100 + r, 50,
                                  stderr=subprocess.PIPE)
                via_service.append(float(out.stdout.split()[0]))
                peaks.append(service.status()["hwm"] / 1024)
                ids = out.stderr.split()
            finally:
                service.stop()
            dirs = [f"cache/{i}" for i in ids]
            direct += self.figures("tools", 1, 2, f"cache/{FW_MD5}", NAME, *dirs)
            driver += self.figures("driver", 1, count, f"cache/{FW_MD5}", NAME, *dirs)
        s, d, j = median(via_service), median(direct), median(driver)
        self.row(f"Burst: {count} controllers submit at once, until every image is fetched (s)", s / 1000, d / 1000,
                 s / d, "{:.2f}")
        self.row(f"  the service's driver alone, in its jail, all {count} at once, against the tools (s)", j / 1000,
                 d / 1000, j / d, "{:.2f}")
        self.row("  burst against the driver alone: the service's own overhead (s)", s / 1000, j / 1000, s / j,
                 "{:.2f}")
        self.row("Burst: the service's peak resident memory, VmHWM (MiB)", median(peaks), "—", "—")
        self.notes.append(f"Burst: {count} distinct scripts from {count} controllers (distinct idCpu), each on its "
                          f"own connection, polled every 50 ms; reference: the same {count} toolchain runs, two at "
                          f"a time; the driver row runs them through the service's driver in its jail, all at "
                          f"once as the service does; {runs} runs, each on a freshly started service.")

    # 4. Footprint: memory and threads, start-up time.
    def footprint(self):
        log("footprint ...")
        service = Service(self.exe, self.workdir, "footprint")
        nginx = None
        try:
            time.sleep(2)
            idle = service.status()
            nginx = self.start_nginx()
            time.sleep(1)
            nginx_idle, nginx_procs = tree_rss(nginx.pid)
            self.row("Resident memory, idle (MiB)", idle["rss"] / 1024, nginx_idle / 1024, idle["rss"] / nginx_idle)
            self.row("Threads (nginx: processes), idle", f"{idle['threads']}", f"{nginx_procs}", "—")

            held = self.hold_connections(SERVICE_PORT, 1000, service.status)
            nginx_held = self.hold_connections(NGINX_PORT, 1000, lambda: dict(zip(("rss", "threads"), tree_rss(nginx.pid))))
            growth = (held["rss"] - idle["rss"]) / 1000
            nginx_growth = (nginx_held["rss"] - nginx_idle) / 1000
            self.row("Resident memory with 1,000 idle keep-alive connections (MiB)", held["rss"] / 1024,
                     nginx_held["rss"] / 1024, held["rss"] / nginx_held["rss"])
            self.row("  of which per connection (KiB)", growth, nginx_growth,
                     growth / nginx_growth if nginx_growth > 0 else "—")
            self.row("Threads with 1,000 idle connections", f"{held['threads']}", "—", "—")
            after = service.status()
            self.row("Threads after the connections closed", f"{after['threads']}", "—", "—")
        finally:
            if nginx:
                stop(nginx, signal.SIGQUIT)
            service.stop()

        self.notes.append("Footprint: VmRSS and Threads of the service from /proc; for nginx, the resident memory of "
                          "its master and worker processes together. The 1,000 connections each carry one answered "
                          "request (GET /) and are then held open; the per-connection figure is the growth over idle.")
        self.cached_results()

        runs = 3 if self.args.quick else 15
        env_exe = [self.exe, "-port", str(SERVICE_PORT), "-cache-dir", "cache"]
        service_start = self.figures("startup", SERVICE_PORT, runs, *env_exe)
        nginx_start = self.figures("startup", NGINX_PORT, runs, "nginx", "-c", self.nginx_conf(), "-p", self.tmp,
                                   "-e", f"{self.tmp}/nginx-error.log")
        s, n = median(service_start), median(nginx_start)
        self.row("Start until the port answers (ms)", s, n, s / n)
        self.notes.append(f"Start-up: from posix_spawn until the first HTTP answer on the port, polled every "
                          f"millisecond, {runs} starts each; the service starts headless (offscreen window) and "
                          f"probes its jail before it listens; nginx starts with the configuration above.")

    def hold_connections(self, port, count, status):
        holder = start([self.client, "idle", str(port), str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       text=True)
        try:
            if holder.stdout.readline().strip() != "ready":
                raise RuntimeError(f"could not open {count} connections to port {port}")
            time.sleep(1)
            return status()
        finally:
            holder.stdin.close()
            holder.wait(timeout=30)
            started.remove(holder)
            time.sleep(1)

    def cached_results(self):
        """10,000 results in the cache at once. Each compile runs at least one jailed tool, some
        tens of milliseconds, too slow for 10,000 within one entry lifetime; a bundle without its
        compiler proper makes each compile end at once with stored diagnostics, a cached result
        that costs no process."""
        count = 1000 if self.args.quick else 10000
        fake = os.path.join(self.tmp, "nocc1")
        os.makedirs(os.path.join(fake, "bin"))
        os.symlink("/usr/lib/arm-none-eabi/include", os.path.join(fake, "include"))
        for tool in ("as.exe", "ld.exe"):
            os.symlink(os.path.join(self.workdir, "bin", tool), os.path.join(fake, "bin", tool))
        service = Service(self.exe, fake, "results")
        try:
            before = service.status()
            took, images, diagnostics = self.figures("fill", SERVICE_PORT, count, 8, self.typical_path, FW_MD5, NAME, 7)
            after = service.status()
        finally:
            service.stop()
        if took > 55000 or diagnostics != count:
            raise RuntimeError(f"fill took {took:.0f} ms with {images:.0f} images and {diagnostics:.0f} diagnostics")
        self.row(f"Resident memory with {count:,} cached results (MiB)", after["rss"] / 1024, "—", "—")
        self.row(f"Threads with {count:,} cached results", f"{after['threads']}", "—", "—")
        self.notes.append(f"Cached results: {count:,} distinct controllers submit one script each, eight at a "
                          f"time, to a service whose bundle lacks bin/cc1.exe, so that every compile ends at "
                          f"once and stores its diagnostics; it took {took / 1000:.1f} s, so all {count:,} "
                          f"results were in the cache together (resident before: {before['rss'] / 1024:.1f} MiB).")

    def write(self):
        commit = self.args.commit
        dirty = [path for path in self.args.changed.split(",") if path]
        cpu = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        header = ["| Measure | Service | Reference | Ratio |", "|---|---:|---:|---:|"]
        table = header + [f"| {m} | {s} | {r} | {q} |" for m, s, r, q in self.rows]
        text = [
            "# Benchmark results",
            "",
            f"Written by bench/run.sh on {datetime.date.today().isoformat()}, commit {commit}"
            + (f" (with uncommitted changes to {', '.join(dirty)})" if dirty else "")
            + f", {os.cpu_count()} cores ({cpu}), load average {self.load_at_start} at the start. Figures "
              "are medians; the ratio is the service's figure divided by the reference's.",
            "",
        ] + table + [""] + [f"- {n}" for n in self.notes] + [""]
        print("\n".join(table))
        if self.args.out:
            with open(self.args.out, "w") as f:
                f.write("\n".join(text))
            log(f"written to {self.args.out}")


def set_up_namespace():
    # An address outside 127/8 on the namespace's own loopback: nothing is sent to it.
    run(["ip", "addr", "add", "10.213.0.1/32", "dev", "lo"])
    run(["ip", "link", "set", "lo", "up"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--repo", required=True)
    parser.add_argument("--out")
    parser.add_argument("--commit", default="unknown")
    parser.add_argument("--changed", default="", help="comma-separated sources changed since the commit")
    parser.add_argument("--quick", action="store_true", help="fewer runs, for trying the benchmark out")
    parser.add_argument("--only", help="comma-separated: roundtrip,cache,burst,footprint")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = parser.parse_args()

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    set_up_namespace()
    controller = start_controller(os.path.join(args.repo, "examples"))
    bench = Bench(args)
    try:
        phases = {"roundtrip": bench.round_trip, "cache": bench.cache_answers, "burst": bench.burst,
                  "footprint": bench.footprint}
        chosen = args.only.split(",") if args.only else list(phases)
        if "roundtrip" not in chosen:
            # Later phases use the firmware directory and the compiled script of the first.
            service = Service(bench.exe, bench.workdir, "prepare")
            try:
                compile_source(bench.typical, ROUND_TRIP_ID)
            finally:
                service.stop()
        for name in chosen:
            phases[name]()
        bench.write()
    finally:
        stop_all()
        controller.shutdown()
        if args.keep:
            log(f"kept {bench.tmp}")
        else:
            shutil.rmtree(bench.tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
