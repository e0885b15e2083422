// The bindings kept across restarts: the settings that name the directory,
// the file's text and every way a file can be unusable, saves that fail,
// the save schedule, and a writer killed at random moments.
#include "binding_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "binding_store_crash_state.h"
#include "file_replace.h"
#include "process.h"

namespace {

using gateway::BindingsProblem;
using gateway::BindingStore;
using gateway::StoredBinding;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using namespace std::chrono_literals;

std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StateDirectory, GatewaySettingFirstThenTheFirstOfTheServiceManagers) {
    const struct {
        const char* gateway;
        const char* systemd;
        std::optional<std::string> directory;
    } cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
        {nullptr, "/var/lib/positioning-gateway", "/var/lib/positioning-gateway"},
        {"", "/var/lib/a:/var/lib/b", "/var/lib/a"},
        {nullptr, ":/var/lib/b", std::nullopt},
        {"/srv/gw", "/var/lib/a", "/srv/gw"},
        {"/srv/gw:x", nullptr, "/srv/gw:x"},  // the gateway's own setting is one path
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gateway::stateDirectoryFrom(c.gateway, c.systemd), c.directory)
            << (c.gateway ? c.gateway : "null") << " / " << (c.systemd ? c.systemd : "null");
    }
}

TEST(BindingsOf, RequestTopicsOfTheTableAsDevIdsInTableOrder) {
    deviceTable table;
    table.set("3", "app2dev/D1");
    table.set(" 7", "app2dev/site/D2");
    table.set("0", "app2dev/D1");
    table.set("3", "app2dev/D3");  // rebinding keeps the entry's place
    const std::vector<StoredBinding> expected = {{"3", "D3"}, {" 7", "site/D2"}, {"0", "D1"}};
    EXPECT_EQ(gateway::bindingsOf(table, "app2dev/"), expected);
}

// Texts a bind command can carry come back byte for byte.
TEST(BindingsText, ParsesBackToTheSameBindings) {
    const std::vector<StoredBinding> cases[] = {
        {},
        {{"3", "D1"}},
        {{" 7", "a \"quoted\" \\ name"}, {"12abc", "设备/一号"}, {"0", "\xf0\x9f\x98\x80"}},
        {{"+4\n", std::string(1024, 'x')}},  // a tag text may hold what the check ignores
    };
    for (const auto& bindings : cases) {
        const auto text = gateway::bindingsText(bindings);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->back(), '\n');
        const auto parsed = gateway::parseBindings(*text);
        EXPECT_EQ(parsed.problem, BindingsProblem::none) << parsed.reason;
        EXPECT_EQ(parsed.bindings, bindings) << *text;
    }
    EXPECT_EQ(gateway::bindingsText({{"3", "D1"}}),
              std::string(R"({"bindings":[{"dev_id":"D1","tag_id":"3"}],"version":1})"
                          "\n"));
    EXPECT_FALSE(gateway::bindingsText({{"3", "bad\xff"}}));
}

