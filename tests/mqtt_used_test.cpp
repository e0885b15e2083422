#include "mqtt_used.h"

#include <gtest/gtest.h>

TEST(MqttTopicsHandlerPlaceholder, Builds) { SUCCEED(); }
