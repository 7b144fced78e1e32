// zorcorpse stacks against a python child whose threads are parked in known calls: its Python frames among the
// native ones, in the order the interpreter itself reported them, in text and in JSON; --native without them; and
// an interpreter it cannot read named in one line above native frames.
#include "PythonTarget.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace ZorcorpseTest;
using ZorPythonStacksTest::PythonTarget;
using ZorPythonStacksTest::ViewFrame;

namespace {

class ZorcorpsePython : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string interpreter = ZorPythonStacksTest::interpreterPath("system");
        if (!interpreter.empty())
            s_target = new PythonTarget(interpreter);
    }
    static void TearDownTestSuite()
    {
        delete s_target;
        s_target = nullptr;
    }
    void SetUp() override
    {
        if (!s_target)
            GTEST_SKIP() << "this machine has no /usr/bin/python3";
        ASSERT_TRUE(s_target->isReady()) << "the python target did not report its threads";
    }

    static std::string pid() { return std::to_string(s_target->pid()); }
    static uint64_t threadId(const std::string& name) { return s_target->threads().at(name); }
    static const std::vector<ViewFrame>& view(const std::string& name) { return s_target->views().at(threadId(name)); }

private:
    static PythonTarget* s_target;
};

PythonTarget* ZorcorpsePython::s_target = nullptr;

// The lines of one thread's block, from its header to the blank line after it.
std::vector<std::string> blockOf(const std::string& text, uint64_t threadId)
{
    std::istringstream lines(text);
    std::vector<std::string> block;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Thread " + std::to_string(threadId) + " ", 0) == 0)
            inside = true;
        else if (inside && line.empty())
            break;
        if (inside)
            block.push_back(line);
    }
    return block;
}

} // namespace

// Native frames alone need no more than the threads' stacks: a capture does; the Python frames need a snapshot.
TEST_F(ZorcorpsePython, NativeFramesAloneComeFromACaptureAndPythonFramesFromASnapshot)
{
    ProgramRun native = zorcorpse({ "stacks", "--native", "--no-source", pid() });
    ASSERT_EQ(native.status, 0) << native.err;
    EXPECT_EQ(native.out.rfind("Stacks from a capture of the threads alone: ", 0), 0u) << native.out;
    EXPECT_EQ(native.out.find("[Python"), std::string::npos) << native.out;
    EXPECT_NE(native.out.find(" in _PyEval_EvalFrameDefault"), std::string::npos) << native.out;
    ProgramRun both = zorcorpse({ "stacks", "--no-source", pid() });
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out.rfind("Stacks from a snapshot of all the memory (its Python frames need the process's memory)\n", 0), 0u)
        << both.out;
}

