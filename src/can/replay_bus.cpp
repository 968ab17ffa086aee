/*
 * Turns recorded CAN text into messages and hands them out at the pace they were recorded. The
 * reader tells the format from the first non-empty line, then cuts lines from a block buffer and
 * passes them to the parser for that format, counting those that fail. The bus keeps one parsed
 * frame in hand and compares its due time with a replay time that grows with the clock multiplied
 * by the chosen speed. File reading and timing run inside recv on the caller's thread. Other
 * threads reach it only through the closed flag under the mutex and the atomic speed and pause
 * settings.
 */
#include "can/replay_bus.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "can/frame_format.h"
#include "common/clock.h"
#include "common/csv.h"

namespace {

// Used as an upper limit rather than a mask: a larger identifier is refused, not cut down.
constexpr uint32_t STANDARD_ID_MASK = 0x7FF;
constexpr size_t MAX_CLASSIC_BYTES = 8;
// Bits of the flags digit after "##", so a digit of 3 sets both.
constexpr uint8_t CANFD_BRS = 0x01;
constexpr uint8_t CANFD_ESI = 0x02;

// Read in blocks of this size; a line longer than MAX_RECORDING_LINE_BYTES is no frame of either
// format and is dropped without being held.
constexpr size_t READ_BLOCK_BYTES = 64 * 1024;

// Recorded times have whole microseconds at best; a frame this close to due is due.
constexpr double DUE_TOLERANCE_S = 1e-6;
// A waiting recv looks at the speed and the pause switch at least this often.
constexpr double CONTROL_POLL_S = 0.02;
// Caps the timeout so that a huge or infinite one still converts to a clock duration without
// overflowing. A recv with a longer timeout returns empty after a day.
constexpr double LONGEST_WAIT_S = 24 * 3600.0;

constexpr std::string_view CLOSED = "记录回放已关闭";
constexpr std::string_view READ_ONLY = "记录回放只读，不发送任何帧";

// Gives 0 to 15 for either letter case and -1 for everything else, so callers can test for a
// negative result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Hex digit pairs, optionally separated by '.', at most `limit` bytes.
std::optional<Bytes> candump_data(std::string_view text, size_t limit) {
    Bytes bytes;
    // Bounded by the limit, so a long malformed line does not cause a large allocation.
    bytes.reserve(std::min(text.size() / 2, limit));
    size_t at = 0;
    while (at < text.size()) {
        // One dot may stand between two bytes. "11.22" passes, while ".11", "11..22" and "11." are
        // refused because a digit pair must follow.
        if (!bytes.empty() && text[at] == '.') ++at;
        // Refuses a lone last digit as well as data that goes on after the limit is reached.
        if (text.size() - at < 2 || bytes.size() == limit) return std::nullopt;
        const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(uint8_t(high << 4 | low));
        at += 2;
    }
    return bytes;
}

}  // namespace

// Field checks are left to parse_frame_row, and its refusal is passed on so that the reader counts
// the row as skipped. error_state_indicator keeps its default.
std::optional<CanMessage> parse_frame_csv_row(std::string_view line) {
    auto row = parse_frame_row(line);
    if (!row) return std::nullopt;
    CanMessage m;
    m.arbitration_id = row->arbitration_id;
    m.data = std::move(row->data);
    m.is_extended_id = true;
    m.is_fd = true;
    m.bitrate_switch = row->bitrate_switch;
    m.is_rx = !row->tx;
    m.timestamp = row->seconds;
    return m;
}

