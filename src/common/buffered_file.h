// An append-only file with an explicit flush, for recordings written row by row: rows collect
// in memory and reach the disk on flush(), where a full disk or a removed file shows up as an
// error text instead of being lost silently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class BufferedFile {
  public:
    // Creates or truncates the file. Throws FileError with the reason and the path.
    static std::unique_ptr<BufferedFile> create(const std::string& path);
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // Queues data; writes through once a large amount is pending. False on failure.
    bool write(std::string_view data);
    // Writes everything pending. False on failure; error() then says why, and the file is cut
    // back to the end of the last successful flush.
    bool flush();
    const std::string& error() const { return error_; }

  private:
    explicit BufferedFile(int fd) : fd_(fd) {}
    int fd_;
    size_t committed_ = 0;  // bytes on disk after the last successful flush
    std::string pending_;
    std::string error_;
};
