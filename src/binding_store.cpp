#include "binding_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "command_checks.h"
#include "file_replace.h"
#include "log_line.h"

namespace gateway {

namespace {

using nlohmann::json;

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Why entry `index` (from 1) is refused, or nothing when it is a binding.
std::optional<std::string> entryProblem(const json& entry, std::size_t index,
                                        const std::set<std::string>& tags_before,
                                        StoredBinding& binding) {
    const std::string at = "第" + std::to_string(index) + "项";
    if (!entry.is_object()) return at + "不是对象";
    const auto tag = entry.find("tag_id");
    const auto dev = entry.find("dev_id");
    if (tag == entry.end() || !tag->is_string() || dev == entry.end() || !dev->is_string())
        return at + "缺少字符串 tag_id 或 dev_id";
    binding.tag_id = tag->get<std::string>();
    binding.dev_id = dev->get<std::string>();
    if (!tagSlotFromText(binding.tag_id))
        return at + "的标签ID无效（应为0到20的整数）: " + printableText(binding.tag_id);
    if (const auto problem = topicTextProblem(binding.dev_id))
        return at + "的设备ID不能用作订阅主题（" + *problem +
               "）: " + printableText(binding.dev_id);
    if (tags_before.count(binding.tag_id) != 0)
        return at + "的标签ID与前面的项重复: " + printableText(binding.tag_id);
    return std::nullopt;
}

ParsedBindings refused(BindingsProblem problem, std::string reason) {
    ParsedBindings parsed;
    parsed.problem = problem;
    parsed.reason = std::move(reason);
    return parsed;
}

std::string systemReason(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Reads the whole file, at most kMaxBindingsFileBytes. Nothing and `error`
// set when it cannot (ENOENT for a missing file, EFBIG for one too large).
std::optional<std::string> readBounded(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxBindingsFileBytes) {
            error = n < 0 ? errno : EFBIG;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<std::string> stateDirectoryFrom(const char* gateway_state_directory,
                                              const char* state_directory) {
    if (gateway_state_directory != nullptr && *gateway_state_directory != '\0')
        return std::string(gateway_state_directory);
    if (state_directory == nullptr) return std::nullopt;
    const std::string_view list(state_directory);
    const std::string_view first = list.substr(0, list.find(':'));
    if (first.empty()) return std::nullopt;
    return std::string(first);
}

std::vector<StoredBinding> bindingsOf(const deviceTable& table, std::string_view request_prefix) {
    std::vector<StoredBinding> bindings;
    for (const auto& entry : table.table) {
        if (entry.device_id.compare(0, request_prefix.size(), request_prefix) != 0) continue;
        bindings.push_back({entry.tag_id, entry.device_id.substr(request_prefix.size())});
    }
    return bindings;
}

std::optional<std::string> bindingsText(const std::vector<StoredBinding>& bindings) {
    json entries = json::array();
    for (const auto& b : bindings) entries.push_back({{"tag_id", b.tag_id}, {"dev_id", b.dev_id}});
    const json file = {{"version", kBindingsFormatVersion}, {"bindings", std::move(entries)}};
    try {
        return file.dump() + "\n";
    } catch (const json::type_error&) {
        return std::nullopt;  // a text that is not UTF-8
    }
}

ParsedBindings parseBindings(std::string_view text, std::size_t max_entries) {
    if (isBlank(text)) return refused(BindingsProblem::empty, "文件为空");
    json file;
    try {
        file = json::parse(text);
    } catch (const json::parse_error& e) {
        // The parser stops past the last byte only when the text ends
        // before the JSON does.
        if (e.byte > text.size()) {
            return refused(BindingsProblem::truncated,
                           "文件不完整，在第" + std::to_string(text.size()) + "字节处中断");
        }
        return refused(BindingsProblem::not_valid, "不是有效的JSON: " + printableMessage(e.what()));
    }
    const auto version = file.is_object() ? file.find("version") : file.end();
    if (version == file.end() || !version->is_number_integer())
        return refused(BindingsProblem::not_valid, "不是绑定表文件（缺少整数 version）");
    if (*version != kBindingsFormatVersion) {
        return refused(BindingsProblem::other_version, "格式版本为" + version->dump() +
                                                           "，本程序只读版本" +
                                                           std::to_string(kBindingsFormatVersion));
    }
    const auto entries = file.find("bindings");
    if (entries == file.end() || !entries->is_array())
        return refused(BindingsProblem::not_valid, "不是绑定表文件（缺少数组 bindings）");

    ParsedBindings parsed;
    std::set<std::string> tags;
    std::size_t refused_count = 0;
    std::string first_refusal;
    std::size_t index = 0;
    for (const auto& entry : *entries) {
        ++index;
        StoredBinding binding;
        if (const auto problem = entryProblem(entry, index, tags, binding)) {
            if (refused_count++ == 0) first_refusal = *problem;
            continue;
        }
        tags.insert(binding.tag_id);
        parsed.bindings.push_back(std::move(binding));
    }
    std::string reason;
    if (refused_count > 0) {
        parsed.problem = BindingsProblem::entries_refused;
        reason = std::to_string(refused_count) + "项被拒绝，首个: " + first_refusal;
    }
    if (parsed.bindings.size() > max_entries) {
        if (parsed.problem == BindingsProblem::none) parsed.problem = BindingsProblem::over_size;
        if (!reason.empty()) reason += "；";
        reason += "有效项" + std::to_string(parsed.bindings.size()) + "项，超过绑定表的" +
                  std::to_string(max_entries) + "项，只载入前" + std::to_string(max_entries) + "项";
        parsed.bindings.resize(max_entries);
    }
    parsed.reason = std::move(reason);
    return parsed;
}

BindingStore::BindingStore(const std::string& directory)
    : path_(directory + "/" + kBindingsFileName) {}

BindingStore::Loaded BindingStore::load() const {
    Loaded loaded;
    int error = 0;
    const std::optional<std::string> text = readBounded(path_, error);
    if (!text && error == ENOENT) {
        loaded.problem = BindingsProblem::missing;
        loaded.line = "绑定表文件 " + path_ + " 不存在（首次启动），以空表启动";
        writeLine(LogPriority::info, loaded.line);
        return loaded;
    }
    ParsedBindings parsed;
    if (!text) {
        parsed =
            refused(BindingsProblem::unreadable,
                    error == EFBIG ? "文件超过" + std::to_string(kMaxBindingsFileBytes) + "字节"
                                   : "无法读取: " + systemReason(error));
    } else {
        parsed = parseBindings(*text);
    }
    loaded.bindings = std::move(parsed.bindings);
    loaded.problem = parsed.problem;
    if (parsed.problem == BindingsProblem::none) return loaded;
    loaded.line = "警告：绑定表文件 " + path_ + " 未能完整载入（" + parsed.reason + "），" +
                  (loaded.bindings.empty()
                       ? std::string("以空表启动")
                       : "载入其中有效的" + std::to_string(loaded.bindings.size()) + "项");
    writeLine(LogPriority::warning, loaded.line);
    return loaded;
}

bool BindingStore::save(const std::vector<StoredBinding>& bindings) const {
    const std::optional<std::string> text = bindingsText(bindings);
    const std::optional<std::string> problem =
        text ? replaceFile(path_, *text, Durability::synced)
             : std::optional<std::string>("有不是UTF-8的文本");
    if (!problem) return true;
    writeLine(LogPriority::warning, "警告：无法保存绑定表到 " + path_ + ": " + *problem);
    return false;
}

void SaveSchedule::changed() {
    pending_ = true;
    retrying_ = false;
    changed_since_start_ = true;
}

bool SaveSchedule::due(std::chrono::steady_clock::time_point now) const {
    if (!pending_) return false;
    if (!last_start_) return true;
    return now - *last_start_ >= (retrying_ ? std::chrono::seconds(kRetryAfterFailure)
                                            : std::chrono::seconds(kMinInterval));
}

void SaveSchedule::started(std::chrono::steady_clock::time_point now) {
    pending_ = false;
    changed_since_start_ = false;
    last_start_ = now;
}

void SaveSchedule::failed() {
    pending_ = true;
    // A change that came during the failed save is a new state: it keeps
    // the usual pace.
    retrying_ = !changed_since_start_;
}

}  // namespace gateway
