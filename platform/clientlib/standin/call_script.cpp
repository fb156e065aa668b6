/*
 * Keeps a list of rules that tell chosen function calls to fail or to be delayed, and counts the
 * calls per function to know when a rule applies. Rules come from two environment variables or are
 * added one at a time; each call then asks for its outcome, which also advances its count. One
 * mutex guards rules, counts and the remembered environment text.
 */
#include "call_script.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "console.h"

namespace standin {

namespace {

// Base 0 lets strtoul take 0x10 as 16 and 010 as 8. A leading minus is refused because strtoul
// would wrap it to a huge value.
bool parse_number(const std::string& text, unsigned long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || text[0] == '-')
        return false;
    out = v;
    return true;
}

}  // namespace

std::string CallScript::full_name(const std::string& name)
{
    static const std::string prefix = "ts3client_";
    return name.rfind(prefix, 0) == 0 ? name : prefix + name;
}

void CallScript::load_environment()
{
    std::lock_guard guard(lock);
    std::string current;
    for (const char* variable : {"LYRABRIDGE_CLIENTLIB_FAIL", "LYRABRIDGE_CLIENTLIB_DELAY"}) {
        // The "=" prefix tells a variable set to nothing from an unset one. While this text stays
        // the same, rules added later and the counts survive another load.
        const char* value = std::getenv(variable);
        current += value ? std::string("=") + value : "-";
        current += '\n';
    }
    if (current == loaded)
        return;
    loaded = current;
    rules.clear();
    calls.clear();
    const std::pair<const char*, Kind> sources[] = {{"LYRABRIDGE_CLIENTLIB_FAIL", Kind::failure},
                                                    {"LYRABRIDGE_CLIENTLIB_DELAY", Kind::delay}};
    for (auto [variable, kind] : sources) {
        const char* value = std::getenv(variable);
        if (value == nullptr)
            continue;
        std::stringstream list(value);
        std::string rule_text;
        while (std::getline(list, rule_text, ',')) {
            if (rule_text.empty())
                continue;
            if (!add_rule_locked(kind, rule_text))
                console_write(stderr, std::string("[ts3client] ignoring malformed rule in ") + variable + ": " +
                                          rule_text + "\n");
        }
    }
}

void CallScript::reset()
{
    std::lock_guard guard(lock);
    rules.clear();
    calls.clear();
    // Forgetting the text makes the next load read the variables again even when they have not
    // changed.
    loaded.reset();
}

bool CallScript::add_rule(Kind kind, const std::string& rule_text)
{
    std::lock_guard guard(lock);
    return add_rule_locked(kind, rule_text);
}

// The caller holds the lock. A malformed rule returns false before the rule list is touched.
bool CallScript::add_rule_locked(Kind kind, const std::string& rule_text)
{
    auto eq = rule_text.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    std::string target = rule_text.substr(0, eq);
    unsigned long value = 0;
    if (!parse_number(rule_text.substr(eq + 1), value))
        return false;

    Rule rule{kind, "", 0, value};
    auto at = target.find('@');
    if (at == 0)
        return false;
    if (at == std::string::npos) {
        rule.function = full_name(target);
    } else {
        rule.function = full_name(target.substr(0, at));
        std::string count = target.substr(at + 1);
        bool relative = !count.empty() && count[0] == '+';
        if (relative)
            count.erase(0, 1);
        if (!parse_number(count, rule.nth) || rule.nth == 0)
            return false;
        // A relative count starts from the calls already made: after three calls, "@+2" means the
        // fifth.
        if (relative)
            rule.nth += calls[rule.function];
    }
    if (rule.nth == 0) {
        // An every-call rule replaces the previous one of its kind; value 0 just removes it.
        std::erase_if(rules,
                      [&](const Rule& r) { return r.kind == kind && r.nth == 0 && r.function == rule.function; });
        if (rule.value == 0)
            return true;
    }
    rules.push_back(rule);
    return true;
}

CallScript::Outcome CallScript::on_call(const char* function)
{
    std::lock_guard guard(lock);
    unsigned long n = ++calls[function];
    Outcome outcome;
    // Later matches override earlier ones of the same kind, so "f=5,f@3=0" gives error 5 on each
    // call but the third.
    for (const Rule& r : rules) {
        if (r.function != function || (r.nth != 0 && r.nth != n))
            continue;
        if (r.kind == Kind::failure)
            outcome.error = static_cast<unsigned int>(r.value);
        else
            outcome.delay_ms = static_cast<int>(r.value);
    }
    return outcome;
}

}  // namespace standin
