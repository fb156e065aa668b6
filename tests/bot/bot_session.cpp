/*
 * Prepares a small music library for each test, launches the bot on it and judges playback from
 * outside the process. Progress is read by counting capture calls in the bot's log, lateness by
 * counting a message on its standard error. The capture counts are totals, so a caller waiting for
 * further blocks must add to what it has already seen.
 */
#include "bot_session.h"
#include "count_of.h"

#include "opus_fixture.h"

#include <thread>

void BotSession::SetUp()
{
#ifndef LYRABRIDGE_CLIENTLIB_STANDIN
    GTEST_SKIP() << "built against the vendor's ClientLib";
#endif
    std::filesystem::create_directories(work / "data");
    for (const Song& s : songs)
        write_tagged_opus(work / "data" / s.file, s.title, s.artist, s.album, s.seconds);
}

std::unique_ptr<BotProcess> BotSession::start(const BotProcess::Options& options)
{
    auto bot = std::make_unique<BotProcess>(work, options);
    // Non-fatal, since ASSERT macros need a void function: the caller gets the bot even when it
    // did not connect.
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

size_t BotSession::missed_deadlines(const BotProcess& bot)
{
    return count_of(bot.err(), "Error; missed deadline");
}

bool BotSession::keep_playing(BotProcess& bot, size_t n, std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + timeout;
    size_t last = 0;
    auto last_change = clock::now();
    while (clock::now() < end) {
        size_t have = bot.log().named("ts3client_processCustomCaptureData").size();
        if (have >= n)
            return true;
        if (have != last) {
            last = have;
            last_change = clock::now();
        }
        size_t misses = missed_deadlines(bot);
        // With handled_misses 1 and 2 misses seen, the resume is typed once the block count has
        // stood still for over 300 ms. Storing 2 and restarting the timer keeps the same miss from
        // toggling the track again on the next 20 ms poll.
        if (misses > bot.handled_misses && clock::now() - last_change > std::chrono::milliseconds(300)) {
            bot.type(".playpause");
            bot.type(".playpause");
            bot.handled_misses = misses;
            last_change = clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
