#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

// The stand-in's callback thread: runs posted work one item at a time, each when it is due, in the
// order of due time and then of posting. Every ClientLib callback is made from here, as the real
// library makes them from threads of its own. The object owns its thread and joins it in stop().
class Dispatcher {
public:
    void start();
    // Drops the work not yet run and joins the thread (detaches it when called from the thread itself).
    void stop();
    // Work posted while the dispatcher is not running is dropped.
    void post(std::function<void()> work, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

private:
    void run();

    std::mutex lock;  // guards queue, stopping and the thread handle
    std::condition_variable changed;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue;
    bool stopping = false;
    std::thread thread;
};

// Reads lines from a file descriptor on a thread of its own and hands each, without its line end, to
// a handler on that thread. The reader ends at end of file, at a read error, or at stop(). The object
// owns its thread and joins it in stop().
class LineReader {
public:
    // owned: the descriptor is closed by stop().
    bool start(int fd, bool owned, std::function<void(std::string)> on_line);
    void stop();

private:
    void run();

    int fd = -1;
    bool owned = false;
    int wake[2] = {-1, -1};  // written by stop() to end the poll
    std::thread thread;
    std::function<void(std::string)> on_line;
};

}  // namespace standin
