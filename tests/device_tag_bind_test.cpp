/*
 * Checks a table that binds tags to devices, both compared as exact text, through its lookups and
 * its public rows. set updates the row of a known tag or appends a new one, so rows stay in the
 * order in which their tags first came, and find returns the first row that holds the device. An
 * unknown device gives the text "empty", an unknown tag an empty text.
 */
#include "device_tag_bind.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DeviceTable, NewTableFindsNothing) {
    deviceTable t;
    EXPECT_EQ(t.find("app2dev/A"), "empty");
    EXPECT_EQ(t.find(""), "empty");
}

TEST(DeviceTable, RebindingATagUpdatesInPlace) {
    deviceTable t;
    t.set("1", "X");
    t.set("3", "A");
    EXPECT_EQ(t.deviceOf("3"), "A");
    EXPECT_TRUE(t.set("3", "B"));
    ASSERT_EQ(t.table.size(), 2u);
    EXPECT_EQ(t.table[1].tag_id, "3");
    EXPECT_EQ(t.table[1].device_id, "B");
    EXPECT_EQ(t.find("A"), "empty");
    EXPECT_FALSE(t.isBound("A"));
    EXPECT_EQ(t.find("B"), "3");
    EXPECT_EQ(t.deviceOf("3"), "B");
    // No number is read from the text, so "03" is another tag than "3".
    EXPECT_EQ(t.deviceOf("03"), "");
}

TEST(DeviceTable, OneDeviceTwoTagsFindsTheFirst) {
    deviceTable t;
    t.set("3", "A");
    t.set("5", "A");
    EXPECT_EQ(t.table.size(), 2u);
    EXPECT_EQ(t.find("A"), "3");
}

TEST(DeviceTable, TextsCompareExactly) {
    deviceTable t;
    t.set("3", "A");
    t.set("03", "B");
    t.set("", "");
    t.set("empty", "C");
    EXPECT_EQ(t.table.size(), 4u);
    EXPECT_TRUE(t.isBound("C"));
    EXPECT_FALSE(t.isBound("c"));
    EXPECT_EQ(t.find("A"), "3");
    EXPECT_EQ(t.find("B"), "03");
    EXPECT_EQ(t.find("a"), "empty");
    // This is the tag of the row with two empty texts, a real match.
    EXPECT_EQ(t.find(""), "");
    // A tag named "empty" cannot be told apart from no binding.
    EXPECT_EQ(t.find("C"), "empty");
}

TEST(DeviceTable, FullTableRefusesNewTagsButUpdatesOldOnes) {
    deviceTable t;
    for (int i = 1; i <= 20; ++i) t.set(std::to_string(i), "dev" + std::to_string(i));
    ASSERT_EQ(t.table.size(), 20u);

    testing::internal::CaptureStderr();
    // The limit is on rows, and an unknown tag would need a twenty-first.
    EXPECT_FALSE(t.set("21", "dev21"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "设备表已满，无法插入更多数据！\n");
    EXPECT_EQ(t.table.size(), 20u);
    EXPECT_EQ(t.find("dev21"), "empty");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.set("7", "dev21"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Tag 7 was the seventh one set, so its row is at index 6; dev21 has replaced dev7 there.
    EXPECT_EQ(t.table[6].device_id, "dev21");
    EXPECT_EQ(t.find("dev21"), "7");
}

}  // namespace
