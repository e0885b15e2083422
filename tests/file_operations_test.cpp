/*
 * Writes small files to a temporary directory and reads them back through FileReader, then checks
 * withoutFinalLineEnd on plain strings. A reader must be opened before readAll, which throws
 * std::runtime_error when open failed or was not called.
 */
#include "file_operations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

class FileReaderTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/gw-file-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first; where a test wrote none,
        // this call fails harmlessly.
        std::remove(path().c_str());
        rmdir(dir_.c_str());
    }
    std::string path() const { return dir_ + "/Deviceld.txt"; }
    // The temporary stream closes at the end of the statement, so the content is written before a
    // reader opens the file.
    void write(const std::string& content) { std::ofstream(path(), std::ios::binary) << content; }
    std::string dir_;
};

TEST_F(FileReaderTest, ReadsTheWholeContentUnchanged) {
    const std::string contents[] = {"ABC123", "ABC123\n", "", "a b\r\nc\n\n",
                                    std::string("x\0y", 3)};
    for (const auto& content : contents) {
        write(content);
        FileReader reader(path());
        ASSERT_TRUE(reader.open());
        EXPECT_EQ(reader.readAll(), content);
    }
}

TEST_F(FileReaderTest, MissingFileReportsOnceAndRefusesToRead) {
    FileReader reader(path());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.open());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open file: " + path() + "\n");
    // Caught by hand because the message is checked as well as the type.
    try {
        reader.readAll();
        FAIL() << "readAll on a missing file must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File not opened");
    }
}

TEST_F(FileReaderTest, ReadAllWithoutOpenThrows) {
    write("ABC");
    FileReader reader(path());
    EXPECT_THROW(reader.readAll(), std::runtime_error);
}

TEST(WithoutFinalLineEnd, RemovesOneFinalLineEndOnly) {
    // At most one line end goes, "\n" or "\r\n"; a lone "\r" is not one and stays.
    const std::pair<std::string, std::string> cases[] = {
        {"ABC123\n", "ABC123"},
        {"ABC123\r\n", "ABC123"},
        {"ABC123", "ABC123"},
        {"ABC\n\n", "ABC\n"},
        {"ABC\r", "ABC\r"},
        {"A\nB", "A\nB"},
        {"\n", ""},
        {"\r\n", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(withoutFinalLineEnd(text), expected);
}

}  // namespace
