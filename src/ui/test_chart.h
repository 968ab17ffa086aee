// The picture a complete test recording leaves beside its WAVE.csv: position, output speed and
// Iq over the whole recording on one time axis, with the detected events marked and named, so
// the test can be judged at a glance without a spreadsheet.
#pragma once

#include <QString>
#include <optional>
#include <vector>

inline constexpr int TEST_CHART_WIDTH = 1600;
inline constexpr int TEST_CHART_HEIGHT = 1000;
inline const QString TEST_CHART_FILE_NAME = QStringLiteral("测试曲线.png");
// Every failure text starts so; the reason follows.
inline const QString TEST_CHART_ERROR = QStringLiteral("测试曲线生成失败: ");
inline const QString TEST_CHART_NO_DATA = QStringLiteral("没有波形数据");

struct ChartEvent {
    QString time;  // the row time as the CSV writes it, "YYYY-MM-DD HH:MM:SS.mmm"
    QString name;  // shown at the top of the event's line
};

struct ChartResult {
    std::optional<QString> error;  // TEST_CHART_ERROR + reason; no picture was written
    int rows = 0;                  // rows drawn; malformed lines not counted
    int events_marked = 0;         // events inside the recording's time range
};

// Reads the wave CSV line by line and writes a TEST_CHART_WIDTH x TEST_CHART_HEIGHT PNG with
// three stacked plots on one time axis (seconds from the first row): position, output speed
// with the target speed dashed, actual and target Iq. Columns are found by their header names,
// so a file from an older version with other columns still draws what it has; empty fields
// and malformed lines leave gaps. Draws with widgets offscreen: GUI thread only, with a
// QApplication.
ChartResult write_test_chart(const QString& wave_csv, const std::vector<ChartEvent>& events,
                             const QString& png_path, const QString& title);
