#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "standin/json_text.h"

// Reads back the stand-in ClientLib's call log (LYRABRIDGE_CLIENTLIB_LOG): one entry per call,
// callback and control command, as the stand-in wrote them.
struct LogEntry {
    std::chrono::steady_clock::time_point at;
    std::string what;               // "ts3client_startConnection", "event:onTextMessageEvent", "control", "report"
    std::string result;             // the error code answered, "-" for events, "ok"/"error" for control lines
    std::vector<std::string> args;  // texts as JSON strings ("\"Lobby\""), null as null, numbers bare

    // A JSON-string argument decoded (\" \\ \n \t \r \uXXXX); nothing for a non-string.
    std::optional<std::string> text(size_t i) const;
};

class StandinLog {
public:
    explicit StandinLog(std::filesystem::path file) : file(std::move(file)) {}

    const std::filesystem::path& path() const { return file; }
    std::vector<LogEntry> entries() const;
    std::vector<LogEntry> named(const std::string& what) const;

    // Polls the log until pred holds for the entries, or the timeout passes; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<LogEntry>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for at least count entries named what.
    bool wait_for_count(const std::string& what, size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::filesystem::path file;
};

// The text as the stand-in writes it in the log: the stand-in's own escaper.
using standin::json_text;
