// A pseudo-terminal whose master side the test drives as if it were the serial adapter; the
// bus under test opens the slave side by its device path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QString>
#include <string>

class PtyAdapter {
  public:
    PtyAdapter() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            path_ = ::ptsname(master_);
    }
    ~PtyAdapter() { close(); }

    bool ok() const { return master_ >= 0 && !path_.empty(); }
    QString path() const { return QString::fromStdString(path_); }

    void write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    // Reads until `count` bytes arrived or `ms` passed.
    std::string read(size_t count, int ms = 2000) {
        std::string out;
        QElapsedTimer timer;
        timer.start();
        while (out.size() < count && timer.elapsed() < ms) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    void close() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    std::string path_;
};
