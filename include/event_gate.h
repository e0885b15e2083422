// Counts the library's events in flight through one object. Once closed, no
// event starts any more, and close waits for those still running: the
// library keeps plain pointers to its callback objects, so the owner closes
// the gate before it tears them down.
//
// Threads: enter/leave on the library's threads, close on the owner's thread
// (never from inside an event: it would wait for itself), closed anywhere.
#pragma once

#include <condition_variable>
#include <mutex>

class EventGate {
  public:
    // False once the gate is closed: the event must then do nothing.
    bool enter();
    void leave();
    void close();
    bool closed() const;

  private:
    mutable std::mutex gate_mutex_;  // guards closed_ and in_flight_
    std::condition_variable gate_cv_;
    bool closed_ = false;
    int in_flight_ = 0;
};