TEST(ParseBindings, BrokenFilesAndTheirReasons) {
    const std::string entry_d1 = R"({"tag_id":"1","dev_id":"D1"})";
    const auto file = [](const std::string& entries) {
        return R"({"version":1,"bindings":[)" + entries + "]}";
    };
    const struct {
        std::string text;
        BindingsProblem problem;
        std::string reason_part;
        std::vector<StoredBinding> kept;
    } cases[] = {
        {"", BindingsProblem::empty, "为空", {}},
        {" \n\t", BindingsProblem::empty, "为空", {}},
        {file(entry_d1).substr(0, 20), BindingsProblem::truncated, "不完整", {}},
        {R"({"version":2,"bindings":[]})", BindingsProblem::other_version, "版本为2", {}},
        {R"({"version":0})", BindingsProblem::other_version, "版本为0", {}},
        {R"({"version":"1","bindings":[]})", BindingsProblem::not_valid, "version", {}},
        {R"({"bindings":[]})", BindingsProblem::not_valid, "version", {}},
        {R"({"version":1.5,"bindings":[]})", BindingsProblem::not_valid, "version", {}},
        {R"({"version":1})", BindingsProblem::not_valid, "bindings", {}},
        {R"({"version":1,"bindings":{}})", BindingsProblem::not_valid, "bindings", {}},
        {"[1,2]", BindingsProblem::not_valid, "version", {}},
        {"tag 3 -> D1\n", BindingsProblem::not_valid, "JSON", {}},
        {file(entry_d1) + "x", BindingsProblem::not_valid, "JSON", {}},
        {"{\"version\":1,\"bindings\":[{\"tag_id\":\"1\",\"dev_id\":\"D\xff\"}]}",
         BindingsProblem::not_valid,
         "JSON",
         {}},
        {file(R"({"tag_id":"21","dev_id":"D2"},)" + entry_d1),
         BindingsProblem::entries_refused,
         "第1项的标签ID无效",
         {{"1", "D1"}}},
        {file(entry_d1 + R"(,{"tag_id":"2","dev_id":"a/+"})"),
         BindingsProblem::entries_refused,
         "第2项的设备ID不能用作订阅主题（第3字节是通配符 '+'）",
         {{"1", "D1"}}},
        {file(entry_d1 + R"(,{"tag_id":"2","dev_id":"x\u0000"})"),
         BindingsProblem::entries_refused,
         "控制字符",
         {{"1", "D1"}}},
        {file(R"({"tag_id":3,"dev_id":"D3"},"D4",)" + entry_d1),
         BindingsProblem::entries_refused,
         "2项被拒绝，首个: 第1项缺少字符串",
         {{"1", "D1"}}},
        {file(entry_d1 + R"(,{"tag_id":"1","dev_id":"D9"})"),
         BindingsProblem::entries_refused,
         "第2项的标签ID与前面的项重复",
         {{"1", "D1"}}},
        {file(R"({"tag_id":"abc","dev_id":"D1"})"),
         BindingsProblem::entries_refused,
         "标签ID无效",
         {}},
    };
    for (const auto& c : cases) {
        const auto parsed = gateway::parseBindings(c.text);
        EXPECT_EQ(parsed.problem, c.problem) << c.text << " -> " << parsed.reason;
        EXPECT_NE(parsed.reason.find(c.reason_part), std::string::npos)
            << c.text << " -> " << parsed.reason;
        EXPECT_EQ(parsed.bindings, c.kept) << c.text;
    }
}

// A file cut anywhere (a writer that did not replace it whole) is
// recognised as cut; only the whole JSON, with or without its line end, is
// a table.
TEST(ParseBindings, EveryCutOfAFileIsTruncated) {
    const std::string text =
        *gateway::bindingsText({{"1", "D1"}, {"2", "site/D2"}, {"20", "dev \"3\""}});
    for (std::size_t size = 1; size + 1 < text.size(); ++size) {
        const auto parsed = gateway::parseBindings(text.substr(0, size));
        ASSERT_EQ(parsed.problem, BindingsProblem::truncated) << text.substr(0, size);
        ASSERT_TRUE(parsed.bindings.empty());
    }
    EXPECT_EQ(gateway::parseBindings(text.substr(0, text.size() - 1)).problem,
              BindingsProblem::none);
}

TEST(ParseBindings, MoreEntriesThanTheTableHoldsKeepsTheFirst) {
    std::vector<StoredBinding> bindings;
    // 25 distinct tag texts: "0".."20", then " 0".." 3".
    for (int i = 0; i < 25; ++i)
        bindings.push_back({(i > 20 ? " " : "") + std::to_string(i % 21), "D" + std::to_string(i)});
    auto parsed = gateway::parseBindings(*gateway::bindingsText(bindings));
    EXPECT_EQ(parsed.problem, BindingsProblem::over_size);
    EXPECT_NE(parsed.reason.find("有效项25项，超过绑定表的20项"), std::string::npos)
        << parsed.reason;
    EXPECT_EQ(parsed.bindings, std::vector<StoredBinding>(bindings.begin(), bindings.begin() + 20));

    // Refused entries do not take places of the table.
    bindings.insert(bindings.begin(), {"99", "D99"});
    parsed = gateway::parseBindings(*gateway::bindingsText(bindings));
    EXPECT_EQ(parsed.problem, BindingsProblem::entries_refused);
    EXPECT_NE(parsed.reason.find("1项被拒绝"), std::string::npos) << parsed.reason;
    EXPECT_NE(parsed.reason.find("超过绑定表的20项"), std::string::npos) << parsed.reason;
    EXPECT_EQ(parsed.bindings,
              std::vector<StoredBinding>(bindings.begin() + 1, bindings.begin() + 21));
}

class BindingStoreFiles : public testing::Test {
  protected:
    gwtest::TempDir dir_;
    BindingStore store_{dir_.path()};
};

