// What the tests of the MQTT controller and of the subscriptions it keeps at
// the broker share: a private broker, a probe client on it, the controller's
// lines captured, a connected controller, and the wait until the broker
// holds the filters a controller asked for. The broker's log and the lines
// are printed when a test fails.
//
// Threads: the test's own thread; the callbacks of Received run on the
// library's callback thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "broker.h"
#include "collected.h"
#include "mqtt_controller.h"
#include "mqtt_probe.h"
#include "stream_capture.h"
#include "wait_for.h"

namespace harness {

// Messages one callback received, readable from the test thread.
using Received = gwtest::Collected<std::string>;

class ControllerOnBroker : public ::testing::Test {
  protected:
    // A controller's lost connections and connected events, counted on the
    // library's threads.
    struct Sessions {
        std::atomic<int> lost{0};
        std::atomic<int> opened{0};
    };

    // A controller connected to the broker; `sessions`, when given, counts
    // its sessions from the first on (counted before the return) and must
    // outlive it.
    std::unique_ptr<MqttController> connected(const std::string& id, bool reconnect = false,
                                              Sessions* sessions = nullptr) {
        auto c = std::make_unique<MqttController>(broker.uri(), id);
        if (sessions != nullptr) {
            c->setOnConnectionLostCallback([sessions](const std::string&) { ++sessions->lost; });
            c->setOnConnectSuccessCallback([sessions] { ++sessions->opened; });
        }
        EXPECT_TRUE(c->connect("", "", reconnect));
        EXPECT_TRUE(c->waitConnected(std::chrono::seconds(10)));
        // The connected callback may run after waitConnected returned.
        if (sessions != nullptr) {
            EXPECT_TRUE(gwtest::waitFor([&] { return sessions->opened == 1; }));
        }
        return c;
    }
    // Stops the broker until `c` (reconnecting) lost its connection, then
    // starts it again until c's next session is open. The probe goes first,
    // for good: a test that wants one after makes a new one.
    void restartBroker(MqttController& c, Sessions& sessions) {
        const int lost = sessions.lost, opened = sessions.opened;
        probe.reset();
        broker.stop();
        ASSERT_TRUE(gwtest::waitFor([&] { return sessions.lost == lost + 1; }));
        EXPECT_FALSE(c.isConnected());
        broker.restart();
        ASSERT_TRUE(gwtest::waitFor([&] { return sessions.opened == opened + 1; },
                                    std::chrono::seconds(30)));
        EXPECT_TRUE(c.isConnected());
    }
    // Returns once the broker holds every filter `c` asked for before.
    void syncThrough(MqttController& c, Received& marks, const std::string& marker) {
        ASSERT_TRUE(gwtest::syncThrough(
            marks, [&] { c.subscribe(marker, 1, marks.callback()); }, *probe, marker, "m"));
    }

    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "--- stdout\n%s--- stderr\n%s--- broker\n%s", cap.out().c_str(),
                         cap.err().c_str(), broker.log().c_str());
        }
    }

    gwtest::StreamCapture cap;
    gwtest::Broker broker;
    std::unique_ptr<gwtest::MqttProbe> probe = std::make_unique<gwtest::MqttProbe>(broker.uri());
};

}  // namespace harness
