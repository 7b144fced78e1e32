# The Python stacks benchmark's target: THREADS threads each asleep DEPTH Python calls deep, then "ready"; it runs
# until its input ends.
import sys
import threading
import time


def descend(depth):
    if depth:
        descend(depth - 1)
    else:
        time.sleep(3600)


threads, depth = int(sys.argv[1]), int(sys.argv[2])
for _ in range(threads):
    threading.Thread(target=descend, args=(depth,), daemon=True).start()
time.sleep(0.5)
print("ready", flush=True)
sys.stdin.read()
