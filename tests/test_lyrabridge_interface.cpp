// The pieces the controller is built from: its track events and the member adapter of its loop.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "event.h"
#include "libuv_utils.h"
#include "track.h"
#include "userrequest.h"

namespace {

TEST(Event, RaisesInOrderOfSubscriptionEachOnce)
{
    Event<void(const TrackInfo&)> ev;
    ev(TrackInfo{});  // no callbacks: nothing happens
    std::vector<std::string> calls;
    ev.push_back([&](const TrackInfo& t) { calls.push_back("first " + t.title); });
    ev.push_back([&](const TrackInfo& t) { calls.push_back("second " + t.title); });
    TrackInfo t;
    t.title = "Song";
    ev(t);
    EXPECT_EQ(calls, (std::vector<std::string>{"first Song", "second Song"}));
}

TEST(Event, CallbackAddedDuringARaiseIsCalledFromTheNextRaise)
{
    Event<void(const TrackInfo&)> ev;
    int late_calls = 0;
    bool added = false;
    ev.push_back([&](const TrackInfo&) {
        // The flag lets one callback be added in all; without it each raise would add another.
        if (!added) {
            added = true;
            ev.push_back([&](const TrackInfo&) { ++late_calls; });
        }
    });
    ev(TrackInfo{});
    // The raise in which it was added goes through just the callbacks that were there when it
    // began.
    EXPECT_EQ(late_calls, 0);
    ev(TrackInfo{});
    EXPECT_EQ(late_calls, 1);
}

// The D-Bus service subscribes on its thread while the loop thread raises.
TEST(Event, SubscribingWhileAnotherThreadRaises)
{
    Event<void(const TrackInfo&)> ev;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::thread raiser([&] {
        while (!done)
            ev(TrackInfo{});
    });
    for (int i = 0; i < 200; ++i)
        ev.push_back([&](const TrackInfo&) { ++calls; });
    done = true;
    raiser.join();
    // The raiser ran an unknown number of times over a growing list, so its count is dropped. With
    // the thread joined, one more raise counts each of the 200 callbacks once.
    calls = 0;
    ev(TrackInfo{});
    EXPECT_EQ(calls, 200);
}

struct Target {
    std::vector<std::string> seen;
    void on_change(uv_fs_event_t* handle, const char* name, int events, int status)
    {
        // The first field is "1" when the handle is the object's own watcher, so a wrong handle
        // shows as "0".
        seen.push_back(std::to_string(handle == &watcher) + " " + name + " " + std::to_string(events) + " " +
                       std::to_string(status));
    }
    uv_fs_event_t watcher{};
};

TEST(Member, ReachesTheObjectInTheHandlesDataWithTheArgumentsUnchanged)
{
    Target target;
    target.watcher.data = &target;
    // The adapter yields a plain function pointer, which carries no object; the target is found
    // through the handle's data, which must be set before the callback runs.
    uv_fs_event_cb cb = member<Target, &Target::on_change, uv_fs_event_t*, const char*, int, int>()();
    cb(&target.watcher, "file.opus", UV_RENAME, -2);
    EXPECT_EQ(target.seen, std::vector<std::string>{"1 file.opus 1 -2"});
}

TEST(UserRequest, TypesKeepTheirNumbers)
{
    // The numbers show up in the controller's messages, such as "Request 14 failed", so a new type
    // put in front of these would shift them.
    EXPECT_EQ(static_cast<int>(RequestType::STOP), 0);
    EXPECT_EQ(static_cast<int>(RequestType::DEQUEUE), 7);
    EXPECT_EQ(static_cast<int>(RequestType::ENQUEUETRACK), 16);
    EXPECT_EQ(static_cast<int>(RequestType::POPQUEUE), 17);
    UserRequest r{RequestType::STOP, std::string(), FROM_DBUS};
    EXPECT_EQ(r.fromUser, UINT64_MAX);
    EXPECT_EQ(std::get<std::string>(r.data), "");
}

}  // namespace
