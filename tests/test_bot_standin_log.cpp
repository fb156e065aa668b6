// The stand-in ClientLib's call log is written with standin::json_text and read back by the bot
// suites with LogEntry::text: every text the bot may send must come back as it was.

#include <gtest/gtest.h>

#include <string>

#include "standin_log.h"

namespace {

using namespace std::string_literals;

TEST(StandinLogText, WhatTheWriterQuotesTheReaderGetsBack)
{
    const std::string texts[] = {
        "",
        "Lobby",
        "say \"hi\"",
        "back\\slash and a trailing one\\",
        "two\nlines\r\nand\ta tab",
        "bell\a, escape\x1b, unit separator\x1f and a zero byte \0 inside"s,
        "Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x99\xab",  // UTF-8 passes byte for byte
        "\\u0041 is no escape in the text itself",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        LogEntry entry;
        entry.args = {json_text(text), "null", "42"};
        const std::string& quoted = entry.args[0];
        // One field of a tab-separated line: no raw tab, line end or other control byte.
        for (unsigned char c : quoted)
            EXPECT_GE(c, 0x20) << quoted;
        EXPECT_EQ(entry.text(0), text);
        EXPECT_EQ(entry.text(1), std::nullopt);
        EXPECT_EQ(entry.text(2), std::nullopt);
    }
}

}  // namespace
