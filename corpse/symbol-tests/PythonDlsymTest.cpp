// Names looked up in a snapshot of python3 with its extension modules, against what python3's own dlsym answers:
// a program of some forty images, whose references to the C library's indirect functions are bound in its own
// slots and in its libraries'.

#include "PythonOfManyNames.h"
#include "StartedPython.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Zor::Corpse::Address;
using Zor::Corpse::SymbolAnswer;

// Plain functions and data, names the vDSO defines too, and indirect functions: ones the C library's own
// relocations resolved (memcpy, strlen, strcmp, memset, strchr) and ones only other images' references to them
// show (strstr, __memcpy_chk).
constexpr const char* names[] = { "tolower", "qsort", "environ", "realpath", "clock_gettime", "gettimeofday", "time",
    "memcpy", "strlen", "strcmp", "memset", "strchr", "memmove", "memchr", "strncmp", "strrchr", "strstr", "__memcpy_chk" };

// python3's ctypes asks the dynamic linker through dlsym on the program's handle, which searches the global scope.
std::string dlsymLines()
{
    std::string list;
    for (const char* name : names)
        list += std::string(list.empty() ? "" : ", ") + "'" + name + "'";
    return "program = ctypes.CDLL(None)\n"
           "for name in ["
        + list
        + "]:\n"
          "    print(name, ctypes.cast(getattr(program, name), ctypes.c_void_p).value or 0)\n";
}

TEST(PythonDlsym, SnapshotOfPythonResolvesAsItsOwnDlsym)
{
    StartedPython python(dlsymLines());
    ASSERT_TRUE(python.isReady()) << "python3 with ssl, sqlite3, decimal, ctypes and zlib must start";
    std::map<std::string, uint64_t> answers;
    for (const std::vector<std::string>& words : python.printed()) {
        if (words.size() == 2)
            answers[words[0]] = std::stoull(words[1]);
    }
    ASSERT_EQ(answers.size(), std::size(names));

    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(python.pid());
    ASSERT_TRUE(process->attach()) << "attaching to python3 needs the right to trace it";
    Zor::Corpse::Snapshot snapshot(process);
    ASSERT_TRUE(snapshot.isValid());
    for (const char* asked : names) {
        SCOPED_TRACE(asked);
        ASSERT_NE(answers[asked], 0u);
        EXPECT_EQ(snapshot.symbol(asked), Address(answers[asked]));
    }
}

// Every name in one snapshot, as one command asks them: none may run out of what the look-ups may read, and each
// answers as dlsym does, save the names that have no one address to give.
TEST(PythonDlsym, EveryNameOfManyAskedOfOneSnapshotAnswersAsDlsym)
{
    PythonOfManyNames python;
    ASSERT_TRUE(python.isReady()) << PythonOfManyNames::python << " with its extension modules must start and answer every name";
    ASSERT_GE(python.names().size(), 10000u);
    RecordProperty("names", std::to_string(python.names().size()));
    RecordProperty("mappedFiles", std::to_string(python.mappedObjectCount()));

    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(python.pid());
    ASSERT_TRUE(process->attach()) << "attaching to python3 needs the right to trace it";
    Zor::Corpse::Snapshot snapshot(process);
    ASSERT_TRUE(snapshot.isValid());
    std::vector<std::string> wrong;
    size_t withoutAddress = 0;
    for (const PythonOfManyNames::Name& name : python.names()) {
        SymbolAnswer answer = snapshot.symbolAnswer(name.name.c_str());
        bool right = false;
        switch (answer.kind) {
        case SymbolAnswer::Kind::Found:
        case SymbolAnswer::Kind::Absent:
            right = answer.address == Address(name.dlsym);
            break;
        // dlsym runs the resolver, or gives the calling thread's copy.
        case SymbolAnswer::Kind::IndirectFunction:
            right = name.type == "IFUNC";
            break;
        case SymbolAnswer::Kind::ThreadLocal:
            right = name.type == "TLS";
            break;
        case SymbolAnswer::Kind::GaveUp:
            break;
        }
        withoutAddress += answer.kind == SymbolAnswer::Kind::IndirectFunction || answer.kind == SymbolAnswer::Kind::ThreadLocal;
        if (!right && wrong.size() < 20)
            wrong.push_back(name.name + " (" + name.type + ", dlsym " + std::to_string(name.dlsym) + ", answered "
                + std::to_string(static_cast<int>(answer.kind)) + " " + std::to_string(answer.address.value()) + " " + answer.image + ")");
    }
    RecordProperty("withoutAddress", std::to_string(withoutAddress));
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
    EXPECT_LT(withoutAddress, python.names().size() / 100) << "no more than a few indirect functions and thread-local names";
}

} // namespace
