#include "topic_filter.h"

#include <gtest/gtest.h>

namespace {

TEST(TopicMatcher, FiltersAgainstTopics) {
    struct Case {
        const char* sub;
        const char* topic;
        bool match;
    };
    const Case cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/bc", false},
        {"a/b", "a/b/", false},
        {"+", "abc", true},
        {"+", "a/b", false},
        {"+/b", "a/b", true},
        {"a/+/c", "a/bb/c", true},
        {"a/+", "a/b/c", false},
        {"a/#", "a", true},
        {"a/#", "a/b/c", true},
        {"a/#", "ab", false},
        {"a/b/#", "a/b", true},
        {"#", "a/b", true},
        {"#", "$SYS/x", true},
        {"A/b", "a/b", false},
        // A last level that is empty is a level: wildcards match it.
        {"a/+", "a/", true},
        {"a/#", "a/", true},
        {"a/+/#", "a/", true},
        {"+/+", "/", true},
        {"+", "/", false},
        {"a/+/", "a/", false},
        {"a/b", "a/", false},
        {"a/+", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(topicMatchesFilter(c.sub, c.topic), c.match)
            << "filter " << c.sub << " topic " << c.topic;
    }
}

}  // namespace
