/*
 * Collects the names that libc, libm, libstdc++ and the python program define, has a python
 * process look each one up with its own dlsym, and keeps the answers as the reference a snapshot's
 * look-ups are compared with. The constructor does all of it in order: readelf gives names and
 * types, the names go to a scratch file, a generated script reads that file and prints one line
 * per name, and those lines are matched back to the names.
 */
#include "PythonOfManyNames.h"

#include "ProgramRun.h"

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <map>
#include <set>
#include <sstream>

namespace {

// The file of a library this process has loaded: the python loads the same.
std::string loadedFile(const char* soname)
{
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so nothing new is brought
    // in. The handle still counts as a reference, which the dlclose below gives back. The path is
    // copied before that, since l_name belongs to the loader's link map.
    void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    link_map* map = nullptr;
    std::string path;
    if (handle && !dlinfo(handle, RTLD_DI_LINKMAP, &map) && map)
        path = map->l_name;
    if (handle)
        dlclose(handle);
    return path;
}

// The symbols a file defines in its dynamic symbol table, by name (without version) and type, as readelf lists them.
void addDefinedSymbols(const std::string& file, std::map<std::string, std::string>& types)
{
    Zor::Testing::ProgramRun run = Zor::Testing::ProgramRun::of("/usr/bin/readelf", { "-W", "--dyn-syms", file });
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // "  12: 0000000000012340    42 FUNC    GLOBAL DEFAULT   16 name@@VERSION"
        std::istringstream words(line);
        // A line with fewer than eight words, such as a blank one or a symbol without a name,
        // fails the extraction and is skipped before number.back() is evaluated.
        std::string number, value, size, type, binding, visibility, section, name;
        if (!(words >> number >> value >> size >> type >> binding >> visibility >> section >> name) || number.back() != ':'
            || section == "UND")
            continue;
        // Cuts "name@@VERSION" and "name@VERSION" to "name". Without an '@', find gives npos and
        // the whole name stays.
        name = name.substr(0, name.find('@'));
        // emplace keeps the first type seen for a name, so the order of the files decides between
        // differing ones.
        if (!name.empty())
            types.emplace(name, type);
    }
}

// Every module of the standard library a user might load that is an extension of its own; those this python
// lacks are passed over.
constexpr const char* modules[] = { "ssl", "sqlite3", "decimal", "ctypes", "zlib", "hashlib", "lzma", "bz2", "json",
    "asyncio", "array", "math", "select", "socket", "unicodedata", "readline", "curses", "uuid", "xml.parsers.expat",
    "multiprocessing", "csv", "struct", "binascii", "zoneinfo", "queue", "mmap", "fcntl", "termios", "grp",
    "resource", "cmath", "_statistics", "_bisect", "_heapq", "_random", "_pickle", "_datetime", "_posixsubprocess",
    "_contextvars", "_opcode", "_queue", "_uuid", "_multibytecodec", "_codecs_jp", "_lsprof", "_json", "_csv", "syslog" };

std::string scriptAnswering(const std::string& namesFile)
{
    std::string list;
    for (const char* module : modules)
        list += std::string(list.empty() ? "" : ", ") + "'" + module + "'";
    // libstdc++ is opened with RTLD_GLOBAL so that dlsym with a null handle finds its names too.
    // Without restype, ctypes would cut the address to an int. A null result arrives as None,
    // which "or 0" prints as 0.
    return "import importlib, os\n"
           "for module in ["
        + list
        + "]:\n"
          "    try:\n"
          "        importlib.import_module(module)\n"
          "    except ImportError:\n"
          "        pass\n"
          "ctypes.CDLL('libstdc++.so.6', mode=os.RTLD_GLOBAL)\n"
          "dlsym = ctypes.CDLL(None).dlsym\n"
          "dlsym.restype = ctypes.c_void_p\n"
          "dlsym.argtypes = [ctypes.c_void_p, ctypes.c_char_p]\n"
          "for name in open('"
        + namesFile
        + "').read().split():\n"
          "    print('dlsym', name, dlsym(None, name.encode()) or 0)\n";
}

} // namespace

PythonOfManyNames::PythonOfManyNames()
{
    std::map<std::string, std::string> types;
    for (const std::string& file : { loadedFile("libc.so.6"), loadedFile("libm.so.6"), loadedFile("libstdc++.so.6"), std::string(python) })
        addDefinedSymbols(file, types);
    std::string list;
    for (const auto& [name, type] : types) {
        m_names.push_back({ name, type, 0 });
        list += name + "\n";
    }
    // A hundred names meant to be defined nowhere, so that misses are compared as well; their
    // expected answer is 0.
    for (int miss = 0; miss < 100; ++miss) {
        m_names.push_back({ "zorSymbolTestsNowhere" + std::to_string(miss), "", 0 });
        list += m_names.back().name + "\n";
    }
    // The file must be complete before python starts, as the script reads it. On failure no python
    // is started and m_answered stays as it was.
    if (!m_scratch.valid() || !m_scratch.write("names", std::as_bytes(std::span(list.data(), list.size()))))
        return;
    m_python = std::make_unique<StartedPython>(scriptAnswering((m_scratch.path() / "names").string()), python);
    std::map<std::string, uint64_t> answers;
    for (const std::vector<std::string>& words : m_python->printed()) {
        // The leading "dlsym" word tells answers from other output.
        if (words.size() == 3 && words[0] == "dlsym")
            answers[words[1]] = std::stoull(words[2]);
    }
    for (Name& name : m_names) {
        auto answer = answers.find(name.name);
        if (answer != answers.end()) {
            name.dlsym = answer->second;
            // Counts the names that got a line, an answer of 0 included, so a miss differs from a
            // name python never reached.
            ++m_answered;
        }
    }
}
