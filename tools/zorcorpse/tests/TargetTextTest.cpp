// Text a target controls, as a terminal and a JSON document get it: one table of names a hostile process could give.
#include "TargetText.h"

#include <gtest/gtest.h>

using namespace Zor::Inspector;

TEST(TargetText, ForTerminal)
{
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        { "worker-3", "worker-3" },
        { "", "" },
        { "\x1b]0;owned\x07", "\\x1b]0;owned\\x07" },          // sets the window title
        { "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H" },                 // clears the screen
        { "a\nb", "a\\nb" },                                     // forges a row
        { "a\rb\tc", "a\\rb\\tc" },
        { std::string("a\0b", 3), "a\\x00b" },
        { "\x7f", "\\x7f" },
        { "back\\slash", "back\\\\slash" },                     // an escape can never be forged by the name itself
        { "\xc2\x9b" "31m", "\\xc2\\x9b31m" },                  // C1 control: CSI in UTF-8
        { "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80" }, // valid UTF-8 stays
        { "\xc2\xa0", "\xc2\xa0" },                             // the first character past the C1 controls
        { "\xff\xfe", "\\xff\\xfe" },
        { "\xc3", "\\xc3" },                                    // cut short
        { "\xc0\xaf", "\\xc0\\xaf" },                           // overlong '/'
        { "\xe0\x80\xaf", "\\xe0\\x80\\xaf" },                  // overlong in three bytes
        { "\xed\xa0\x80", "\\xed\\xa0\\x80" },                  // a surrogate
        { "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80" },         // above U+10FFFF
        { "\xe6\x97" "a", "\\xe6\\x97a" },                      // a sequence broken by an ASCII byte
    };
    for (const Case& test : cases) {
        EXPECT_EQ(TargetText::forTerminal(test.text), test.shown) << test.shown;
        EXPECT_EQ(TargetText::forTerminal(test.text).find('\x1b'), std::string::npos);
    }
}

TEST(TargetText, IsUtf8)
{
    EXPECT_TRUE(TargetText::isUtf8(""));
    EXPECT_TRUE(TargetText::isUtf8("a\nb\x1b"));
    EXPECT_TRUE(TargetText::isUtf8("\xf0\x9f\x98\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"));
    for (const char* text : { "\x80", "\xc3", "\xc1\xbf", "\xed\xbf\xbf", "\xf5\x80\x80\x80", "\xf0\x8f\xbf\xbf", "a\xff" })
        EXPECT_FALSE(TargetText::isUtf8(text)) << text;
}

TEST(TargetText, JsonIsExact)
{
    nlohmann::ordered_json object;
    TargetText::putJson(object, "name", "a\n\x1b" "b");
    EXPECT_EQ(object["name"], "a\n\x1b" "b");
    EXPECT_FALSE(object.contains("nameHex"));
    EXPECT_EQ(nlohmann::json::parse(object.dump())["name"], "a\n\x1b" "b");

    nlohmann::ordered_json invalid;
    TargetText::putJson(invalid, "name", "\xff\xfe" "ab");
    const std::string dumped = invalid.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    nlohmann::json parsed = nlohmann::json::parse(dumped);
    EXPECT_EQ(parsed["name"], "\xef\xbf\xbd\xef\xbf\xbd" "ab");
    EXPECT_EQ(parsed["nameHex"], "fffe6162");
}
