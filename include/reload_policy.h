// When a reload asked for by SIGHUP runs, and whether it reconnects.
//
// A request with no reload running and none ended in the last kSettle runs at
// once and reconnects whatever the files hold: the operator asked for it.
// Requests that come while a reload runs, or within kSettle after one ended,
// are one pending request (a storm of SIGHUP from a script is one reload); it
// runs kSettle after the last reload ended, and reconnects only when the
// files it reads differ from those the last reload read, so that a file
// changed during the storm is still taken up and an unchanged storm costs
// one reconnection. The reload itself reads and checks the files (a file
// that fails is one error line and keeps the connection) and hands the
// reconnection to the client, so one reconnection at most is ever in flight.
//
// A pure class over given times: no thread, not thread-safe; the main thread
// owns it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class ReloadPolicy {
  public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kSettle{2};

    // A SIGHUP was seen at `now`.
    void requested(Time now);
    // True when a reload is to run now; it runs until finished.
    bool start(Time now);
    // Whether the reload running reconnects, having read `files` (the
    // content of the files it uses).
    bool reconnects(const std::string& files) const;
    // The reload running ended at `now`, having read `files`.
    void finished(Time now, const std::string& files);

  private:
    bool settling(Time now) const { return ended_ && now < *ended_ + kSettle; }

    bool pending_ = false;
    bool pending_coalesced_ = false;  // the pending request came while settling or running
    bool running_ = false;
    bool running_coalesced_ = false;
    std::optional<Time> ended_;
    std::optional<std::string> last_files_;
};
