// The port is a plain termios file descriptor: one thread may read while another writes, and
// a vanished adapter shows up as a hang-up or an I/O error instead of a silent stall.
#include "can/slcan_fd_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <QSerialPortInfo>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "can/can_logging.h"
#include "common/clock.h"
#include "common/hex_text.h"
#include "common/qt_text.h"
#include "protocol/commander.h"

namespace {

// No answer to a setup command is read, so this pause is what gives the adapter time to carry it
// out.
constexpr auto COMMAND_PAUSE = std::chrono::milliseconds(50);
constexpr const char* PORT_BUSY = "端口已被占用（另一个程序或连接正在使用）";

// Reads errno, so it must be called before anything else can overwrite it.
std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The worker and the upgrade worker wait for a busy port by the "open device" in this text.
BusError open_failure(const std::string& path, int error) {
    // An exclusively opened port fails with EBUSY and a held lock with EWOULDBLOCK; both mean that
    // someone else is using it.
    const bool busy = error == EBUSY || error == EWOULDBLOCK;
    return BusError("无法打开串口 (open device) " + path + ": " +
                    (busy ? std::string(PORT_BUSY) : std::string(std::strerror(error))));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Has no overflow check: more than eight digits would push the leading ones out. The caller passes
// exactly eight. Empty text gives 0.
std::optional<uint32_t> parse_hex(std::string_view digits) {
    uint32_t value = 0;
    for (char c : digits) {
        const int v = hex_value(c);
        if (v < 0) return std::nullopt;
        value = value << 4 | uint32_t(v);
    }
    return value;
}

// Empty unless both USB identifiers are known; the serial number is added only when the port
// reports one.
QString hardware_id(const QSerialPortInfo& info) {
    if (!info.hasVendorIdentifier() || !info.hasProductIdentifier()) return {};
    QString id = QStringLiteral("USB VID:PID=%1:%2")
                     .arg(hex4(info.vendorIdentifier()), hex4(info.productIdentifier()));
    if (!info.serialNumber().isEmpty()) id += QStringLiteral(" SER=") + info.serialNumber();
    return id;
}

}  // namespace

// Lists the system location rather than the short port name because the constructor passes its
// channel straight to open().
std::vector<SerialPortRecord> scan_slcan_fd_ports() {
    std::vector<SerialPortRecord> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports.push_back({info.systemLocation(), info.description(), hardware_id(info)});
    return ports;
}

SlcanFdBus::SlcanFdBus(const QString& channel, int bitrate, int data_bitrate) {
    if (bitrate != 1000000 || data_bitrate != 1000000)
        throw BusError("ORVA SLCAN-FD适配器当前仅验证支持1M/1M；请选择1M / 1M。");
    if (channel.trimmed().isEmpty()) throw BusError("请输入ORVA适配器对应的COM端口，例如COM9。");

    const std::string path = channel.trimmed().toStdString();
    // O_NONBLOCK keeps open from waiting for a carrier and lets write_line enforce its own time
    // limit. O_NOCTTY keeps the port from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor, and with it the lock, out of programs started later.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw open_failure(path, errno);
    // A second reader of the port would split the byte stream with us. TIOCEXCL turns away
    // every later open except root's; the lock turns away every opener that locks too, root
    // included, and goes with the descriptor however this process ends.
    auto refuse = [&](int error) {
        ::close(fd_);
        fd_ = -1;
        return open_failure(path, error);
    };
    // LOCK_NB reports a held lock at once instead of waiting. Up to here exclusive mode has not
    // been set by this object, so closing the descriptor is enough to back out. errno is passed by
    // value because close may change it.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw refuse(errno);
    if (::ioctl(fd_, TIOCEXCL) != 0) throw refuse(errno);
    // A throwing constructor gets no destructor call, so from here on any failure must undo
    // exclusive mode and close the port itself.
    try {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) throw BusError(errno_text("串口设置失败"));
        ::cfmakeraw(&tio);
        // CLOCAL ignores the modem control lines, and without CREAD nothing would be received.
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&tio, B1000000);
        ::cfsetospeed(&tio, B1000000);
        if (::tcsetattr(fd_, TCSANOW, &tio) != 0) throw BusError(errno_text("串口设置失败"));
        open_ = true;
        clear_buffers();
        {
            std::lock_guard lock(write_mutex_);
            // The order matters: C closes a channel that may still be open, the two settings
            // follow while it is closed, and O opens it. The settings are fixed text, so other bit
            // rates would need other commands here.
            for (const char* command : {"C\r", "S8\r", "Y8\r", "O\r"}) {
                write_line(command);
                std::this_thread::sleep_for(COMMAND_PAUSE);
            }
        }
        // The adapter's answers to the commands must never be read as frames.
        ::tcflush(fd_, TCIFLUSH);
    } catch (...) {
        open_ = false;
        release_port();
        throw;
    }
}

