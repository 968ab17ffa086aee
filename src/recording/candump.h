// The Linux candump log format (what "candump -l" writes and canplayer reads back): single
// frames as log lines, and frame CSV recordings converted into whole logs.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "can/frame_format.h"  // local_stamp_seconds and the frame rows, read back

struct CandumpFrame {
    double seconds = 0.0;  // since the Unix epoch
    uint32_t id = 0;
    bool extended = true;
    bool fd = true;
    bool brs = false;
    std::vector<uint8_t> data;
    bool esi = false;  // CAN-FD: the sender was error passive
};

// One candump log line without its line end, e.g.
// "(1700000000.123456) can0 00022001##1" followed by the data as upper-case hex digits
// without separators. CAN-FD: "ID##F<data>" with F the flags digit (1 = BRS, 2 = ESI), the
// data padded with zeros to the next length the bus carries (22 bytes go out as 24); classic:
// "ID#<data>". Extended IDs have 8 hex digits, standard IDs 3. `seconds` lies within the
// recorded times (is_recorded_time), as everything the readers give does.
std::string candump_line(const CandumpFrame& frame, std::string_view interface = "can0");

// Converts a frame-recording CSV into a candump log with one line per frame row, "\n" line
// ends. The CSV keeps neither the identifier type nor the frame kind: every frame is taken as
// an extended CAN-FD frame, with BRS when its meaning text holds "BRS:1". Returns the number of
// lines written. Throws FileError with a text naming the path when a file cannot be read or
// written, and when a row is malformed or longer than MAX_RECORDING_LINE_BYTES (with its line
// number). The recording is read and the
// log written a block at a time; the log is put in place only when every row was read, so a
// malformed recording leaves no log behind.
int convert_frame_csv_to_candump(const QString& csv_path, const QString& log_path);

// What convert_recording wrote.
struct RecordingConversion {
    uint64_t frames = 0;   // frames written
    uint64_t skipped = 0;  // lines of the recording that did not parse
};

// Converts a recording as the replay reads it (a frame CSV or a candump log) into a frame CSV
// when `out_path` ends in ".csv" (any case), else into a candump log. Frames keep their
// recorded times; a candump log keeps no direction, a frame CSV neither ESI nor the frame kind.
// Lines that do not parse, or are longer than MAX_RECORDING_LINE_BYTES, are skipped and
// counted. Throws BusError when the recording cannot be read or is none, FileError when the
// output cannot be written or is the recording itself; the output is written aside and put in
// place at the end, so a failure leaves no partial file.
RecordingConversion convert_recording(const QString& in_path, const QString& out_path);
