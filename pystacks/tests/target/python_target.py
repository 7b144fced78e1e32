# The target of the Python stacks tests: threads parked at known depths, each in another kind of blocking call
# (time.sleep, a threading.Lock, queue.Queue.get, socket.recv, a C function calling back into Python), one spinning
# in pure Python, and the main thread reading its input. Once every parked thread stays where it is, a reporter
# thread writes the interpreter's own view of them, then "ready", and ends; the target runs until its input ends.
#
#   thread NAME NATIVE_ID
#   frame NATIVE_ID FUNCTION LINE FILE     each parked thread's frames, outermost first
#   lines FUNCTION LINE,LINE,... FILE      the lines of the functions the spinning thread can be in
import ctypes
import dis
import os
import queue
import socket
import sys
import threading
import time
import traceback


def sleeper_leaf():
    time.sleep(3600)


def sleeper_middle():
    sleeper_leaf()


def sleeper():
    sleeper_middle()


held = threading.Lock()
held.acquire()


def locker():
    held.acquire()


empty = queue.Queue()


def queue_getter():
    empty.get()


quiet, _ = socket.socketpair()


def socket_reader():
    quiet.recv(1)


def callback_leaf():
    time.sleep(3600)


def compare(left, right):
    callback_leaf()
    return 0


def callback_through_c():
    libc = ctypes.CDLL(None)
    comparison = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(compare)
    numbers = (ctypes.c_int * 2)(2, 1)
    libc.qsort(numbers, 2, ctypes.sizeof(ctypes.c_int), comparison)


# Names whose characters take one and two bytes each in the interpreter's strings.
def schläfer():
    time.sleep(3600)


def 眠る():
    schläfer()


def spin_leaf(count):
    total = 0
    for number in range(count):
        total += number
    return total


def spinner():
    while True:
        spin_leaf(100)


parked = {
    "sleeper": sleeper,
    "locker": locker,
    "queue": queue_getter,
    "socket": socket_reader,
    "callback": callback_through_c,
    "unicode": 眠る,
}
native_ids = {}


def run_parked(name, function):
    native_ids[name] = threading.get_native_id()
    function()


def start(name, function):
    thread = threading.Thread(target=run_parked, args=(name, function), name=name, daemon=True)
    thread.start()
    return thread


def views(threads):
    current = sys._current_frames()
    return {
        name: [(entry.name, entry.lineno, entry.filename) for entry in traceback.extract_stack(current[thread.ident])]
        for name, thread in threads.items()
        if thread.ident in current
    }


def report(threads):
    # Each parked thread is in its call once its frames stay the same a while: the line a thread blocks on is the
    # line it was on just before.
    previous, still = None, 0
    while still < 5:
        time.sleep(0.05)
        now = views(threads)
        ready = len(now) == len(threads) and now.get("main", [("", 0, "")])[-1][0] == "wait_for_end"
        still = still + 1 if ready and now == previous else 0
        previous = now
    lines = []
    for name, thread in threads.items():
        native = native_ids[name]
        lines.append(f"thread {name} {native}")
        lines += [f"frame {native} {function} {line} {file}" for function, line, file in previous[name]]
    lines.append(f"thread spinner {native_ids['spinner']}")
    for code in (spinner.__code__, spin_leaf.__code__, run_parked.__code__, threading.Thread.run.__code__,
                 threading.Thread._bootstrap_inner.__code__, threading.Thread._bootstrap.__code__):
        # A frame caught before its first instruction is at its first line, as the interpreter itself says.
        numbers = sorted({line for _, line in dis.findlinestarts(code) if line} | {code.co_firstlineno})
        lines.append(f"lines {code.co_name} {','.join(map(str, numbers))} {code.co_filename}")
    print("\n".join(lines + ["ready"]), flush=True)


def wait_for_end():
    sys.stdin.read()


def main():
    threads = {name: start(name, function) for name, function in parked.items()}
    start("spinner", spinner)
    native_ids["main"] = threading.get_native_id()
    threads["main"] = threading.main_thread()
    threading.Thread(target=report, args=(threads,), daemon=True).start()
    wait_for_end()
    # The parked threads never return: leave without waiting for them.
    os._exit(0)


main()