TEST_F(ZorcorpsePython, PythonFramesStandAmongTheNativeOnesInTheInterpretersOrder)
{
    // Native source lines are not what is tested here, and with python3-dbg's DWARF for python3.11 libdw 0.188
    // leaks inside dwarf_getscopes, which the sanitizer build reports.
    ProgramRun run = zorcorpse({ "stacks", "--no-source", pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* name : { "sleeper", "locker", "queue", "socket", "callback", "unicode", "main" }) {
        SCOPED_TRACE(name);
        std::vector<std::string> block = blockOf(run.out, threadId(name));
        ASSERT_FALSE(block.empty()) << run.out;
        // Every thread but the main one was started by threading, which named it.
        std::string mark = std::string(name) == "main" ? "[Python]:" : "[Python \"" + std::string(name) + "\"]:";
        EXPECT_NE(block[0].find(mark), std::string::npos) << block[0];
        std::vector<std::string> expected;
        for (const ViewFrame& frame : view(name))
            expected.push_back("[Python] " + frame.function + " at " + frame.file + ":" + std::to_string(frame.line));
        std::vector<std::string> shown;
        for (size_t i = 1; i < block.size(); ++i) {
            // "#12 [Python] ...": the number, then the frame, after four places at least.
            EXPECT_EQ(block[i].rfind("#" + std::to_string(i - 1) + " ", 0), 0u) << block[i];
            size_t python = block[i].find("[Python] ");
            if (python == std::string::npos)
                continue;
            shown.push_back(block[i].substr(python));
            // The last Python frame of a run stands inside the evaluation loop that runs it.
            if (i + 1 < block.size() && block[i + 1].find("[Python] ") == std::string::npos) {
                EXPECT_NE(block[i + 1].find(" in _PyEval_EvalFrameDefault"), std::string::npos) << block[i + 1];
            }
        }
        EXPECT_EQ(shown, expected);
    }

    ProgramRun native = zorcorpse({ "stacks", "--native", "--no-source", pid() });
    ASSERT_EQ(native.status, 0) << native.err;
    EXPECT_EQ(native.out.find("[Python"), std::string::npos) << native.out;
    EXPECT_NE(native.out.find(" in _PyEval_EvalFrameDefault"), std::string::npos) << native.out;
}

TEST_F(ZorcorpsePython, JsonCarriesEachFramesKind)
{
    ProgramRun run = zorcorpse({ "--json", "stacks", "--no-source", "--thread", std::to_string(threadId("sleeper")), pid() });
    ASSERT_EQ(run.status, 0) << run.err;
    nlohmann::json report = jsonOf(run);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    EXPECT_TRUE(report["python"]["version"].is_string());
    EXPECT_TRUE(report["python"]["problem"].is_null());
    ASSERT_EQ(report["threads"].size(), 1u);
    const nlohmann::json& thread = report["threads"][0];
    ASSERT_EQ(thread["python"].size(), 1u) << thread.dump();
    EXPECT_EQ(thread["python"][0]["interpreter"], 0);
    EXPECT_EQ(thread["python"][0]["name"], "sleeper");
    EXPECT_EQ(thread["python"][0]["holdsGil"], false);
    EXPECT_TRUE(thread["python"][0]["cut"].is_null());
    std::vector<ViewFrame> python;
    size_t native = 0;
    for (const nlohmann::json& frame : thread["frames"]) {
        if (frame["kind"] == "python") {
            python.push_back({ frame["function"], frame["source"]["line"], frame["source"]["file"] });
            EXPECT_FALSE(frame.contains("pc"));
        } else {
            EXPECT_EQ(frame["kind"], "native");
            EXPECT_TRUE(frame["pc"].is_string());
            ++native;
        }
    }
    EXPECT_EQ(python, view("sleeper"));
    EXPECT_GT(native, 0u);
}

// The oldest interpreters have no table of offsets: their process says so once, and its threads get their native
// frames alone.
TEST(ZorcorpsePythonVersions, AnUnsupportedInterpreterIsNamedAboveNativeFrames)
{
    std::string label;
    for (const char* older : { "3.8", "3.7", "3.6" }) {
        if (!ZorPythonStacksTest::interpreterPath(older).empty()) {
            label = older;
            break;
        }
    }
    if (label.empty())
        GTEST_SKIP() << "no Python 3.6 to 3.8 is installed on this machine";
    Zor::Testing::SpawnedTarget target(ZorPythonStacksTest::interpreterPath(label),
        { "-c", "import sys; print('ready', flush=True); sys.stdin.read()" }, Zor::Testing::SpawnedTarget::Ready::Said);
    ASSERT_TRUE(target.isReady());
    ProgramRun run = zorcorpse({ "stacks", std::to_string(target.pid()) });
    ASSERT_EQ(run.status, 0) << run.err;
    // Its Python frames would need its memory: the stacks come from a snapshot, which says why.
    EXPECT_EQ(run.out.rfind("Stacks from a snapshot of all the memory (its Python frames need the process's memory)\n\n"
                            "Python " + label + " is not supported: native frames only\n\nThread ",
                  0),
        0u)
        << run.out;
    EXPECT_EQ(run.out.find("[Python"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" in _PyEval_EvalFrameDefault"), std::string::npos) << run.out;

    ProgramRun json = zorcorpse({ "--json", "stacks", std::to_string(target.pid()) });
    nlohmann::json report = jsonOf(json);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    EXPECT_EQ(report["python"]["problem"], "Python " + label + " is not supported");
    EXPECT_EQ(report["python"]["version"], label);
}
