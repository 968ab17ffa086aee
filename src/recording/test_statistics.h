// Statistics and automatic phase detection of a complete test recording: peaks, temperature
// range, CAN error counters, fault codes, modes and position change over the written wave rows,
// and the load, stall, current-collapse and release phases of a dynamometer test.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <set>
#include <vector>

#include "protocol/payloads.h"

// Event names as the journal, the recording's marker and the summary show them.
inline constexpr char AUTO_EVENT_LOAD[] = "负载明显增加";
inline constexpr char AUTO_EVENT_STALL[] = "输出轴堵转";
inline constexpr char AUTO_EVENT_COLLAPSE[] = "堵转时Iq跌落";
inline constexpr char AUTO_EVENT_RELEASE[] = "测功机释放后恢复转动";

// Detector limits: speeds are |vel| of the gearbox output in rad/s, currents |Iq| in A.
inline constexpr double AUTO_EVENT_MIN_IQ_TARGET = 1.0;     // a real load is being commanded
inline constexpr double AUTO_EVENT_MIN_CYCLE_PEAK = 3.0;    // the shaft really turned this cycle
inline constexpr double AUTO_EVENT_STALL_SPEED = 0.5;       // at or below: standing still
inline constexpr double AUTO_EVENT_LOAD_SPEED_RATIO = 0.8;  // of the cycle peak, at or below
inline constexpr int AUTO_EVENT_STALL_ROWS = 3;
inline constexpr double AUTO_EVENT_COLLAPSE_IQ_TARGET = 1.5;
inline constexpr double AUTO_EVENT_COLLAPSE_RATIO = 0.6;  // Iq at or below this share of Iq*
inline constexpr int AUTO_EVENT_COLLAPSE_ROWS = 2;
inline constexpr double AUTO_EVENT_RELEASE_SPEED = 3.0;

// Section 7 of the summary when no event was detected.
inline constexpr char AUTO_EVENTS_NONE[] = "未识别到（不影响高速故障瞬态判定）";

// One automatic event as the recording reports it.
struct TestEvent {
    QString name;  // one of the AUTO_EVENT_* names
    QString text;  // "自动判断；第<cycle>轮；<name>；<details>"
    QString line;  // "<row time> <text>", as listed in the summary
};

// Everything the statistics keep; start values are those of a recording without rows.
struct TestStatisticsRecord {
    double peak_iq = 0.0;  // |iq_actual|
    QString peak_iq_time;  // row time of the latest row that reached the peak
    double peak_iq_target = 0.0;
    double peak_speed = 0.0;  // |vel|
    QString peak_speed_time;
    double peak_torque = 0.0;  // |torq|, the model estimate
    std::optional<double> highest_temperature, lowest_temperature;
    int max_rec = 0;
    int max_tec = 0;
    std::set<int> fault_codes;  // every non-zero err
    std::set<int> modes;
    std::optional<double> first_position, last_position;
    std::vector<TestEvent> events;

    // Dynamometer cycle: a release ends one and starts the next.
    int cycle = 1;
    double cycle_peak_speed = 0.0;
    bool load_latched = false;
    bool stall_latched = false;
    bool collapse_latched = false;
    int stall_samples = 0;  // consecutive rows meeting the condition
    int collapse_samples = 0;
};

// Fed with every wave row of a complete recording; knows nothing of clocks or widgets. The
// caller journals the events it returns and shows "自动:" + name as the last marker.
class TestStatistics {
  public:
    void reset() { record_ = {}; }
    // One written wave row: its status record and its "时间" text. Returns the events this row
    // emitted, in order (load, stall, collapse, release).
    std::vector<TestEvent> update(const StatusRecord& status, const QString& row_time);

    // The summary's lines after "全程自动统计:".
    QStringList statistics_lines() const;
    // The summary's lines after "自动识别的加载/堵转/Iq跌落/释放事件:".
    QStringList event_lines() const;

    const TestStatisticsRecord& record() const { return record_; }

  private:
    TestEvent emit_event(const QString& name, const QString& row_time, const QString& details);

    TestStatisticsRecord record_;
};
