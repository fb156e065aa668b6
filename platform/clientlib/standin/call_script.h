#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// Scripted misbehaviour of the stand-in's functions, for tests: a function can be made to answer an
// error code, or to take longer than usual, on every call or on its Nth call.
//
// A rule is written "name=value" (every call), "name@N=value" (only the Nth call of the run,
// counted from 1; see reset()) or "name@+N=value" (the Nth call from the moment the rule is added).
// The name is a ClientLib function, with or without its "ts3client_" prefix. For a failure the value
// is the error code (decimal or 0x-hex; 0 removes an every-call failure); for a delay it is
// milliseconds.
// Thread-safe.
class CallScript {
public:
    enum class Kind { failure, delay };

    struct Outcome {
        unsigned int error = 0;  // 0: the call goes ahead
        int delay_ms = 0;        // slept before the call does its work
    };

    // When the environment variables LYRABRIDGE_CLIENTLIB_FAIL and LYRABRIDGE_CLIENTLIB_DELAY differ
    // from what was loaded last: replaces every rule with those of their comma-separated lists and
    // restarts the call counts. Malformed rules are reported on standard error and skipped.
    void load_environment();

    // Ends a run of the library: every rule and count goes, and the next load_environment() loads the
    // variables even when they have not changed. A rule a control command added in one run must not
    // script the calls of the next.
    void reset();

    // Adds one rule; false (and nothing added) when it is malformed.
    bool add_rule(Kind kind, const std::string& rule_text);

    // Counts one call of the function and says what the rules make of it.
    Outcome on_call(const char* function);

    // "ts3client_" + name unless it already starts with it.
    static std::string full_name(const std::string& name);

private:
    struct Rule {
        Kind kind;
        std::string function;
        unsigned long nth;  // 0: every call
        unsigned long value;
    };
    bool add_rule_locked(Kind kind, const std::string& rule_text);

    std::mutex lock;  // guards everything below
    std::vector<Rule> rules;
    std::map<std::string, unsigned long> calls;  // calls made so far, per function
    std::optional<std::string> loaded;           // the variables' values when last loaded; nothing: never
};

}  // namespace standin
