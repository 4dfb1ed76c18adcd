"""What the tests share: what they observe from outside (the length of the calling thread's
tape, the number of live tensors, the process's resident memory), the allocator's bounds, and
one way of running work on threads of their own."""

import os
import re
import sys
import sysconfig
import threading
import time

from zevra import FatalError, Tensor

_STALE_ID = 1 << 16


def _stale_root():
    """A tensor whose node id lies beyond any tape a test builds: made on a thread of its own,
    whose tape (and the leaves before it) ends with the thread."""
    box = []

    def build():
        for _ in range(_STALE_ID):
            Tensor(0.0, requires_grad=True)
        box.append(Tensor(0.0, requires_grad=True))

    in_thread(build)
    return box[0]


def in_threads(count, work, *args):
    """Runs work(i, *args) for i < count, each on a thread of its own, and waits for all of them;
    the first exception a thread raised is raised here. The results, in the order of i."""
    results, errors = [None] * count, []

    def target(i):
        try:
            results[i] = work(i, *args)
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            errors.append(e)

    threads = [threading.Thread(target=target, args=(i,)) for i in range(count)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
        # Before 3.13 join() returns before the system thread has exited, which is when its tape
        # is released: wait for the exit.
        deadline = time.monotonic() + 10
        while os.path.exists(f"/proc/self/task/{th.native_id}") and time.monotonic() < deadline:
            time.sleep(0.001)
    if errors:
        raise errors[0]
    return results


def in_thread(fn):
    """fn() on a thread of its own: its result, or its exception raised here."""
    return in_threads(1, lambda i: fn())[0]


_STALE = _stale_root()
_LENGTH = re.compile(rf"index out of bounds: the len is (\d+) but the index is {_STALE_ID}")


def tape_length():
    """The number of nodes on the calling thread's tape, read from the fatal error of a backward
    pass from an id beyond its end; the pass stops before touching anything."""
    try:
        _STALE.backward()
    except FatalError as e:
        return int(_LENGTH.fullmatch(str(e))[1])
    raise AssertionError("a backward pass from an id beyond the tape must be fatal")


# Every instance holds a reference to its class, so the class's count tells how many tensors
# are alive. Free-threaded interpreters may keep such counts per thread.
COUNTS_INSTANCES = not sysconfig.get_config_var("Py_GIL_DISABLED")


def live_tensors():
    return sys.getrefcount(Tensor) if COUNTS_INSTANCES else 0


def rss():
    """Resident memory of the process in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


MiB = 1 << 20

# The most bytes of freed large buffers the engine keeps back for reuse (BufferCache in
# src/engine/array.cpp): memory beyond it goes back to the system when a tensor dies.
BUFFER_CACHE_BYTES = 256 * MiB

# AddressSanitizer keeps freed memory in quarantine and aborts on impossible allocations unless
# told to fail them.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
ASAN_RETURNS_NULL = "allocator_may_return_null=1" in os.environ.get("ASAN_OPTIONS", "")
# AddressSanitizer aborts on an impossible allocation unless told to fail it instead.
UNDER_ASAN_THAT_ABORTS = UNDER_ASAN and not ASAN_RETURNS_NULL
