#include "dispatch_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

std::shared_ptr<const DispatchTable::Subscriber> plain() {
    return std::make_shared<const DispatchTable::Subscriber>(
        DispatchTable::Subscriber{[](const std::string&, const std::string&) {}, {}});
}

// A retained message handled once is not handled again when a renewal
// replays it; a new subscription of a filter that takes its topic, or a new
// payload, makes it news again; a filter without a callback takes nothing.
TEST(DispatchTable, RetainedReplaysAndNewSubscriptions) {
    DispatchTable table;
    bool before = false;
    table.add({"app2dev/D1"}, plain());
    table.add({"empty/#"}, std::make_shared<const DispatchTable::Subscriber>());
    EXPECT_EQ(table.match("app2dev/D1", "r", true, before).size(), 1u);
    EXPECT_FALSE(before);
    EXPECT_TRUE(table.match("app2dev/D1", "r", true, before).empty());
    EXPECT_TRUE(before);
    EXPECT_EQ(table.match("app2dev/D1", "r2", true, before).size(), 1u);
    EXPECT_EQ(table.match("app2dev/D1", "r2", false, before).size(), 1u);
    table.add({"app2dev/+"}, plain());  // a bind: its replay is handled
    EXPECT_EQ(table.match("app2dev/D1", "r2", true, before).size(), 2u);
    EXPECT_FALSE(before);
    table.remove("app2dev/+");
    table.remove("app2dev/D1");
    EXPECT_TRUE(table.match("app2dev/D1", "r2", true, before).empty());
    EXPECT_FALSE(before);
    EXPECT_TRUE(table.match("empty/x", "p", false, before).empty());
}

}  // namespace
