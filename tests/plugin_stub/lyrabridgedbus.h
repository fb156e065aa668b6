#pragma once

// Test stand-in for the D-Bus service, used only by the stubbed plugin build.

#include <cstdint>
#include <string>

#include "ilyrabridge.h"

class LyrabridgeDbus {
public:
    explicit LyrabridgeDbus(ILyrabridge& lyrabridge);
    ~LyrabridgeDbus();

    void sendCommandSignal(uint16_t clientID, const std::string& command);
    void abandon_calls() noexcept;
};
