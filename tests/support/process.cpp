/*
 * Starts child programs with their output in files, follows them until they end, and supplies the
 * temporary directories and loopback sockets that tests need. A ChildProcess resolves the program,
 * builds its arguments and environment, then forks and executes it. Every later question about its
 * end goes through reap(), which stores the exit status once. The output is read from the files
 * afresh at each call, so no thread has to drain a pipe.
 */
#include "process.h"

#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "wait_for.h"

extern char** environ;

namespace gwtest {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string findProgram(const std::string& program) {
    // A path is returned unchecked; if it cannot be executed, the child ends with code 127.
    if (program.find('/') != std::string::npos) return program;
    const char* path_env = std::getenv("PATH");
    std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    // Daemons are often installed in the sbin directories, which an ordinary user's PATH may leave
    // out. They come last, so PATH decides first.
    path += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("program not found: " + program);
}

// In a cross build the tests run under user-mode emulation, and without a
// binfmt_misc registration the kernel cannot exec a program built for the
// target. GW_TEST_EMULATOR (e.g. "qemu-aarch64 -L /") is then put in front of
// every program built for the same machine as this test program; host
// programs (mosquitto) and scripts start as they are.
#if defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#else
// Matches no program built for an actual machine, so GW_TEST_EMULATOR has no effect in such a
// build.
constexpr unsigned kOwnMachine = EM_NONE;
#endif

bool isOwnMachineProgram(const std::string& path) {
    Elf64_Ehdr header{};
    std::ifstream in(path, std::ios::binary);
    // A file shorter than an ELF header, such as a small script, fails here; a longer script fails
    // the magic number check below.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_machine == kOwnMachine;
}

std::vector<std::string> emulatorPrefix(const std::string& exe) {
    const char* emulator = std::getenv("GW_TEST_EMULATOR");
    if (emulator == nullptr || *emulator == '\0' || !isOwnMachineProgram(exe)) return {};
    std::istringstream words(emulator);
    std::vector<std::string> prefix;
    // Splits at white space only, without quoting: "qemu-aarch64 -L /" gives three words.
    for (std::string word; words >> word;) prefix.push_back(word);
    if (prefix.empty()) return {};
    // execve() does not search PATH, so the emulator's name must be resolved here.
    prefix.front() = findProgram(prefix.front());
    return prefix;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/gwtest-XXXXXX";
    // mkdtemp() writes the chosen name over the XXXXXX, so it needs a writable buffer ending in a
    // null byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which in a destructor would
    // end the program.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const {
    return path_ + "/" + name;
}

int listenOnFreeLoopbackPort(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in `addr` is still 0, which lets the kernel choose a free one; getsockname() then
    // reads back which it was.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on a free loopback port");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int freeLoopbackPort() {
    int port = 0;
    ::close(listenOnFreeLoopbackPort(port));
    return port;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool acceptsLoopbackTcp(int port) {
    // This is a real connection, closed at once, so the server sees a client that comes and goes.
    const int fd = connectLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const Options& options)
    : stdout_path_(dir_.file("stdout")), stderr_path_(dir_.file("stderr")) {
    const std::string program_path = findProgram(program);

    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed (the parent has threads).
    std::vector<std::string> argv_store = emulatorPrefix(program_path);
    argv_store.push_back(program_path);
    // The emulator when there is a prefix, otherwise the program itself, which then also stands as
    // argv[0].
    const std::string exe = argv_store.front();
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_store's strings, so argv_store must not change from here until
    // the exec. The same holds for env_store and envp.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> env_map;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives the name A
        // and the value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Applied after the parent's entries, so a name in both gets the value from the options and
    // appears only once.
    for (const auto& kv : options.env) env_map[kv.first] = kv.second;
    std::vector<std::string> env_store;
    for (const auto& kv : env_map) env_store.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of the new program. The copies dup2() makes on 0,
    // 1 and 2 do not inherit the flag and stay open.
    const int out_fd = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) {
        throw std::runtime_error("cannot open the output files of a child");
    }
    const char* work_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    // The file is created even when a descriptor is given, so stdoutText() then returns an empty
    // string.
    const int child_out = options.stdout_fd >= 0 ? options.stdout_fd : out_fd;
    const int child_err = options.stderr_fd >= 0 ? options.stderr_fd : err_fd;

    pid_ = ::fork();
    if (pid_ == 0) {
        // The child cannot throw to the caller, so failures show as exit codes: 126 for the
        // directory, 127 for the exec. A relative program path is looked up from the new
        // directory, as the change comes first.
        if (work_dir != nullptr && ::chdir(work_dir) != 0) ::_exit(126);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(child_out, STDOUT_FILENO);
        ::dup2(child_err, STDERR_FILENO);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Saved before the close() calls, which may overwrite errno.
    const int fork_errno = errno;
    ::close(out_fd);
    ::close(err_fd);
    ::close(null_fd);
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
}

ChildProcess::~ChildProcess() {
    // Once a child is reaped its pid may belong to another process, so nothing is sent after
    // status_ is set.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

bool ChildProcess::reap(bool block) {
    // waitpid() can report a child's end only once, so later calls answer from the stored status.
    if (status_) return true;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Without blocking, 0 means the child still runs; -1 is an error. Both leave status_ unset.
    if (r != pid_) return false;
    ExitStatus st;
    if (WIFEXITED(raw)) {
        st.exited = true;
        st.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        st.signal = WTERMSIG(raw);
    }
    status_ = st;
    return true;
}

bool ChildProcess::running() {
    // Not a mere query: when the child has ended, this call reaps it and stores its status.
    return !reap(false);
}

std::string ChildProcess::stdoutText() const {
    return readWholeFile(stdout_path_);
}
std::string ChildProcess::stderrText() const {
    return readWholeFile(stderr_path_);
}

bool ChildProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
    // Searches the whole file at each check, so text written before the call, or in several
    // pieces, is found too.
    return waitFor([&] { return stdoutText().find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return stderrText().find(text) != std::string::npos; }, timeout);
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<ExitStatus> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    // A timeout leaves the child running, so the caller can send a signal and wait again.
    if (waitFor([&] { return reap(false); }, timeout)) return status_;
    return std::nullopt;
}

}  // namespace gwtest
