// The gateway application: settings, process-wide objects, startup, the two
// command handlers and shutdown. src/main.cpp is a thin entry over
// gatewayMain(), so tests can link everything else.
//
// Threads:
//  - main: gatewayMain() (startup, then the loop that watches the serial
//    link, runs the reloads asked for by SIGHUP and waits for a stop
//    signal) and the whole shutdown after SIGINT or SIGTERM;
//  - MQTT library callback thread: onCommandMessage, onPositionRequest;
//  - serial reader: onSerialMessageReceived (position_cache.h).
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "command_handling.h"
#include "device_tag_bind.h"
#include "file_operations.h"
#include "mqtt_used.h"
#include "positioning_data.h"
#include "serial_port.h"
#include "settings.h"

extern const std::string g_base_topic_prefix;   // "ser2dev/"
extern const std::string publish_topic_prefix;  // "positioning/"
// The gateway's own namespace, outside the three the devices speak in:
// "positioning-gateway/", where its status lies.
extern const std::string status_topic_prefix;

// Process-wide objects, in the order of their construction.
extern std::string final_publish_topic;
extern std::string g_device_id;
extern positioningMapData g_positioning_data_t;
extern std::unique_ptr<SerialPort> g_serial_port;
extern std::shared_ptr<MqttTopicsHandler> g_mqtt_handler;
extern std::shared_ptr<FileReader> g_file_read;
extern deviceTable g_device_tag_t;

// Reads the device identity through g_file_read into g_device_id.
std::string file_open_read();

// Creates and connects the JSON topic service, sets the position topic and
// queues the command-topic subscription. Empty when the connection failed.
std::shared_ptr<MqttTopicsHandler> mqtt_init_and_connect();

// SIGINT, SIGTERM and SIGHUP handler: only records the signal; the main
// thread does the work.
void signalHandler(int signum);

// The process entry. "--help" or "--version" as the only argument prints the
// usage or the version and returns 0; any other first argument is the serial
// device.
int gatewayMain(int argc, char** argv);
