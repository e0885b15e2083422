// positioning-remote-device: a stand-in for the remote devices that use a
// gateway. Binds one device per tag with a bind command, then asks for the
// position of every tag at a fixed interval and prints each report it sees on
// the gateway's position topic. Used by the demo and by the viewer's test.
#include <mqtt/async_client.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

namespace {

// Shared between the signal handler, which only sets it, and the request loop in main, which polls
// it. The handler does nothing else, so disconnecting and printing the summary stay in normal
// code, after the loop has ended.
std::atomic<bool> g_stop{false};
void onSignal(int) {
    g_stop = true;
}

void usage(std::ostream& out) {
    out << "usage: positioning-remote-device --gateway-id ID [options]\n"
           "  --broker URI        broker address (default tcp://127.0.0.1:1883)\n"
           "  --gateway-id ID     identity of the gateway (its topics end with it)\n"
           "  --tags LIST         tags to bind, e.g. 1-20 or 1,3,5 (default 1)\n"
           "  --interval-ms N     pause between two rounds of requests (default 500)\n"
           "  --duration S        stop after S seconds (default: run until SIGINT)\n"
           "  --device-prefix P   device ids are P followed by the tag (default demo-)\n"
           "  --quiet             print only the summary\n";
}

// Accepts text only if strtol consumes all of it and the value lies in min to max, both included.
// errno is cleared first because strtol sets it on overflow but never resets it. On failure out
// keeps its old value, so a default held there survives.
bool parseNumber(const std::string& text, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) return false;
    out = v;
    return true;
}

