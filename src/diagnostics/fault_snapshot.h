// The on-demand read of the drive's latched protective-fault snapshot (28 parameters) and its
// low-rate runtime diagnostics (47 parameters), one read every 35 ms, and the Chinese diagnosis
// text built from the answers. Nothing is written to the drive.
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <set>
#include <vector>

class DriveLink;

// The diagnosis text and the colour it is shown in.
struct FaultSnapshotText {
    QString text;
    QString colour;  // "#666" (no snapshot stored) or "#b00020" (a protective fault)
};

class FaultSnapshot : public QObject {
    Q_OBJECT
  public:
    static constexpr int READ_SPACING_MS = 35;
    static constexpr int FIRST_SNAPSHOT = 1040, LAST_SNAPSHOT = 1067;
    // Fields from here on are missing in older diagnostic firmware and then count as 0.
    static constexpr int FIRST_OPTIONAL_SNAPSHOT = 1052;
    static const QString COLOUR_READING, COLOUR_GREY, COLOUR_RED;
    static const QString TEXT_READING, TEXT_NO_SNAPSHOT_SUPPORT;

    explicit FaultSnapshot(DriveLink& link, QObject* parent = nullptr);

    // The numbers in reading order: the runtime set first, then the snapshot.
    static const std::vector<int>& runtime_numbers();
    static const std::vector<int>& snapshot_numbers();

    // Starts (or restarts) a read of all 75 numbers; false when the bus is not connected.
    bool read_fault_snapshot();
    // A parameter reply; true when routing ends here (every number of both tables except the
    // phase resistance and inductance, which are flash parameters too).
    bool take_reply(int number, double value, int attribute);
    // A complete recording starts: nothing awaited, every snapshot value back to 0.
    void reset_for_recording();
    bool pending() const { return !fault_snapshot_pending.empty(); }

    std::map<int, double> fault_snapshot_values;
    std::map<int, double> runtime_diag_values;
    std::set<int> fault_snapshot_pending;

  signals:
    // Text for the diagnosis box, its colour, and whether it is bold.
    void text_changed(const QString& text, const QString& colour, bool bold);
    // The pending set became empty through an answer (a result or the missing-feature text).
    void completed();

  private:
    void show_result();

    DriveLink& link_;
    quint64 generation_ = 0;  // a new read cancels the reads still scheduled by the last one
};

// The diagnosis of a set of values (both tables merged; a missing number counts as 0).
FaultSnapshotText fault_snapshot_text(const std::map<int, double>& values);
