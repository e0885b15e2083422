// The device–tag bindings kept across restarts: one small JSON file in the
// gateway's state directory, written whole (file_replace) so that a crash or
// a power loss leaves the state before or after a save, never a part.
//
// The file holds each binding as the device's bind command gave it (the tag
// text and the dev_id), in table order:
//
//   {"bindings":[{"dev_id":"D1","tag_id":"3"}],"version":1}
//
// A start restores them by binding again (without a bind report), so every
// restored entry passes the same checks as a bind command: a file edited by
// hand or written by another build cannot make the gateway subscribe to a
// topic a device could not have given it.
//
// A file that is missing is a first start (or the state directory was just
// set): one info line, an empty table. Any other file that cannot be used
// whole (unreadable, empty, truncated, another format version, not a
// bindings file, entries the checks refuse, more entries than the table
// holds) gives one warning line naming the file and the reason; the valid
// entries are kept where there are any. A save that fails gives one warning
// line and returns false; nothing here throws.
//
// Threads: BindingStore keeps no state but its path; load() and save() may be
// called from any thread, one call at a time (they share the temporary
// file). The gateway loads on the main thread before the command topic is
// subscribed, and saves on the main thread's loop when SaveSchedule says so.
// SaveSchedule is a pure class without a lock: its caller keeps it under the
// same mutex as the table it follows. Lock order: only that one mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_tag_bind.h"

namespace gateway {

// One binding as the bind command gave it.
struct StoredBinding {
    std::string tag_id;  // the tag text, as sent (tagSlotFromText reads a slot from it)
    std::string dev_id;  // the device; its requests come on "app2dev/<dev_id>"

    bool operator==(const StoredBinding& o) const {
        return tag_id == o.tag_id && dev_id == o.dev_id;
    }
};

constexpr int kBindingsFormatVersion = 1;
constexpr const char* kBindingsFileName = "bindings.json";
// The largest file load() reads: a full table of the longest texts a bind
// command can carry (the MQTT client's 64 KiB payload limit) fits easily.
constexpr std::size_t kMaxBindingsFileBytes = 4 * 1024 * 1024;

// The directory to keep the bindings in, from the two settings (the values
// of GATEWAY_STATE_DIRECTORY and STATE_DIRECTORY, null when unset).
// GATEWAY_STATE_DIRECTORY wins, so that a site can move the state of a unit
// that sets StateDirectory=; STATE_DIRECTORY may list several directories
// separated by ':' (one per StateDirectory= entry), and the first is used.
// Nothing when neither names a directory: bindings are then not kept.
std::optional<std::string> stateDirectoryFrom(const char* gateway_state_directory,
                                              const char* state_directory);

// The bindings of `table` whose device is a request topic of `request_prefix`
// ("app2dev/"), as (tag text, dev_id), in table order.
std::vector<StoredBinding> bindingsOf(const deviceTable& table, std::string_view request_prefix);

// The file's text for `bindings`: one JSON object and a line end. Nothing
// when a text cannot be written as JSON (bytes that are not UTF-8, which a
// bind command parsed as JSON cannot carry).
std::optional<std::string> bindingsText(const std::vector<StoredBinding>& bindings);

// What a file's text is, and what of it can be restored.
enum class BindingsProblem {
    none,             // every entry restored
    missing,          // no file (load() only)
    unreadable,       // the file could not be read, or is over kMaxBindingsFileBytes (load() only)
    empty,            // no text, or only white space
    truncated,        // the JSON ends early: a file cut short
    other_version,    // a bindings file of another format version
    not_valid,        // not JSON, or not a bindings file
    entries_refused,  // some entries refused by the checks, the others kept
    over_size,        // more entries than the table holds: the first ones kept
};

struct ParsedBindings {
    std::vector<StoredBinding> bindings;  // what to restore, in file order
    BindingsProblem problem = BindingsProblem::none;
    std::string reason;  // for a problem: a short reason for the log line, else empty
};

// Reads a file's text. Pure. An entry is refused when it is not an object
// of two strings "tag_id" and "dev_id", when its tag text names no slot
// (tagSlotFromText), when its dev_id cannot form a request topic
// (topicTextProblem), or when its tag repeats an earlier entry's. Of the
// valid entries the first `max_entries` are kept. Other keys are ignored.
ParsedBindings parseBindings(std::string_view text,
                             std::size_t max_entries = deviceTable::kMaxEntries);

class BindingStore {
  public:
    // Keeps the file kBindingsFileName in `directory` (which must exist).
    explicit BindingStore(const std::string& directory);

    const std::string& path() const { return path_; }

    struct Loaded {
        std::vector<StoredBinding> bindings;  // to restore, in table order
        BindingsProblem problem = BindingsProblem::none;
        std::string line;  // the line written (info for missing, else a warning); empty when none
    };
    // Reads the file and writes the one line its state calls for.
    Loaded load() const;

    // Replaces the file with `bindings` (temporary file, fsync, rename,
    // fsync of the directory). True when saved; else one warning line
    // naming the file and the failed step. Takes a few milliseconds on
    // flash (the two fsyncs): not for the MQTT callback thread.
    bool save(const std::vector<StoredBinding>& bindings) const;

  private:
    std::string path_;
};

// When to save: at most one save per kMinInterval, with the changes between
// coalesced into the next save; the first change after a quiet second is
// saved at once. After a failed save the same state is tried again only
// after kRetryAfterFailure (a directory that cannot be written gives one
// warning per attempt, not one a second), or at the next change. At a clean
// stop the caller saves once more when pending() says so.
//
// The caller, under the lock of the table:
//   changed()  on every change of the table;
//   due(now)   each round of its loop; when true, takes a copy of the
//              bindings and calls started(now), then saves the copy outside
//              the lock, and calls failed() when the save failed.
class SaveSchedule {
  public:
    static constexpr std::chrono::seconds kMinInterval{1};
    static constexpr std::chrono::seconds kRetryAfterFailure{30};

    void changed();
    bool due(std::chrono::steady_clock::time_point now) const;
    // A save of the table as it is now begins: the changes so far are in it.
    void started(std::chrono::steady_clock::time_point now);
    // The save begun last failed: its state is pending again.
    void failed();
    // Some change is not yet in a save that succeeded (or in one under way).
    bool pending() const { return pending_; }

  private:
    bool pending_ = false;
    bool retrying_ = false;  // what is pending failed to save, and nothing changed since
    bool changed_since_start_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_start_;
};

}  // namespace gateway