TEST_F(BindingStoreFiles, SavedTableLoadsBackWithNoLine) {
    const std::vector<StoredBinding> bindings = {{"3", "D1"}, {"0", "site/D2"}};
    ASSERT_TRUE(store_.save(bindings));
    EXPECT_EQ(store_.path(), dir_.file("bindings.json"));
    EXPECT_FALSE(std::filesystem::exists(gateway::temporaryPathFor(store_.path())));
    CaptureStdout();
    CaptureStderr();
    const auto loaded = store_.load();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(loaded.problem, BindingsProblem::none);
    EXPECT_EQ(loaded.bindings, bindings);
    EXPECT_EQ(loaded.line, "");

    // A save replaces the table whole, an empty one too.
    ASSERT_TRUE(store_.save({{"5", "D5"}}));
    EXPECT_EQ(store_.load().bindings, (std::vector<StoredBinding>{{"5", "D5"}}));
    ASSERT_TRUE(store_.save({}));
    EXPECT_EQ(store_.load().problem, BindingsProblem::none);
    EXPECT_TRUE(store_.load().bindings.empty());
}

TEST_F(BindingStoreFiles, MissingFileIsAFirstStartWithAnInfoLine) {
    CaptureStdout();
    CaptureStderr();
    const auto loaded = store_.load();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(loaded.problem, BindingsProblem::missing);
    EXPECT_TRUE(loaded.bindings.empty());
    EXPECT_EQ(out, loaded.line + "\n");
    EXPECT_NE(out.find(store_.path()), std::string::npos) << out;
}

// Whatever is wrong with the file, one warning line names it and the reason,
// and the valid entries come back.
TEST_F(BindingStoreFiles, UnusableFileGivesOneWarningNamingFileAndReason) {
    const std::string two_entries =
        R"({"version":1,"bindings":[{"tag_id":"1","dev_id":"D1"},{"tag_id":"x","dev_id":"D2"}]})";
    const struct {
        std::string text;
        BindingsProblem problem;
        std::string reason_part;
        std::size_t kept;
    } cases[] = {
        {"", BindingsProblem::empty, "文件为空", 0},
        {two_entries.substr(0, 30), BindingsProblem::truncated, "文件不完整", 0},
        {R"({"version":7,"bindings":[]})", BindingsProblem::other_version, "格式版本为7", 0},
        {two_entries, BindingsProblem::entries_refused, "第2项的标签ID无效", 1},
        {std::string(gateway::kMaxBindingsFileBytes + 1, ' '), BindingsProblem::unreadable,
         "超过4194304字节", 0},
    };
    for (const auto& c : cases) {
        writeFile(store_.path(), c.text);
        CaptureStdout();
        CaptureStderr();
        const auto loaded = store_.load();
        EXPECT_EQ(GetCapturedStdout(), "");
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(loaded.problem, c.problem) << err;
        EXPECT_EQ(loaded.bindings.size(), c.kept) << err;
        EXPECT_EQ(err, loaded.line + "\n");
        EXPECT_EQ(lineCount(err), 1u) << err;
        EXPECT_NE(err.find(store_.path()), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason_part), std::string::npos) << err;
        EXPECT_NE(err.find(c.kept ? "载入其中有效的1项" : "以空表启动"), std::string::npos) << err;
    }

    std::filesystem::remove(store_.path());
    std::filesystem::create_directory(store_.path());
    CaptureStderr();
    EXPECT_EQ(store_.load().problem, BindingsProblem::unreadable);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(lineCount(err), 1u) << err;
    EXPECT_NE(err.find("无法读取: Is a directory"), std::string::npos) << err;
}

// A directory the gateway cannot write: one warning per failed save, no
// throw, no temporary file left behind, the old file untouched. (As root,
// permissions do not stop a write; a missing directory, a file in place of
// the directory, or a directory in place of the file do.)
TEST_F(BindingStoreFiles, FailedSavesGiveOneWarningEachAndLeaveNoTemporaryFile) {
    writeFile(dir_.file("not-a-dir"), "x");
    std::filesystem::create_directories(dir_.file("occupied/bindings.json/inside"));
    const struct {
        std::string directory;
        std::string reason_part;
    } cases[] = {
        {dir_.file("missing"), "open " + dir_.file("missing/.bindings.json.tmp")},
        {dir_.file("not-a-dir"), "Not a directory"},
        {dir_.file("occupied"), "rename"},
    };
    for (const auto& c : cases) {
        const BindingStore store(c.directory);
        for (int attempt = 0; attempt < 2; ++attempt) {
            CaptureStderr();
            bool saved = true;
            EXPECT_NO_THROW(saved = store.save({{"3", "D1"}}));
            const std::string err = GetCapturedStderr();
            EXPECT_FALSE(saved);
            EXPECT_EQ(lineCount(err), 1u) << err;
            EXPECT_NE(err.find("无法保存绑定表到 " + store.path()), std::string::npos) << err;
            EXPECT_NE(err.find(c.reason_part), std::string::npos) << err;
        }
        EXPECT_FALSE(std::filesystem::exists(gateway::temporaryPathFor(store.path())));
    }
    EXPECT_EQ(readFile(dir_.file("not-a-dir")), "x");

    CaptureStderr();
    EXPECT_FALSE(store_.save({{"3", "bad\xff"}}));
    EXPECT_EQ(lineCount(GetCapturedStderr()), 1u);
    EXPECT_FALSE(std::filesystem::exists(store_.path()));
}

