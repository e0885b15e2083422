// Reader of the device identity file: the whole content of one text file;
// and the process's standard descriptors.
//
// Threads: used once, by the main thread at startup.
#pragma once

#include <fstream>
#include <string>

class FileReader {
  public:
    explicit FileReader(const std::string& filePath);
    ~FileReader();

    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens the file for reading; on failure writes
    // "Failed to open file: <path>" to standard error and returns false.
    bool open();

    // Why the last open failed, as the system says it ("Permission denied").
    const std::string& openError() const { return _openError; }

    // Everything from the current position to the end of the file, unchanged.
    // Throws std::runtime_error("File not opened") when the file is not open.
    std::string readAll();

  private:
    void close();

    std::string _filePath;
    std::string _openError;
    std::ifstream _fileStream;
};

// `text` without one final line end ("\n" or "\r\n"), and only that: an
// identity file written by `echo ID > file` holds the identity and a line end.
std::string withoutFinalLineEnd(std::string text);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file opened later takes the place of standard input, output or
// error. Call it first, before anything opens a file.
void openClosedStandardDescriptors();
