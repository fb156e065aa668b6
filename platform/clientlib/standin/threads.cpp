/*
 * Runs posted work on one thread at its due time, and on another turns the bytes of a descriptor
 * into lines. In the dispatcher, post() adds to a time-ordered queue under the lock and wakes
 * run(), which takes the earliest due item and executes it with the lock released. The line reader
 * polls its descriptor together with a pipe; its stop() writes one byte to that pipe, joins the
 * thread and then closes the descriptors. Both can be started again after stop().
 */
#include "threads.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace standin {

void Dispatcher::start()
{
    std::lock_guard guard(lock);
    if (thread.joinable())
        return;
    stopping = false;
    thread = std::thread([this] { run(); });
}

void Dispatcher::stop()
{
    // The handle is moved out under the lock but joined after the lock is released: run() needs
    // the lock to leave its loop, so joining while holding it would deadlock.
    std::thread finished;
    {
        std::lock_guard guard(lock);
        stopping = true;
        queue.clear();
        finished = std::move(thread);
    }
    changed.notify_all();
    if (!finished.joinable())
        return;
    if (finished.get_id() == std::this_thread::get_id())
        finished.detach();
    else
        finished.join();
}

void Dispatcher::post(std::function<void()> work, std::chrono::milliseconds delay)
{
    {
        std::lock_guard guard(lock);
        if (stopping || !thread.joinable())
            return;
        // A multimap keeps entries with equal due times in the order of insertion, which gives the
        // posting order.
        queue.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    }
    changed.notify_all();
}

void Dispatcher::run()
{
    std::unique_lock guard(lock);
    while (!stopping) {
        if (queue.empty()) {
            changed.wait(guard);
            continue;
        }
        auto first = queue.begin();
        if (first->first > std::chrono::steady_clock::now()) {
            changed.wait_until(guard, first->first);
            continue;
        }
        auto work = std::move(first->second);
        queue.erase(first);
        // Unlocked while the work runs, so that the work can itself call post() or stop() without
        // deadlocking.
        guard.unlock();
        work();
        guard.lock();
    }
}

bool LineReader::start(int descriptor, bool owns, std::function<void(std::string)> handler)
{
    if (pipe2(wake, O_CLOEXEC) != 0) {
        std::perror("[ts3client] pipe");
        if (owns)
            ::close(descriptor);
        return false;
    }
    fd = descriptor;
    owned = owns;
    on_line = std::move(handler);
    thread = std::thread([this] { run(); });
    return true;
}

void LineReader::stop()
{
    if (thread.joinable()) {
        [[maybe_unused]] ssize_t n = ::write(wake[1], "x", 1);
        thread.join();
    }
    // Closed only after the join, because run() polls these descriptors until it ends; -1 makes a
    // second stop() harmless.
    for (int& w : wake) {
        if (w >= 0)
            ::close(w);
        w = -1;
    }
    if (owned && fd >= 0)
        ::close(fd);
    fd = -1;
}

void LineReader::run()
{
    std::string pending;
    char buf[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        // A terminal that belongs to another process group (the bot runs in the background): reading
        // would stop the whole process with SIGTTIN, so wait until it is in the foreground again.
        if (isatty(fd) && tcgetpgrp(fd) != getpgrp()) {
            pollfd w{wake[0], POLLIN, 0};
            if (poll(&w, 1, 200) > 0)
                return;
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        // One read may hold several lines or part of one: "ab\r\ncd" hands on "ab" and leaves "cd"
        // pending.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            on_line(std::move(line));
        }
    }
    // A last line without a line end still counts.
    if (!pending.empty())
        on_line(std::move(pending));
}

}  // namespace standin