SlcanFdBus::~SlcanFdBus() {
    shutdown();
}

// Drops what the kernel holds in both directions; text already moved into buffer_ is not touched.
void SlcanFdBus::clear_buffers() {
    ::tcflush(fd_, TCIOFLUSH);
}

// Callers hold write_mutex_, which keeps two lines from mixing on the wire. The deadline covers
// the whole line, not each attempt.
void SlcanFdBus::write_line(std::string_view line) {
    const double deadline = monotonic_seconds() + WRITE_TIMEOUT;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n > 0) {
            // A non-blocking write may take just part of the line. If 60 of 139 bytes go out, the
            // next attempt starts at byte 60.
            done += size_t(n);
            continue;
        }
        // A full output buffer or a signal is temporary and leads to another attempt; other errors
        // end the write.
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw BusError(errno_text("串口写入失败"));
        const double left = deadline - monotonic_seconds();
        if (left <= 0) throw BusError("串口写入超时 (Write timeout)");
        // The extra millisecond rounds up, so a remainder of 0.4 ms does not become a zero wait
        // that spins. The result of poll is not needed, since the loop tries again and checks the
        // deadline.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, int(left * 1000) + 1);
    }
}

// Builds the kind letter, eight identifier digits, one length code digit, two digits per byte and
// a carriage return. Nine data bytes use code 9, which stands for 12, so three zero bytes are
// added and the line has 35 characters.
std::string SlcanFdBus::encode_message(const CanMessage& message) {
    if (!message.is_extended_id) throw BusError("ORVA电机协议要求使用29位扩展CAN ID。");
    if (!message.is_fd) throw BusError("ORVA SLCAN-FD通道仅发送CAN-FD报文。");
    const auto code = fd_dlc_code(message.data.size());
    if (!code) throw BusError("CAN-FD数据不能超过64字节。");
    const size_t length = CAN_FD_DLC_LENGTHS[*code];

    std::string line;
    // The 11 are the kind letter, eight identifier digits, the length code and the carriage
    // return.
    line.reserve(11 + 2 * length);
    line.push_back(message.bitrate_switch ? 'B' : 'D');
    append_hex_word(line, message.arbitration_id, 8);
    append_hex_word(line, *code, 1);
    for (size_t i = 0; i < length; ++i)
        append_hex_word(line, i < message.data.size() ? message.data[i] : 0, 2);
    line.push_back('\r');
    return line;
}

