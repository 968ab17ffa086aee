// What a feature may ask of the window it lives in.
#pragma once

#include <QString>

#include "diagnostics/drive_link.h"
#include "protocol/bytes.h"
#include "recording/event_journal.h"
#include "ui/message_presenter.h"

class CanWorker;

// The drive link's sends go to the control node.
class WindowServices : public DriveLink {
  public:
    virtual int selected_control_node() = 0;
    virtual CanWorker& worker() = 0;
    virtual void show_message(MessagePresenter::Kind kind, const QString& title,
                              const QString& text) = 0;
    virtual QString ask_save_path(const QString& title, const QString& default_path,
                                  const QString& filters, QString* selected_filter) = 0;
    virtual QString ask_open_path(const QString& title, const QString& folder,
                                  const QString& filters) = 0;
    virtual bool ask_yes_no(const QString& title, const QString& text) = 0;
    // The window's error router: journal, then a box, a result line or a disconnect by text.
    virtual void show_error(const QString& text) = 0;
    virtual QString log_folder() const = 0;  // the log root every file goes under
    virtual bool phi16_dual() const = 0;
    virtual void set_result_text(const QString& text) = 0;
};
