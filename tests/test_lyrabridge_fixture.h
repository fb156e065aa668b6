// Shared by the controller's suites: a controller on the recording host table in a fresh working
// folder, with standard output and standard error captured, and one recorded sequence of track
// events, track callbacks and chat replies.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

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

#include "fake_ts3.h"
#include "lyrabridge.h"
#include "opus_fixture.h"
#include "temp_dir.h"

using namespace std::chrono_literals;

// Points file descriptors 1 and 2 at files for its life, so that what the controller prints on any
// thread can be read back while it runs.
class StdCapture {
public:
    StdCapture()
    {
        std::cout.flush();
        std::fflush(stdout);
        out_path = make_file(out_fd);
        err_path = make_file(err_fd);
        saved_out = dup(1);
        saved_err = dup(2);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
    }
    ~StdCapture()
    {
        std::cout.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        std::string captured_out = out(), captured_err = err();
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        // gtest writes its failure reports to standard output as well: show them, with what the
        // controller printed around them.
        if (::testing::Test::HasFailure())
            std::cout << "---- captured standard output:\n"
                      << captured_out << "---- captured standard error:\n"
                      << captured_err << "----" << std::endl;
        close(saved_out);
        close(saved_err);
        close(out_fd);
        close(err_fd);
        std::remove(out_path.c_str());
        std::remove(err_path.c_str());
    }
    std::string out() const { return read(out_path); }
    std::string err() const { return read(err_path); }

private:
    static std::string make_file(int& fd)
    {
        char name[] = "/tmp/lyrabridge-test-output-XXXXXX";
        fd = mkstemp(name);
        return name;
    }
    static std::string read(const std::string& path)
    {
        std::cout.flush();
        std::fflush(stdout);
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string out_path, err_path;
    int out_fd = -1, err_fd = -1, saved_out = -1, saved_err = -1;
};

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return pred();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
            artist, album, title, path, [title] { fake().record("callback", {"post", title}); },
            [](const TrackInfo& t) { fake().record("callback", {"pre", t.title}); });
    }

    // A real Opus file of the given length in the working folder (outside "data").
    std::filesystem::path opus(const std::string& name, double seconds, const std::string& title = "",
                               const std::string& artist = "Band")
    {
        auto path = dir.path() / "tracks" / (name + ".opus");
        write_tagged_opus(path, title.empty() ? name : title, artist, "", seconds);
        return path;
    }

    StdCapture output;
    TempDir dir{true};
    TS3Functions table{};
    std::unique_ptr<Lyrabridge> bot;
};
