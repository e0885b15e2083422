#include "service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        ping_interval_ = std::chrono::milliseconds(usec / 2000);
    }
}

void ServiceNotifier::ready() {
    sd_notify(0, "READY=1");
}

void ServiceNotifier::status(const std::string& text) {
    sd_notify(0, ("STATUS=" + text).c_str());
}

void ServiceNotifier::stopping() {
    sd_notify(0, "STOPPING=1");
}

void ServiceNotifier::watchdog() {
    sd_notify(0, "WATCHDOG=1");
}
