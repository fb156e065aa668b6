/*
 * Turns a tab-separated call log into entries and lets tests wait for them. Each query parses the
 * whole file again, so polling sees lines appended meanwhile and no state is kept between calls.
 * The waiting methods build on that: a predicate is retried on fresh entries until it holds or
 * time runs out.
 */
#include "standin_log.h"

#include <fstream>
#include <sstream>

#include "eventually.h"

std::optional<std::string> LogEntry::text(size_t i) const
{
    if (i >= args.size() || args[i].size() < 2 || args[i].front() != '"' || args[i].back() != '"')
        return std::nullopt;
    const std::string& a = args[i];
    std::string out;
    // Starts after the opening quote and stops before the closing one.
    for (size_t k = 1; k + 1 < a.size(); ++k) {
        if (a[k] != '\\') {
            out += a[k];
            continue;
        }
        char c = a[++k];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'u':
            out += static_cast<char>(std::stoi(a.substr(k + 1, 4), nullptr, 16));
            k += 4;
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::vector<LogEntry> StandinLog::entries() const
{
    std::vector<LogEntry> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // End of file is only set together with a successful read when the last line has no
        // newline yet; a later call picks that line up once it is finished.
        if (in.eof())
            break;  // a line still being written
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            fields.push_back(field);
        // Time, name and result are required; arguments may be missing, which leaves args empty.
        if (fields.size() < 3)
            continue;
        LogEntry e;
        e.at = std::chrono::steady_clock::time_point(std::chrono::microseconds(std::stoull(fields[0])));
        e.what = fields[1];
        e.result = fields[2];
        e.args.assign(fields.begin() + 3, fields.end());
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<LogEntry> StandinLog::named(const std::string& what) const
{
    std::vector<LogEntry> out;
    for (auto& e : entries())
        if (e.what == what)
            out.push_back(e);
    return out;
}

bool StandinLog::wait_for(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                          std::chrono::milliseconds timeout) const
{
    return eventually([&] { return pred(entries()); }, timeout);
}

bool StandinLog::wait_for_count(const std::string& what, size_t count, std::chrono::milliseconds timeout) const
{
    return wait_for(
        [&](const std::vector<LogEntry>& es) {
            size_t n = 0;
            for (auto& e : es)
                n += e.what == what;
            return n >= count;
        },
        timeout);
}