// Returns nothing for a line that is not a well-formed frame, such as an answer to a command, so
// recv can simply go on to the next one.
std::optional<CanMessage> SlcanFdBus::decode_line(std::string_view line) {
    // A byte outside ASCII marks a damaged line, which is dropped whole rather than decoded in
    // part.
    for (char c : line)
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    const char kind = line[0];
    if (kind != 'D' && kind != 'B' && kind != 'T') return std::nullopt;
    // Ten characters hold the kind, identifier and length code, so index 9 is valid below.
    if (line.size() < 10) return std::nullopt;
    const auto id = parse_hex(line.substr(1, 8));
    const int code = hex_value(line[9]);
    if (!id || code < 0) return std::nullopt;
    // For T the digit is the byte count itself. For D and B it is a code to look up, so 9 means 12
    // bytes.
    const size_t length = kind == 'T' ? size_t(code) : CAN_FD_DLC_LENGTHS[size_t(code)];
    // Too little data is refused, while characters beyond the announced length are ignored.
    if (line.size() < 10 + 2 * length) return std::nullopt;

    CanMessage m;
    m.arbitration_id = *id;
    m.data.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // The data begins after ten characters, so byte 3 is read from positions 16 and 17.
        const int hi = hex_value(line[10 + 2 * i]), lo = hex_value(line[11 + 2 * i]);
        if (hi < 0 || lo < 0) return std::nullopt;
        m.data.push_back(uint8_t(hi << 4 | lo));
    }
    m.is_extended_id = true;
    m.is_fd = kind != 'T';
    m.bitrate_switch = kind == 'B';
    m.is_rx = true;
    return m;
}

void SlcanFdBus::send(const CanMessage& message, std::optional<double>) {
    // Encoded before taking the lock, so a message that cannot be sent throws without touching the
    // port or delaying other senders.
    const std::string line = encode_message(message);
    std::lock_guard lock(write_mutex_);
    // shutdown clears open_ under the same mutex, so a port found open here stays open until the
    // line is written.
    if (!open_) throw BusError("串口已关闭");
    write_line(line);
}

// Holds read_mutex_ throughout, which keeps shutdown from closing the descriptor during a poll or
// read. A closed port ends the loop with an empty result, not an exception.
std::optional<CanMessage> SlcanFdBus::recv(double timeout) {
    const double deadline = monotonic_seconds() + std::max(0.0, timeout);
    std::lock_guard lock(read_mutex_);
    while (open_) {
        // Complete lines already buffered come before the deadline is looked at.
        for (size_t cr; (cr = buffer_.find('\r')) != std::string::npos;) {
            // Lines that do not decode are dropped and the search goes on. An unfinished line
            // stays in buffer_ for the next read, even across calls.
            const std::string line = buffer_.substr(0, cr);
            buffer_.erase(0, cr + 1);
            if (auto message = decode_line(line)) return message;
        }
        if (monotonic_seconds() >= deadline) return std::nullopt;

        pollfd p{fd_, POLLIN, 0};
        // Waits in slices of READ_TIMEOUT so that a shutdown is noticed soon. An empty result can
        // therefore come up to one slice after the deadline.
        const int ready = ::poll(&p, 1, int(READ_TIMEOUT * 1000));
        if (ready < 0 && errno != EINTR) throw BusError(errno_text("串口读取失败"));
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, size_t(n));
            continue;
        }
        // Poll reported the port as ready but there was nothing to take, or a signal came in
        // between; neither means that it is gone.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // End of file, a hang-up or an I/O error: the adapter is gone.
        throw BusError(n == 0 || errno == EIO ? "串口已断开（适配器被拔出？）"
                                              : errno_text("串口读取失败"));
    }
    return std::nullopt;
}

void SlcanFdBus::shutdown() {
    {
        std::lock_guard lock(write_mutex_);
        // The exchange lets just the first caller continue, so the port is released once. Holding
        // the write mutex makes the close command the last line sent.
        if (!open_.exchange(false)) return;
        // An unplugged adapter makes this write fail, and that must not keep the descriptor from
        // being released.
        try {
            write_line("C\r");
        } catch (const BusError& e) {
            // The port is closed below all the same.
            qCWarning(lc_can) << "closing the SLCAN-FD channel failed:" << e.what();
        }
    }
    std::lock_guard lock(read_mutex_);  // a reader leaves within one read timeout
    release_port();
}

// Callers must make sure that no other thread is still using fd_, since the system may give the
// same number to the next file opened. Exclusive mode is cleared first because that needs the open
// descriptor.
void SlcanFdBus::release_port() {
    // Exclusive mode outlives this descriptor while anyone else has the tty open.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // drops the lock
    fd_ = -1;
}