TEST(SaveSchedule, OneSavePerSecondCoalescingChangesAndALastAtStop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    enum Op { change, check, fail };
    const struct Step {
        Op op;
        std::chrono::milliseconds at;
        bool due;      // check: due(now), and started(now) when true
        bool pending;  // after the step
    } steps[] = {
        {check, 0ms, false, false},      // nothing changed: nothing to save
        {change, 100ms, false, true},    //
        {check, 100ms, true, false},     // the first change is saved at once
        {change, 300ms, false, true},    // a burst within the second ...
        {change, 500ms, false, true},    //
        {check, 600ms, false, true},     //
        {check, 1099ms, false, true},    //
        {check, 1100ms, true, false},    // ... is one save, a second after the last
        {check, 5000ms, false, false},   // quiet: nothing to save
        {change, 5000ms, false, true},   //
        {check, 5000ms, true, false},    // first change after a quiet second: at once
        {fail, 5000ms, false, true},     // that save failed
        {check, 6000ms, false, true},    // the same state is not tried every second ...
        {check, 34999ms, false, true},   //
        {check, 35000ms, true, false},   // ... but after 30 s
        {fail, 35000ms, false, true},    //
        {change, 35500ms, false, true},  // a new state: back to the usual pace
        {check, 36000ms, true, false},   //
        {change, 36200ms, false, true},  // changed while a save runs ...
        {fail, 36300ms, false, true},    // ... that then fails: the new state keeps the pace
        {check, 37000ms, true, false},   //
        {change, 37100ms, false, true},  // pending at a stop: the caller saves once more
    };
    gateway::SaveSchedule schedule;
    for (const Step& s : steps) {
        const auto now = t0 + s.at;
        switch (s.op) {
            case change:
                schedule.changed();
                break;
            case fail:
                schedule.failed();
                break;
            case check:
                EXPECT_EQ(schedule.due(now), s.due) << s.at.count() << " ms";
                if (schedule.due(now)) schedule.started(now);
                break;
        }
        EXPECT_EQ(schedule.pending(), s.pending) << s.at.count() << " ms";
    }
}

// The writer saves generation after generation as fast as it can and is
// killed at random moments: every load finds one whole generation, never
// an older one than the last load, and never a broken file.
TEST(BindingStoreCrash, KilledWriterAlwaysLeavesAWholeState) {
    gwtest::TempDir dir;
    const BindingStore store(dir.path());
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> kill_after_us(0, 20000);
    unsigned long last_generation = 0;
    int runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (; runs < 300 && std::chrono::steady_clock::now() < deadline; ++runs) {
        gwtest::ChildProcess writer(GW_CRASH_WRITER, {dir.path()});
        ASSERT_TRUE(writer.waitForStdout("loaded\n", 30s)) << writer.stderrText();
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us(random)));
        writer.signal(SIGKILL);
        const auto status = writer.waitExit();
        ASSERT_TRUE(status);
        // Ended by the kill, not by a load or save that failed.
        ASSERT_FALSE(status->exited)
            << "writer exited " << status->code << ": " << writer.stderrText();
        const auto loaded = store.load();
        if (loaded.problem == BindingsProblem::missing && last_generation == 0) continue;
        ASSERT_EQ(loaded.problem, BindingsProblem::none) << "run " << runs << ": " << loaded.line;
        const auto generation = crashstate::generationOf(loaded.bindings);
        ASSERT_TRUE(generation) << "run " << runs << ": not a state the writer saves";
        ASSERT_GE(*generation, last_generation) << "run " << runs;
        last_generation = *generation;
    }
    // The writer got to save between kills, so the kills met saves under way.
    EXPECT_GT(last_generation, 0u) << runs << " runs";
    std::cout << runs << " runs, " << last_generation << " generations saved\n";
}

}  // namespace