// Cuts the line from left to right and gives up at the first part that does not fit. "(12.500000)
// can0 123#11.22 T" gives time 12.5, standard identifier 0x123, bytes 11 and 22, and is_rx false.
std::optional<CanMessage> parse_candump_line(std::string_view line) {
    // "(1700000000.123456) can0 00022001##1..." with optional " R" or " T" after the frame.
    if (!line.starts_with('(')) return std::nullopt;
    const size_t close = line.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view stamp = line.substr(1, close - 1);
    const size_t dot = stamp.find('.');
    // Exactly six fraction digits are required because they are read as whole microseconds; "1.5"
    // would otherwise mean 1.000005.
    if (dot == std::string_view::npos || dot > 10 || stamp.size() - dot - 1 != 6)
        return std::nullopt;
    const auto seconds = whole_number<uint64_t>(stamp.substr(0, dot), 10);
    const auto micros = whole_number<uint32_t>(stamp.substr(dot + 1), 10);
    if (!seconds || !micros) return std::nullopt;

    std::string_view rest = line.substr(close + 1);
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    // The interface name must be present but is not kept, so frames logged from several interfaces
    // merge into one stream.
    const size_t interface_end = rest.find(' ');
    if (interface_end == 0 || interface_end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(interface_end + 1);

    CanMessage m;
    // The interface is already cut off, so a space left here can only introduce the direction.
    // Without one, is_rx keeps its default.
    if (const size_t space = rest.find(' '); space != std::string_view::npos) {
        const std::string_view direction = rest.substr(space + 1);
        if (direction != "R" && direction != "T") return std::nullopt;
        m.is_rx = direction == "R";
        rest = rest.substr(0, space);
    }

    const size_t hash = rest.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view id_text = rest.substr(0, hash);
    // The number of digits decides the identifier type, not its value: "123" is standard and
    // "00000123" is extended.
    if (id_text.size() != 3 && id_text.size() != 8) return std::nullopt;
    const auto id = whole_number<uint32_t>(id_text, 16);
    m.is_extended_id = id_text.size() == 8;
    // Three hex digits reach FFF but a standard identifier ends at 7FF, so "800" is refused. Eight
    // digits can likewise exceed 29 bits.
    if (!id || *id > (m.is_extended_id ? EXTENDED_ID_MASK : STANDARD_ID_MASK)) return std::nullopt;
    m.arbitration_id = *id;

    std::string_view body = rest.substr(hash + 1);
    std::optional<Bytes> data;
    if (body.starts_with('#')) {
        // The size check also protects substr(2) below, which would throw on a body of just "#".
        // In "#1AABB" the flags are 1 and the data starts at "AABB".
        const int flags = body.size() >= 2 ? hex_value(body[1]) : -1;
        if (flags < 0) return std::nullopt;
        m.is_fd = true;
        m.bitrate_switch = (flags & CANFD_BRS) != 0;
        m.error_state_indicator = (flags & CANFD_ESI) != 0;
        data = candump_data(body.substr(2), MAX_FD_BYTES);
        // CAN-FD has no 9-byte frame, for example, so such a line counts as malformed instead of
        // being padded.
        if (data && !is_fd_length(data->size())) return std::nullopt;  // no frame on the bus
    } else {
        data = candump_data(body, MAX_CLASSIC_BYTES);  // a remote frame "ID#R" is no data
    }
    if (!data) return std::nullopt;
    m.data = std::move(*data);

    // Ten digits of seconds stay below the end of the recorded times, unless the microseconds
    // round the sum up to it.
    m.timestamp = double(*seconds) + double(*micros) / 1e6;
    if (!is_recorded_time(m.timestamp)) return std::nullopt;
    return m;
}

ReplayReader::ReplayReader(const QString& path) : path_(path), file_(path) {
    if (!file_.open(QIODevice::ReadOnly))
        throw BusError("无法打开记录文件：" + path.toStdString() + "（" +
                       file_.errorString().toStdString() + "）");
    const std::string not_a_recording =
        "不是CAN帧记录文件：" + path.toStdString() + "（首行既不是帧记录表头也不是candump日志）";
    // Blank lines are passed over until one tells the format. `first` means the first line of the
    // file, blank or not, as a byte-order mark can stand only there.
    for (bool first = true;; first = false) {
        std::string_view line;
        const Line got = read_line(line);
        if (got == Line::End) throw BusError("记录文件为空：" + path.toStdString());
        if (got == Line::TooLong) throw BusError(not_a_recording);
        if (first) line = without_utf8_bom(line);
        if (line.empty()) continue;
        const auto header = read_csv_row(line);
        // Passing both ends makes a row with too few or too many columns compare unequal instead
        // of being read past its end.
        if (header && std::equal(header->begin(), header->end(), FRAME_CSV_HEADER.begin(),
                                 FRAME_CSV_HEADER.end())) {
            format_ = Format::FrameCsv;
            return;
        }
        if (line.starts_with('(')) {
            format_ = Format::Candump;
            // The view points into buffer_, which the next read may shift, so the text is copied.
            // next() hands it out before reading on.
            first_line_ = std::string(line);  // a frame already
            return;
        }
        throw BusError(not_a_recording);
    }
}

std::optional<CanMessage> ReplayReader::next() {
    for (;;) {
        // Declared outside the branch because `line` may refer to it until parsing is done.
        std::string held;
        std::string_view line;
        Line got = Line::Text;
        if (first_line_) {
            held = std::move(*first_line_);
            first_line_.reset();
            line = held;
        } else {
            got = read_line(line);
        }
        if (got == Line::End) return std::nullopt;
        if (got == Line::TooLong) {
            ++skipped_;
            continue;
        }
        // Blank lines count neither as frames nor as skipped.
        if (line.empty()) continue;
        auto frame =
            format_ == Format::FrameCsv ? parse_frame_csv_row(line) : parse_candump_line(line);
        if (!frame) {
            ++skipped_;
            continue;
        }
        ++frames_;
        return frame;
    }
}

// Searches the buffer for a line end and refills it until one is found or the file ends. With
// "ab\ncd" buffered it returns "ab"; the next call finds no line end, drops the first three
// characters and reads on behind "cd". The returned view holds only until the next call.
ReplayReader::Line ReplayReader::read_line(std::string_view& line) {
    for (;;) {
        const size_t end = buffer_.find('\n', scanned_);
        // At the end of the file the remainder counts as a line without its line end. The
        // overlong_ test reports a dropped line even when nothing of it is left in the buffer.
        if (end != std::string::npos || (end_of_file_ && (start_ < buffer_.size() || overlong_))) {
            const size_t stop = end == std::string::npos ? buffer_.size() : end;
            line = std::string_view(buffer_).substr(start_, stop - start_);
            // Held lines may grow to two blocks; the limit is the same for each line.
            if (line.size() > MAX_RECORDING_LINE_BYTES) overlong_ = true;
            if (line.ends_with('\r')) line.remove_suffix(1);
            // The last line may have no line end, and stop + 1 would then lie past the buffer.
            start_ = scanned_ = std::min(stop + 1, buffer_.size());
            if (overlong_) {
                overlong_ = false;
                return Line::TooLong;
            }
            return Line::Text;
        }
        if (end_of_file_) return Line::End;

        // Keep only the unread part of the line and read on.
        buffer_.erase(0, start_);
        start_ = 0;
        // The kept part has already been searched, so the next search begins with the newly read
        // bytes.
        scanned_ = buffer_.size();
        // Drops what is held and remembers it in the flag. Later blocks of the same line go the
        // same way, so memory stays bounded however long the line is.
        if (buffer_.size() > MAX_RECORDING_LINE_BYTES) {
            overlong_ = true;
            buffer_.clear();
            scanned_ = 0;
        }
        const size_t held = buffer_.size();
        // Makes room for a full block behind the held text; the second resize cuts off whatever
        // the read did not fill.
        buffer_.resize(held + READ_BLOCK_BYTES);
        const qint64 got = file_.read(buffer_.data() + held, qint64(READ_BLOCK_BYTES));
        if (got < 0)
            throw BusError("无法读取记录文件：" + path_.toStdString() + "（" +
                           file_.errorString().toStdString() + "）");
        buffer_.resize(held + size_t(got));
        // The loop goes round once more after this, so a last line without a line end is still
        // returned.
        if (got == 0) end_of_file_ = true;
    }
}

namespace {

// Skipped lines are mentioned only when there were some.
std::string finished_text(uint64_t frames, uint64_t skipped) {
    std::string text = "记录回放结束：共回放" + std::to_string(frames) + "帧";
    if (skipped > 0) text += "，跳过" + std::to_string(skipped) + "行无法解析的内容";
    return text + "。";
}

}  // namespace

// The base class is built before the members, so its text has to come from the parameters.
ReplayFinished::ReplayFinished(uint64_t frame_count, uint64_t skipped_count)
    : BusError(finished_text(frame_count, skipped_count)),
      frames(frame_count),
      skipped(skipped_count) {}

// A missing control or clock is replaced here, so the other methods need no null checks. A null
// control gives normal speed, not paused.
ReplayBus::ReplayBus(const QString& path, std::shared_ptr<ReplayControl> control,
                     std::function<double()> clock)
    : reader_(path),
      control_(control ? std::move(control) : std::make_shared<ReplayControl>()),
      clock_(clock ? std::move(clock) : std::function<double()>(monotonic_seconds)) {}

void ReplayBus::send(const CanMessage&, std::optional<double>) {
    throw BusError(std::string(READ_ONLY));
}

void ReplayBus::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a recv about to sleep either sees the flag or gets the
        // notification.
        closed_ = true;
    }
    wake_.notify_all();
}

