#include "file_operations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "log_line.h"

FileReader::FileReader(const std::string& filePath) : _filePath(filePath) {}

FileReader::~FileReader() {
    close();
}

bool FileReader::open() {
    // Binary mode: the identity is the file's bytes exactly, line ends included.
    errno = 0;
    _fileStream.open(_filePath, std::ios::in | std::ios::binary);
    if (!_fileStream.is_open()) {
        _openError = std::strerror(errno != 0 ? errno : EIO);
        writeLine(std::cerr, "Failed to open file: " + _filePath);
        return false;
    }
    return true;
}

std::string FileReader::readAll() {
    if (!_fileStream.is_open()) throw std::runtime_error("File not opened");
    return std::string(std::istreambuf_iterator<char>(_fileStream),
                       std::istreambuf_iterator<char>());
}

void FileReader::close() {
    if (_fileStream.is_open()) _fileStream.close();
}

std::string withoutFinalLineEnd(std::string text) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

void openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // open() takes the lowest free number, which is fd itself: every
        // lower one is open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd && opened >= 0) ::close(opened);
    }
}
