// Shared by the controller's suites: a controller on the recording host table in a fresh working
// folder, with standard output and standard error captured, and one recorded sequence of track
// events, track callbacks and chat replies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_output.h"
#include "eventually.h"
#include "fake_ts3.h"
#include "lyrabridge.h"
#include "opus_fixture.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake().reset();
        table = fake().table();
    }
    void TearDown() override { bot.reset(); }

    static FakeTs3& fake() { return FakeTs3::instance(); }

    // Makes the controller and records its track events into the host's call log, so that events,
    // track callbacks and replies form one sequence.
    void make_bot()
    {
        bot = std::make_unique<Lyrabridge>(table);
        bot->ev_track_started.push_back([](const TrackInfo& t) { fake().record("event", {"started", t.title}); });
        bot->ev_track_stopped.push_back([](const TrackInfo& t) { fake().record("event", {"stopped", t.title}); });
        bot->ev_track_finished.push_back([](const TrackInfo& t) { fake().record("event", {"finished", t.title}); });
    }

    // Makes the controller and waits until its loop handles requests.
    void start_bot()
    {
        make_bot();
        sync();
    }

    void send(RequestType type, decltype(UserRequest::data) data = std::string())
    {
        bot->send_request(UserRequest{type, std::move(data), FROM_CHAT});
    }

    // Every request before this one has been handled when it returns (SHOW_QUEUE answers in order).
    void sync()
    {
        size_t before = queue_replies();
        send(RequestType::SHOW_QUEUE);
        ASSERT_TRUE(eventually([&] { return queue_replies() > before; })) << "the loop did not answer";
    }

    size_t queue_replies()
    {
        size_t n = 0;
        for (auto& r : replies())
            n += r.rfind("Queue:", 0) == 0;
        return n;
    }

    std::vector<std::string> replies()
    {
        std::vector<std::string> out;
        for (auto& c : fake().calls_named("requestSendChannelTextMsg"))
            out.push_back(c.args[1]);
        return out;
    }

    // Events ("started:T", "stopped:T", "finished:T"), track callbacks ("pre:T", "post:T") and
    // replies ("reply:text") in the
    // order they happened, from the given position of the host's log; queue listings left out.
    std::vector<std::string> sequence(size_t from = 0)
    {
        std::vector<std::string> out;
        auto calls = fake().calls();
        for (size_t i = from; i < calls.size(); ++i) {
            auto& c = calls[i];
            if (c.name == "event" || c.name == "callback")
                out.push_back(c.args[0] + ":" + c.args[1]);
            else if (c.name == "requestSendChannelTextMsg" && c.args[1].rfind("Queue:", 0) != 0)
                out.push_back("reply:" + c.args[1]);
        }
        return out;
    }
    size_t log_size() { return fake().calls().size(); }

    bool sequence_has(const std::string& entry, size_t from = 0)
    {
        auto s = sequence(from);
        return std::find(s.begin(), s.end(), entry) != s.end();
    }

    // A track whose callbacks record "pre:<title>" and "post:<title>".
    static Track track(const std::string& title, const std::filesystem::path& path, const std::string& artist = "Band",
                       const std::string& album = "")
    {
        return Track(
            artist, album, title, path,
            [title] {
                fake().record("callback", {"post", title});
            },
            [](const TrackInfo& t) {
                fake().record("callback", {"pre", t.title});
            });
    }

    // A real Opus file of the given length in the working folder (outside "data").
    std::filesystem::path opus(const std::string& name, double seconds, const std::string& title = "",
                               const std::string& artist = "Band")
    {
        auto path = dir.path() / "tracks" / (name + ".opus");
        write_tagged_opus(path, title.empty() ? name : title, artist, "", seconds);
        return path;
    }

    // What the controller prints on any thread, readable while it runs; shown when the test failed.
    CapturedOutput captured_out{1};
    CapturedOutput captured_err{2};
    TempDir dir{true};
    TS3Functions table{};
    std::unique_ptr<Lyrabridge> bot;
};
