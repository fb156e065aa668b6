#pragma once

#include <string>

#include "unique_fd.h"

// Redirects one standard descriptor of the whole process (1 or 2) for the object's life, so that
// what the code under test prints on any thread can be read back. C and C++ streams are flushed
// at both ends.
//
// Keep::text writes into an unnamed temporary file: text() returns what was written so far, and
// when the redirection ends (finish() or the destructor) the text is shown on the descriptor again
// if the running test has failed by then; gtest's own failure reports land in the capture as well
// and would be lost otherwise. Keep::nothing sends everything to /dev/null, for benchmarks whose
// code under measurement chatters: text() is then always empty.
class CapturedOutput {
public:
    enum class Keep { text, nothing };

    explicit CapturedOutput(int fd = 1, Keep keep = Keep::text);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::string text() const;
    // Ends the redirection early and returns everything captured.
    std::string finish();

private:
    int fd;
    Keep keep;
    UniqueFd saved;  // the descriptor's original target while redirected
    UniqueFd file;
};