// "1-20", "1,3,5" or a mix such as "1-3,7"; tags 0 to 20.
bool parseTags(const std::string& text, std::set<int>& tags) {
    std::size_t start = 0;
    // The test is <= so that a trailing comma still yields one last, empty item, which parseNumber
    // rejects: "1,3," fails instead of passing as "1,3". Empty text fails the same way.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        long a = 0, b = 0;
        // A single tag is treated as a range of one. For "1-3,7" the first item gives a=1, b=3 and
        // the second a=b=7, so the set becomes 1, 2, 3, 7. A reversed range such as "5-2" is
        // refused, and overlaps merge in the set.
        if (dash == std::string::npos) {
            if (!parseNumber(item, 0, 20, a)) return false;
            b = a;
        } else if (!parseNumber(item.substr(0, dash), 0, 20, a) ||
                   !parseNumber(item.substr(dash + 1), 0, 20, b) || a > b) {
            return false;
        }
        for (long t = a; t <= b; ++t) tags.insert(static_cast<int>(t));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !tags.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::string broker = "tcp://127.0.0.1:1883";
    std::string gateway_id;
    std::string prefix = "demo-";
    std::set<int> tags;
    long interval_ms = 500;
    long duration_s = 0;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and advances the loop's own i, so that the
        // value is not then read as an option. Exits with 2 if nothing follows.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::cerr << "positioning-remote-device: " << arg << " needs a value\n";
                std::exit(2);
            }
            out = argv[++i];
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else if (arg == "--broker") {
            value(broker);
        } else if (arg == "--gateway-id") {
            value(gateway_id);
        } else if (arg == "--device-prefix") {
            value(prefix);
        } else if (arg == "--tags") {
            value(v);
            if (!parseTags(v, tags)) {
                std::cerr << "positioning-remote-device: bad --tags '" << v
                          << "' (use e.g. 1-20 or 1,3,5; tags 0 to 20)\n";
                return 2;
            }
        } else if (arg == "--interval-ms") {
            value(v);
            if (!parseNumber(v, 1, 3600000, interval_ms)) {
                std::cerr << "positioning-remote-device: bad --interval-ms '" << v << "'\n";
                return 2;
            }
        } else if (arg == "--duration") {
            value(v);
            // 0 is allowed and means no time limit, the same as leaving the option out.
            if (!parseNumber(v, 0, 86400 * 365, duration_s)) {
                std::cerr << "positioning-remote-device: bad --duration '" << v << "'\n";
                return 2;
            }
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            std::cerr << "positioning-remote-device: unknown option '" << arg << "'\n";
            usage(std::cerr);
            return 2;
        }
    }
    if (gateway_id.empty()) {
        std::cerr << "positioning-remote-device: --gateway-id is required\n";
        usage(std::cerr);
        return 2;
    }
    // The default is added only after parsing because parseTags adds to the set; inserted earlier,
    // tag 1 would stay in whatever list was given.
    if (tags.empty()) tags.insert(1);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    const std::string command_topic = "ser2dev/" + gateway_id;
    const std::string position_topic = "positioning/" + gateway_id;
    // Atomic because the message callback updates it on a client library thread while main runs.
    // It is declared outside the try block, like answered, so both outlive the client whose
    // callback refers to them.
    std::atomic<long> reports{0};
    long requests = 0;
    // Tags that have had a report since their last bind. A bind sent before
    // the gateway's subscription reached the broker is lost, so a tag without
    // an answer is bound again, as a real device would retry.
    std::array<std::atomic<bool>, 21> answered{};

    try {
        // The process id keeps client ids distinct when several copies run on one machine with the
        // same prefix; a broker drops an existing connection when another client arrives with its
        // id.
        mqtt::async_client client(broker, prefix + "remote-" + std::to_string(::getpid()), nullptr);
        client.set_message_callback([&](mqtt::const_message_ptr msg) {
            ++reports;
            try {
                const auto j = nlohmann::json::parse(msg->to_string());
                const auto& body = j.at("body");
                const int id = body.at("id").get<int>();
                // The range check guards the array index, since the id comes from the network. The
                // flag is set before the quiet test so that rebinding works the same with --quiet.
                if (id >= 0 && id <= 20) answered[static_cast<std::size_t>(id)] = true;
                if (quiet) return;
                std::cout << "REPORT tag=" << body.at("id") << " x=" << body.at("resX")
                          << " y=" << body.at("resY") << std::endl;
            } catch (const std::exception&) {
                if (quiet) return;
                std::cout << "REPORT (not a position report) " << msg->to_string() << std::endl;
            }
        });
        auto opts = mqtt::connect_options_builder()
                        .clean_session(true)
                        .mqtt_version(MQTTVERSION_3_1_1)
                        .finalize();
        client.connect(opts)->wait();
        // Waiting for the subscription before any bind or request goes out keeps early reports
        // from being missed.
        client.subscribe(position_topic, 1)->wait();
        // Blocks until the broker has acknowledged the QoS 1 message, which does not show that the
        // gateway received it. Tag 7 with the default prefix sends dev_id "demo-7" and tag_id "7",
        // both as strings.
        auto bindTag = [&](int tag) {
            const nlohmann::json bind = {
                {"head", {{"message_type", 5000}}},
                {"body",
                 {{"dev_id", prefix + std::to_string(tag)}, {"tag_id", std::to_string(tag)}}}};
            client.publish(command_topic, bind.dump(), 1, false)->wait();
        };
        for (int tag : tags) bindTag(tag);
        if (!quiet)
            std::cout << "BOUND " << tags.size() << " devices on " << command_topic << std::endl;
        const auto start = std::chrono::steady_clock::now();
        const std::string request = R"({"head":{"message_type":3}})";
        auto last_bind = std::chrono::steady_clock::now();
        // Leaves time for about three rounds before a retry, but at least two seconds: an interval
        // of 500 ms gives 2000, one of 1000 ms gives 3000.
        const auto rebind_after = std::chrono::milliseconds(std::max<long>(2000, 3 * interval_ms));
        while (!g_stop) {
            if (std::chrono::steady_clock::now() - last_bind >= rebind_after) {
                for (int tag : tags)
                    if (!answered[static_cast<std::size_t>(tag)]) bindTag(tag);
                last_bind = std::chrono::steady_clock::now();
            }
            // Tested once per round, so a run can last up to about one interval longer than the
            // duration.
            if (duration_s > 0 &&
                std::chrono::steady_clock::now() - start >= std::chrono::seconds(duration_s))
                break;
            for (int tag : tags) {
                // Not waited for, unlike a bind, so a slow acknowledgement does not hold up the
                // round. The count is therefore of requests handed to the client, not of those
                // delivered.
                client.publish("app2dev/" + prefix + std::to_string(tag), request, 1, false);
                ++requests;
            }
            const auto next =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
            // Sleeps in slices of at most 50 ms so that a signal ends even a long interval
            // promptly.
            while (!g_stop && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::min<long>(interval_ms, 50)));
        }
        client.disconnect()->wait();
    } catch (const mqtt::exception& e) {
        std::cerr << "positioning-remote-device: MQTT error: " << e.what() << std::endl;
        return 1;
    }
    std::cout << "SUMMARY requests=" << requests << " reports=" << reports << std::endl;
    return 0;
}
