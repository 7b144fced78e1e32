# The target of the Python stacks test of subinterpreters: a thread that enters a subinterpreter and parks there in
# time.sleep. Each interpreter sees only its own frames, so each writes its own, as python_target.py does, with
# the line it parks on in place of the line it writes them from; then "ready", and it runs until its input ends.
# (sys._current_frames() would make frame objects of the subinterpreter's frames in the main interpreter.)
import os
import sys
import threading
import traceback

try:
    import _interpreters as subinterpreters
except ImportError:
    import _xxsubinterpreters as subinterpreters

reader, writer = os.pipe()
CODE = f"""
import os
import time
import traceback


def in_subinterpreter():
    view = [(entry.name, entry.lineno, entry.filename) for entry in traceback.extract_stack()]
    view[-1] = (view[-1][0], view[-1][1] + 3, view[-1][2])
    os.write({writer}, repr(view).encode() + b"\\n")
    time.sleep(3600)


in_subinterpreter()
"""


def enter_subinterpreter():
    view = [(entry.name, entry.lineno, entry.filename) for entry in traceback.extract_stack()]
    view[-1] = (view[-1][0], view[-1][1] + 3, view[-1][2])
    os.write(writer, repr((threading.get_native_id(), view)).encode() + b"\n")
    subinterpreters.run_string(subinterpreters.create(), CODE)


threading.Thread(target=enter_subinterpreter, name="subinterpreter", daemon=True).start()
with os.fdopen(reader) as views:
    native, outer = eval(views.readline())
    inner = eval(views.readline())
print(f"thread subinterpreter {native}")
# Outermost first, as tracebacks are: the subinterpreter's frames are inside the thread's own.
for function, line, file in outer + inner:
    print(f"frame {native} {function} {line} {file}")
print("ready", flush=True)
sys.stdin.read()
# The parked thread never returns: leave without waiting for it, or for the subinterpreter it is in.
os._exit(0)
