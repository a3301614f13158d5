#pragma once
// The polled debug command server, its replies read as JSON.
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/polled_debug_server.h"

class PolledJsonDebugServer : public PolledDebugServer {
protected:
    // A reply that is not JSON fails the test.
    static nlohmann::json ask_json(const std::string& request)
    {
        const std::string reply = ask(request);
        const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << reply;
        return j;
    }
};
