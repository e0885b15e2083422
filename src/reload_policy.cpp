/*
 * Merges reload requests: one that arrives during a run or while settling(now) holds is marked
 * coalesced, starts after both are over, and then calls for a reconnect only if files changed
 * since the last run.
 */
#include "reload_policy.h"

void ReloadPolicy::requested(Time now) {
    if (running_ || settling(now)) pending_coalesced_ = true;
    pending_ = true;
}

bool ReloadPolicy::start(Time now) {
    if (!pending_ || running_ || (pending_coalesced_ && settling(now))) return false;
    pending_ = false;
    running_coalesced_ = pending_coalesced_;
    pending_coalesced_ = false;
    running_ = true;
    return true;
}

bool ReloadPolicy::reconnects(const std::string& files) const {
    return !running_coalesced_ || !last_files_ || *last_files_ != files;
}

void ReloadPolicy::finished(Time now, const std::string& files) {
    running_ = false;
    ended_ = now;
    last_files_ = files;
}
