// zorcorpse symbol against a child whose dynamic linker's list holds two images more than it loaded: one that
// defines an indirect function no relocation slot records and thread-local data, and one whose hash chain never
// ends, under a path a terminal would act on. Each name says why it has no address.
#include "FakeElfImage.h"
#include "HeldChild.h"
#include "HostileElfImage.h"
#include "Zorcorpse.h"

#include "corpse/SymbolLimits.h"

#include <gtest/gtest.h>

#include <link.h>
#include <optional>
#include <string>

using namespace ZorcorpseTest;

namespace {

const std::string hostilePath = "/zor/\x1b[2Jhostile\xff.so";

// The images are laid out before the fork; the child splices them in after the program, in its own copy of the
// list, and waits for its input to close. Nothing in it walks the list again: calls bind through the scopes the
// dynamic linker built when it loaded the program.
class ChildWithSplicedImages {
public:
    ChildWithSplicedImages()
        : m_defining({ { .name = "zorcorpseIndirect", .type = STT_GNU_IFUNC, .value = 0x30 },
              { .name = "zorcorpseThreadLocal", .type = STT_TLS, .value = 0x10 } })
        , m_hostile(HostileElfImage::Kind::EndlessGnu, "zorcorpseHostile", 1u << 16)
    {
        m_maps[0].l_addr = m_defining.loadBias().value();
        m_maps[0].l_ld = reinterpret_cast<ElfW(Dyn)*>(m_defining.dynamicSection().value());
        m_maps[0].l_name = const_cast<char*>("/zor/defining.so");
        m_maps[0].l_next = &m_maps[1];
        m_maps[1].l_addr = m_hostile.loadBias().value();
        m_maps[1].l_ld = reinterpret_cast<ElfW(Dyn)*>(m_hostile.dynamicSection().value());
        m_maps[1].l_name = const_cast<char*>(hostilePath.c_str());
        m_child.emplace([this] {
            link_map* program = _r_debug.r_map;
            m_maps[1].l_next = program->l_next;
            program->l_next = &m_maps[0];
            return true;
        });
    }
    ChildWithSplicedImages(const ChildWithSplicedImages&) = delete;
    ChildWithSplicedImages& operator=(const ChildWithSplicedImages&) = delete;

    bool isReady() const { return m_child && m_child->isReady(); }
    std::string pid() const { return std::to_string(m_child->pid()); }

private:
    FakeElfImage m_defining;
    HostileElfImage m_hostile;
    link_map m_maps[2] {};
    std::optional<Zor::Testing::HeldChild> m_child;
};

} // namespace

TEST(ZorcorpseSymbol, NamesWithoutAnAddressSayWhy)
{
    ChildWithSplicedImages child;
    ASSERT_TRUE(child.isReady());
    const std::vector<std::string> names { "zorcorpseIndirect", "zorcorpseThreadLocal", "zorcorpseHostile", "tolower" };
    std::vector<std::string> arguments { "symbol", child.pid() };
    arguments.insert(arguments.end(), names.begin(), names.end());

    ProgramRun text = zorcorpse(arguments);
    EXPECT_EQ(text.status, 1) << "names without an address fail the command";
    std::string pages = std::to_string(Zor::Corpse::SymbolLimits::readBudgetPagesPerImage);
    // The hostile image defines nothing the walk can see, and a later image's tolower is found.
    EXPECT_EQ(text.out.substr(0, text.out.find("\ntolower  0x") + 1),
        "zorcorpseIndirect  defined as an indirect function: its address is not known without running its resolver\n"
        "zorcorpseThreadLocal  defined as thread-local data: each thread has its own address\n"
        "zorcorpseHostile  unknown (gave up in /zor/\\x1b[2Jhostile\\xff.so after " + pages + " pages)\n");
    EXPECT_EQ(text.err, "zorcorpse: 3 of 4 names have no address in PID " + child.pid() + ": 1 unknown, 1 indirect function, 1 thread-local\n");

    arguments.insert(arguments.begin(), "--json");
    ProgramRun json = zorcorpse(arguments);
    EXPECT_EQ(json.status, 1);
    nlohmann::json report = jsonOf(json);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    ASSERT_EQ(report["symbols"].size(), names.size()) << json.out;
    const nlohmann::json& indirect = report["symbols"][0];
    EXPECT_EQ(indirect["found"], true) << "the name is defined";
    EXPECT_TRUE(indirect["address"].is_null());
    EXPECT_EQ(indirect["reason"], "indirect function: its address is not known without running its resolver");
    const nlohmann::json& threadLocal = report["symbols"][1];
    EXPECT_EQ(threadLocal["found"], true);
    EXPECT_TRUE(threadLocal["address"].is_null());
    EXPECT_EQ(threadLocal["reason"], "thread-local data: each thread has its own address");
    const nlohmann::json& unknown = report["symbols"][2];
    EXPECT_TRUE(unknown["found"].is_null()) << "a give-up is not an absence";
    EXPECT_TRUE(unknown["address"].is_null());
    EXPECT_EQ(unknown["reason"], "gave up in /zor/\x1b[2Jhostile\xef\xbf\xbd.so after " + pages + " pages");
    EXPECT_EQ(unknown["image"], "/zor/\x1b[2Jhostile\xef\xbf\xbd.so");
    EXPECT_EQ(unknown["imageHex"], "2f7a6f722f1b5b324a686f7374696c65ff2e736f");
    EXPECT_EQ(unknown["pages"], Zor::Corpse::SymbolLimits::readBudgetPagesPerImage);
    EXPECT_EQ(report["symbols"][3]["found"], true);
    EXPECT_TRUE(report["symbols"][3]["address"].is_string());
}
