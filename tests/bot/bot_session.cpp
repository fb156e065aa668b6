#include "bot_session.h"

#include "opus_fixture.h"

void BotSession::SetUp()
{
#ifndef LYRABRIDGE_CLIENTLIB_STANDIN
    GTEST_SKIP() << "built against the vendor's ClientLib";
#endif
#ifndef LYRABRIDGE_BOT_EXE
    GTEST_SKIP() << "lyrabridge-bot is not built yet";
#endif
    std::filesystem::create_directories(work / "data");
    for (const Song& s : songs)
        write_tagged_opus(work / "data" / s.file, s.title, s.artist, s.album, s.seconds);
}

std::unique_ptr<BotProcess> BotSession::start(const BotProcess::Options& options)
{
    auto bot = std::make_unique<BotProcess>(work, options);
    EXPECT_TRUE(bot->wait_connected()) << bot->out() << bot->err();
    return bot;
}

std::vector<BotSession::Block> BotSession::blocks(const BotProcess& bot)
{
    std::vector<Block> out;
    for (const LogEntry& e : bot.log().named("ts3client_processCustomCaptureData"))
        out.push_back({e.at, std::stoi(e.args.at(1)), static_cast<unsigned>(std::stoul(e.result))});
    return out;
}

bool BotSession::wait_blocks(const BotProcess& bot, size_t n, std::chrono::milliseconds timeout)
{
    return bot.log().wait_for_count("ts3client_processCustomCaptureData", n, timeout);
}
