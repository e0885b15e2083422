/*
 * Decides at each step whether to close an ended link or try opening, with tries at least kRetry
 * apart.
 */
#include "serial_link_supervisor.h"

SerialLinkSupervisor::Action SerialLinkSupervisor::step(bool listener_ended, Time now) {
    if (up_) {
        if (!listener_ended) return Action::kNone;
        up_ = false;
        next_try_ = now + kRetry;
        return Action::kClose;
    }
    if (now < next_try_) return Action::kNone;
    next_try_ = now + kRetry;
    return Action::kTryOpen;
}
