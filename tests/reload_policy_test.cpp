#include "reload_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One step at `at` ms: a request, a start (expecting whether a reload runs
// and, if so, whether it reconnects with `files`), or the end of the reload
// running, which read `files`.
struct Step {
    int at;
    enum { kRequest, kStart, kFinish } what;
    bool runs = false;
    bool reconnects = false;
    std::string files;
};

Step request(int at) {
    return {at, Step::kRequest, false, false, ""};
}
Step start(int at, bool runs, bool reconnects = false, const std::string& files = "") {
    return {at, Step::kStart, runs, reconnects, files};
}
Step finish(int at, const std::string& files) {
    return {at, Step::kFinish, false, false, files};
}

void run(const std::vector<Step>& steps) {
    ReloadPolicy policy;
    const ReloadPolicy::Time t0{};
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++) + " at " + std::to_string(s.at) + " ms");
        const auto now = t0 + std::chrono::milliseconds(s.at);
        switch (s.what) {
            case Step::kRequest:
                policy.requested(now);
                break;
            case Step::kStart: {
                const bool runs = policy.start(now);
                EXPECT_EQ(runs, s.runs);
                if (runs) {
                    EXPECT_EQ(policy.reconnects(s.files), s.reconnects);
                }
                break;
            }
            case Step::kFinish:
                policy.finished(now, s.files);
                break;
        }
    }
}

TEST(ReloadPolicy, ALoneRequestRunsAtOnceAndAlwaysReconnects) {
    run({start(0, false), request(10), start(10, true, true, "A"), start(20, false),
         finish(50, "A"), start(60, false),
         // Well after the settle time, the same files: asked for, so it reconnects.
         request(5000), start(5000, true, true, "A"), finish(5050, "A")});
}

TEST(ReloadPolicy, AStormIsOneReconnectionUnlessTheFilesChanged) {
    run({request(0), start(0, true, true, "A"),
         // During the reload and after it: one pending request.
         request(10), request(20), start(30, false), finish(50, "A"), request(60), request(900),
         start(1000, false),
         // Settled: it runs, reads the same files, and does not reconnect.
         start(2050, true, false, "A"), finish(2060, "A"), start(2070, false),
         // A storm in which a file changed: the pending run takes it up.
         request(2100), start(2100, false), start(4060, true, true, "B"), finish(4100, "B"),
         start(9000, false)});
}

}  // namespace
