#!/usr/bin/env python3
"""Start-up and idle cost of the program: `--version` time, tray start until the server
listens, idle CPU over a minute and idle memory. Prints figures; usage:
    bench/tray_startup.py [build_dir] [idle_seconds]"""
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build")
idle_seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
exe = os.path.join(build, "lumvex")
ticks = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


version = []
for _ in range(20):
    t0 = time.perf_counter()
    subprocess.run([exe, "--version"], check=True, stdout=subprocess.DEVNULL)
    version.append((time.perf_counter() - t0) * 1000)

home = tempfile.mkdtemp(prefix="lumvex-bench-")
os.makedirs(f"{home}/.config/lumvex")
with open(f"{home}/.config/lumvex/config.json", "w") as f:
    json.dump({"device_id": "00000000-0000-4000-8000-00000000beef", "device_name": "bench", "port": 0}, f)
env = dict(os.environ, HOME=home, QT_QPA_PLATFORM=os.environ.get("QT_QPA_PLATFORM", "offscreen"))

startup = []
proc = None
for run in range(5):
    t0 = time.perf_counter()
    proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if line.startswith("Transfer server listening on"):
            startup.append((time.perf_counter() - t0) * 1000)
            break
    if run < 4:
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=5)

# The last instance stays up: let start-up settle, then measure a quiet minute.
time.sleep(2)
c0, t0 = cpu_seconds(proc.pid), time.perf_counter()
time.sleep(idle_seconds)
idle_cpu = (cpu_seconds(proc.pid) - c0) / (time.perf_counter() - t0) * 100
rss = rss_mib(proc.pid)
proc.send_signal(signal.SIGINT)
proc.wait(timeout=5)

print(f"--version: median {statistics.median(version):.1f} ms (bound 10 ms)")
print(f"tray start until listening: median {statistics.median(startup):.0f} ms (bound 300 ms)")
print(f"idle CPU over {idle_seconds:.0f} s: {idle_cpu:.2f} % (bound 0.5 %)")
print(f"idle RSS: {rss:.1f} MiB (bound 60 MiB)")
