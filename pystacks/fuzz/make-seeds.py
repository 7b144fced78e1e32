# Writes the line table fuzzers' seeds: the tables of a few real functions, each after its first line and the
# offset of its last instruction, as LineTableInput.h reads them. Run it with the interpreter whose table it writes:
#   python3.9 make-seeds.py corpus-Lnotab; python3.10 make-seeds.py corpus-Linetable;
#   python3.11 make-seeds.py corpus-LocationTable
import os
import struct
import sys
import threading
import traceback


def table(code):
    return code.co_lnotab if sys.version_info < (3, 10) else code.co_linetable


folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for function in (traceback.extract_stack, threading.Thread.run, threading.Condition.wait, table):
    code = function.__code__
    with open(os.path.join(folder, code.co_name), "wb") as seed:
        seed.write(struct.pack("<ii", code.co_firstlineno, len(code.co_code) - 2) + table(code))
