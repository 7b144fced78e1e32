# The target of the Python stacks test of the GIL: a thread that sleeps in a C function called through
# ctypes.PyDLL, which keeps the GIL through the call, so that it holds the GIL for as long as it sleeps. It says
# its id, then "ready"; the main thread waits for its input to end, and is killed when it does, as it cannot have
# the GIL back to leave.
import ctypes
import sys
import threading


def hold_the_gil():
    print(f"thread holder {threading.get_native_id()}", flush=True)
    print("ready", flush=True)
    ctypes.PyDLL(None).sleep(3600)


print(f"thread main {threading.get_native_id()}", flush=True)
threading.Thread(target=hold_the_gil, name="holder", daemon=True).start()
sys.stdin.read()
