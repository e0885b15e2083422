// Child processes for tests: start a program, watch what it writes, signal
// it, wait for its end; plus a private temporary directory and a free
// loopback port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gwtest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// by the destructor. Owning, non-copyable.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

  private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released again). Another process may take it in between, so callers that
// can retry on a bind failure should.
int freeLoopbackPort();
// A TCP socket listening on a free loopback port, which goes to `port`; throws
// when none can be had.
int listenOnFreeLoopbackPort(int& port);
// A TCP socket connected to loopback `port`, or -1.
int connectLoopback(int port);

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool acceptsLoopbackTcp(int port);

// How a child ended: `exited` with `code`, or killed by `signal`.
struct ExitStatus {
    bool exited = false;
    int code = -1;
    int signal = 0;
};

// One running child program. Its standard output and standard error go to
// two files in a private temporary directory, so the child never blocks on a
// full pipe; the accessors read what was written so far. The destructor
// kills (SIGKILL) and reaps a child that still runs. Any single thread may use
// an object; it is not shared between threads.
class ChildProcess {
  public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> env;  // added to / replacing the
                                                               // parent's environment
        std::string working_dir;                               // empty: the parent's
        // When set, the child's standard output / error is this descriptor
        // (a pipe, a socket) instead of the file stdoutText() reads.
        int stdout_fd = -1;
        int stderr_fd = -1;
    };

    // `program` is a path, or a name looked up on PATH. Throws
    // std::runtime_error when it cannot be found or started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const Options& options);
    ChildProcess(const std::string& program, const std::vector<std::string>& args)
        : ChildProcess(program, args, Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True until the child's end has been seen (by running() or waitExit()).
    bool running();

    std::string stdoutText() const;
    std::string stderrText() const;
    // True as soon as the stream holds `text`; false after `timeout`.
    bool waitForStdout(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool waitForStderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Sends `sig` to the child (nothing once it has been reaped).
    void signal(int sig);
    // The exit status once the child has ended, or nothing after `timeout`.
    std::optional<ExitStatus> waitExit(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    bool reap(bool block);

    TempDir dir_;
    std::string stdout_path_;
    std::string stderr_path_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

}  // namespace gwtest
