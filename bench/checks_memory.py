"""Memory checks, each in a fresh interpreter so that earlier cases do not blur the figures."""

import subprocess
import sys

_PRELUDE = """
import numpy as np
from zevra import Tensor

def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
"""

# The first large a + b of a process maps the pages of the library's code that it runs: with the
# kernel's fault-around and large page-cache folios, 0.2 to 1.2 MiB of the module's file mapping
# (measured in /proc/self/smaps), which is not memory of the operation. A warm-up a + b of another
# size runs the same code first; its result, kept by the buffer cache, is of another size class,
# so the measured a + b still maps its result afresh.
_PEAK_ADD = _PRELUDE + """
n = 16_000_000
a = Tensor(np.ones(n, np.float32)); b = Tensor(np.ones(n, np.float32))
w = Tensor(np.ones(n // 4, np.float32)); w + w; del w
reset_peak(); base = rss()
c = a + b
print(peak() - base)
"""

_TAPE_CLEAR = _PRELUDE + """
x = Tensor(np.ones(16, np.float32), requires_grad=True)
for _ in range(1000):  # warm the allocator
    y = x * 2.0
Tensor.clear_graph()
x = Tensor(np.ones(16, np.float32), requires_grad=True)
start = rss()
y = x
for _ in range(100_000):
    y = y * 1.0001
grown = rss()
del y
Tensor.clear_graph()
print(start, grown, rss())
"""


_RETURNED = _PRELUDE + """
import threading, time
Tensor(np.ones(1, np.float32)) + 1.0  # load what the first call loads
start = rss()

def work():
    n = 12_000_000  # 48 MB tensors
    a = Tensor(np.ones(n, np.float32))
    b = a + a
    del a, b

threads = [threading.Thread(target=work) for _ in range(3)]
for t in threads: t.start()
for t in threads: t.join()
held = rss()
time.sleep(1.0)
Tensor(np.ones(1, np.float32)) + 1.0  # one more call of the library
print(start, held, rss())
"""

# Results of one size in a loop, after buffers of four other sizes were made and dropped: the
# page faults of the loop (none when freed buffers are reused) and its time per call.
_STEADY_FAULTS = _PRELUDE + """
import resource, time
big = 16_000_000
for n in (10_000_000, 11_000_000, 12_000_000, 13_000_000):
    x = Tensor(np.ones(n, np.float32)); y = x + x; del x, y
a = Tensor(np.ones(big, np.float32)); b = Tensor(np.ones(big, np.float32))
c = a + b; del c
faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
start = time.perf_counter()
for _ in range(20):
    c = a + b
    del c
seconds = (time.perf_counter() - start) / 20
print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults, seconds)
"""


def _run(code: str) -> str:
    return subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                          text=True).stdout.split()


def checks():
    result = 64_000_000
    extra = int(_run(_PEAK_ADD)[0])
    yield ("peak memory of a 1.6e7-element F32 a + b", extra <= result + (1 << 20),
           f"{extra / 2**20:.1f} MiB beyond the operands (result {result / 2**20:.1f} MiB), "
           "the library's code warmed up")
    start, grown, after = map(int, _run(_TAPE_CLEAR))
    yield ("1e5 recorded operations, then clear_graph()", after <= start * 1.05,
           f"resident {start / 2**20:.1f} MiB -> {grown / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB")
    start, held, after = map(int, _run(_RETURNED))
    yield ("3 threads drop two 48 MB tensors; 1 s later, one call", after - start <= 8 << 20,
           f"resident {start / 2**20:.1f} MiB -> {held / 2**20:.1f} MiB -> {after / 2**20:.1f} MiB")
    faults, seconds = _run(_STEADY_FAULTS)
    yield ("F32 a+b 1.6e7 in a loop after four other sizes", int(faults) <= 20,
           f"{int(faults)} page faults in 20 calls, {float(seconds) * 1e3:.2f} ms a call")