// Adds the real time since the last call, scaled by the current speed: 0.02 s at speed 2 adds
// 0.04. The clock reading is stored even while paused, otherwise the whole pause would be added on
// resuming.
void ReplayBus::advance_replay_time() {
    const double now = clock_();
    const double elapsed = now - last_clock_;
    last_clock_ = now;
    const double speed = control_->speed.load();
    if (!control_->paused.load() && std::isfinite(speed) && speed > 0 && elapsed > 0)
        replay_time_ += elapsed * speed;
}

std::optional<CanMessage> ReplayBus::recv(double timeout) {
    using Steady = std::chrono::steady_clock;
    const double longest = timeout > 0 ? std::min(timeout, LONGEST_WAIT_S) : 0.0;
    // The timeout runs on the real steady clock even when another clock drives the replay time.
    const Steady::time_point deadline =
        Steady::now() +
        std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(longest));
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) throw BusError(std::string(CLOSED));
        }
        // A frame that was not due when an earlier recv timed out is still held here, so a timeout
        // loses nothing. After the end, finished_ makes further calls throw ReplayFinished without
        // reading the file again.
        if (!next_) {
            if (!finished_) next_ = reader_.next();
            if (!next_) {
                finished_ = true;
                throw ReplayFinished(reader_.frames(), reader_.skipped());
            }
            if (!started_) {
                // The replay starts with the first frame, not when the bus was opened.
                started_ = true;
                next_due_ = 0.0;
                last_clock_ = clock_();
            } else {
                // Recorded times 100.0, 100.5, 99.0 and 99.2 become due at 0, 0.5, 0.5 and 0.7.
                // Building on the previous due time rather than the replay time keeps late calls
                // from adding up to a drift.
                next_due_ = last_due_ + std::max(0.0, next_->timestamp - last_recorded_);
            }
            last_recorded_ = next_->timestamp;
        }

        advance_replay_time();
        const double speed = control_->speed.load();
        const bool paused = control_->paused.load();
        const bool timed = std::isfinite(speed) && speed > 0;
        // A pause holds frames back even at unlimited speed. This test comes before the deadline
        // check, so a zero timeout still delivers a frame that is due.
        if (!paused && (!timed || replay_time_ + DUE_TOLERANCE_S >= next_due_)) {
            // As fast as possible: the replay time follows the frames, so that a later speed
            // goes on from here.
            replay_time_ = std::max(replay_time_, next_due_);
            last_due_ = next_due_;
            CanMessage message = std::move(*next_);
            next_.reset();
            return message;
        }

        const Steady::time_point now = Steady::now();
        if (now >= deadline) return std::nullopt;
        double wait_s =
            std::min(std::chrono::duration<double>(deadline - now).count(), CONTROL_POLL_S);
        // An unpaused frame gets here only with a positive finite speed, so the division is valid.
        // One recorded second left at speed 4 is 0.25 real seconds, which the poll interval then
        // caps at 0.02.
        if (!paused) wait_s = std::min(wait_s, (next_due_ - replay_time_) / speed);
        // The mutex is taken just for the wait, so reading the file does not hold up shutdown.
        // Waking early is harmless because the loop checks everything again.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(wait_s), [this] { return closed_; });
    }
}
