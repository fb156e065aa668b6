#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bot_process.h"
#include "temp_dir.h"

// A test that runs the real bot in a working folder of its own with a small music library of real
// Opus files ("data"), connected to the stand-in's simulated server.
class BotSession : public ::testing::Test {
protected:
    TempDir root;
    std::filesystem::path work = root / "bot";

    struct Song {
        std::string file, title, artist, album;
        double seconds;
    };
    // Written into "data" by SetUp unless a test clears it first in its constructor.
    std::vector<Song> songs = {{"solar.opus", "Solar Wind", "Nova Quartet", "Orbits", 20},
                               {"harbor.opus", "Harbor Lights", "Mira Sol", "", 20}};

    void SetUp() override;

    // Starts the bot and waits until it sits in its channel.
    std::unique_ptr<BotProcess> start(const BotProcess::Options& options = {});

    // The capture blocks handed over so far (frame count and result of each).
    struct Block {
        std::chrono::steady_clock::time_point at;
        int frames;
        unsigned result;
    };
    static std::vector<Block> blocks(const BotProcess& bot);
    // Waits until at least n blocks were handed over.
    static bool wait_blocks(const BotProcess& bot, size_t n,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // As wait_blocks, for tests that need the track to keep playing: when a late step was reported
    // and nothing flows any more, the listener resumes the track with ".playpause" twice, as a user
    // would. A stall without that message is left alone.
    static bool keep_playing(BotProcess& bot, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // How often standard error holds "Error; missed deadline".
    static size_t missed_deadlines(const BotProcess& bot);
};
