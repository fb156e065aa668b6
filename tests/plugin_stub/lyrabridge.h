#pragma once

// Test stand-in for the controller, used only by the stubbed plugin build: it records what the
// plugin entry hands it in the StubProbe instead of playing music.

#include "ilyrabridge.h"
#include "ts3_functions.h"

class Lyrabridge : public ILyrabridge {
public:
    explicit Lyrabridge(TS3Functions& ts3);
    ~Lyrabridge() override;

    IUserManager& get_user_manager() override;
    void send_request(UserRequest request) override;
    void send_message(const std::string& msg) override;
    void set_client_info(uint64_t myID, uint64_t channelID) override;

private:
    IUserManager* users;
};
