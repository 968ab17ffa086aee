#include "common/buffered_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace {
constexpr size_t WRITE_THROUGH_BYTES = 1 << 16;
}

std::unique_ptr<BufferedFile> BufferedFile::create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError(std::string(std::strerror(errno)) + ": " + path);
    return std::unique_ptr<BufferedFile>(new BufferedFile(fd));
}

BufferedFile::~BufferedFile() {
    if (error_.empty()) flush();
    ::close(fd_);
}

bool BufferedFile::write(std::string_view data) {
    if (!error_.empty()) return false;
    pending_.append(data);
    return pending_.size() < WRITE_THROUGH_BYTES || flush();
}

bool BufferedFile::flush() {
    if (!error_.empty()) return false;
    size_t done = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? std::strerror(errno) : "写入0字节";
            pending_.clear();
            // Cut a half-written tail so the file ends with the last complete flush.
            if (::ftruncate(fd_, off_t(committed_)) != 0) {
                // Nothing more can be done for a file that refuses even this.
            }
            return false;
        }
        done += size_t(n);
    }
    committed_ += pending_.size();
    pending_.clear();
    return true;
}
