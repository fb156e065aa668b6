// Start-up that goes wrong part of the way: every step that fails is reported in one line and the
// rest of start-up still happens, so the loop runs and no request is taken in only to be dropped.
#include <stdexcept>

#include "test_lyrabridge_fixture.h"

namespace {

struct FailingStep {
    const char* name;
    std::function<void(TS3Functions&)> inject;  // breaks the host table before the controller exists
    const char* config;                         // written as "lyrabridge_config.json" unless null
    const char* report;                         // the one line on standard error that names the failure
    bool connects;                              // whether guiConnect is still asked
    bool host_audio;                            // whether the capture device still gets the blocks
};

void PrintTo(const FailingStep& row, std::ostream* os)
{
    *os << row.name;
}

const char* const good_config = R"({"host": "127.0.0.1", "name": "DJ Test", "default_channel": ""})";

}  // namespace

class StartupStepFails : public ControllerTest, public ::testing::WithParamInterface<FailingStep> {};

TEST_P(StartupStepFails, LaterStepsStillRunAndRequestsAreAnswered)
{
    const FailingStep& row = GetParam();
    write_tagged_opus(dir.path() / "data" / "lullaby.opus", "Lullaby", "Band", "", 1.0);
    if (row.config)
        std::ofstream(dir.path() / "lyrabridge_config.json") << row.config;
    row.inject(table);
    // Handed in before start-up has even begun: it must be carried out once the loop runs.
    make_bot();
    send(RequestType::PLAY, std::string("lullaby"));

    ASSERT_TRUE(eventually([&] { return sequence_has("reply:Now playing: Lullaby by Band"); }))
        << testing::PrintToString(sequence());
    sync();

    std::string err = captured_err.text();
    size_t at = err.find(row.report);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(row.report, at + 1), std::string::npos) << "reported once";
    EXPECT_EQ(fake().calls_named("guiConnect").empty(), !row.connects);
    // The steps after the failing one happened: the library was indexed (the track was found), the
    // audio reaches the host (unless its device was the failing step) and the description follows
    // the track.
    if (row.host_audio) {
        EXPECT_TRUE(fake().wait_for([] { return fake().block_count() > 0; }, 20s));
    }
    EXPECT_EQ(fake().calls_named("requestClientEditDescription").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupStepFails,
    ::testing::Values(
        FailingStep{"ConnectionRequestThrows",
                    [](TS3Functions& t) {
                        t.guiConnect = [](PluginConnectTab, const char*, const char*, const char*, const char*,
                                          const char*, const char*, const char*, const char*, const char*, const char*,
                                          const char*, const char*, const char*,
                                          uint64*) -> unsigned { throw std::runtime_error("host went away"); };
                    },
                    good_config, "Lyrabridge start-up failed: requesting the connection: host went away\n", false,
                    true},
        FailingStep{"CaptureDeviceThrows",
                    [](TS3Functions& t) {
                        t.closeCaptureDevice = [](uint64) -> unsigned { throw std::runtime_error("no sound card"); };
                    },
                    good_config, "Lyrabridge start-up failed: opening the capture device: no sound card\n", true,
                    false},
        FailingStep{"ConfigOfTheWrongShape", [](TS3Functions&) {}, R"(["host", "name"])",
                    "Config value \"host\" is missing or not a string; not connecting.\n", false, true}),
    [](const auto& info) { return std::string(info.param.name); });
