/*
 * Follows the ownership of one bus name through the bus daemon's NameOwnerChanged signal. The
 * handler appends each change to a log under the lock and wakes the waiters; the log's readers
 * take the same lock. owner_now asks the daemon instead and leaves the log alone.
 */
#include "name_owners.h"

#include <utility>

NameOwners::NameOwners(const std::string& address, std::string watched) : name(std::move(watched)), client(address)
{
    daemon = sdbus::createProxy(client.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    daemon->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& changed_name, const std::string& old_owner, const std::string& new_owner) {
            // The signal is emitted for every name on the bus.
            if (changed_name != name)
                return;
            std::lock_guard<std::mutex> guard(lock);
            log.push_back(Change{old_owner, new_owner});
            changed.notify_all();
        });
    daemon->finishRegistration();
    client.start();
}

NameOwners::~NameOwners()
{
    // No handler may run while the proxy goes away.
    client.stop();
    daemon.reset();
}

std::vector<NameOwners::Change> NameOwners::changes() const
{
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

// An empty new owner means the name was given up. An owner that takes it twice is listed twice.
std::vector<std::string> NameOwners::takers() const
{
    std::vector<std::string> names;
    for (const Change& c : changes())
        if (!c.new_owner.empty())
            names.push_back(c.new_owner);
    return names;
}

// Searches the whole log, so a change logged before the call counts, even if the name has been
// lost since.
bool NameOwners::wait_taken_by(const std::string& owner, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] {
        for (const Change& c : log)
            if (c.new_owner == owner)
                return true;
        return false;
    });
}

std::string NameOwners::owner_now()
{
    std::string owner;
    try {
        daemon->callMethod("GetNameOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(owner);
    } catch (const sdbus::Error& e) {
        // Having no owner is a valid answer, returned as an empty string; other errors reach the
        // caller.
        if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner")
            throw;
    }
    return owner;
}
