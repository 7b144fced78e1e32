# Writes the line tables of every function in a few standard modules, with the interpreter's own line for each
# instruction, for the line table decoders' test:
#   code FIRST_LINE TABLE_HEX
#   line BYTE_OFFSET LINE          (0 for an instruction with no line)
import dis
import json
import sys
import threading
import traceback
import types


def line_table(code):
    return code.co_lnotab if sys.version_info < (3, 10) else code.co_linetable


def lines_by_offset(code):
    # The interpreter's own answer: co_lines from 3.10, the line starts before it (every instruction has a line).
    if sys.version_info >= (3, 10):
        for start, end, line in code.co_lines():
            for offset in range(start, end, 2):
                yield offset, line or 0
        return
    starts = dict(dis.findlinestarts(code))
    line = code.co_firstlineno
    for offset in range(0, len(code.co_code), 2):
        line = starts.get(offset, line)
        yield offset, line


def codes(code):
    yield code
    for constant in code.co_consts:
        if isinstance(constant, types.CodeType):
            yield from codes(constant)


for module in (dis, json.decoder, threading, traceback):
    with open(module.__file__) as source:
        compiled = compile(source.read(), module.__file__, "exec")
    for code in codes(compiled):
        print(f"code {code.co_firstlineno} {line_table(code).hex() or '-'}")
        for offset, line in lines_by_offset(code):
            print(f"line {offset} {line}")
