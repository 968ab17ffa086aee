// veltrane: the commissioning window.
#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>
#include <cstdio>

#include "app/main_window.h"
#include "app/window_geometry.h"
#include "common/numeric_locale.h"
#include "sim/sim_backend.h"
#include "ui/plot_widget.h"

// Builds a simulated drive network from the command line, hands it to the main window through the
// options, and returns the status of the event loop. The drive count and node list are checked
// first, and a refused one ends the program with status 2 before any window exists. The network is
// made on every successful start; the simulator switch only sets whether the window starts with it
// selected.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Must follow the application object: on Unix its constructor takes the C locale from the
    // environment, which would undo an earlier change.
    use_point_decimals();
    QCoreApplication::setApplicationName(QStringLiteral("veltrane"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Commissioning and test tool for CAN-FD servo drives."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("simulator"),
                      QStringLiteral("Start with the built-in simulated drive selected.")});
    parser.addOption({QStringLiteral("sim-drives"),
                      QStringLiteral("Drives on the built-in simulated bus (1 to 16)."),
                      QStringLiteral("count"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("sim-nodes"),
                      QStringLiteral("Their node IDs, comma-separated; missing ones continue "
                                     "after the last. Repeat one to show an ID conflict."),
                      QStringLiteral("list")});
    parser.addOption({QStringLiteral("sim-timing"),
                      QStringLiteral("The simulated drives answer with real bus and flash "
                                     "timing (an upgrade takes as long as on hardware).")});
    parser.addOption({QStringLiteral("sim-dyno"),
                      QStringLiteral("The simulated drives play a dynamometer test (free run, "
                                     "load to a stall, current collapse, release) whenever they "
                                     "are enabled in direct-current mode.")});
    parser.process(app);
    bool count_ok = false;
    const int drives = parser.value(QStringLiteral("sim-drives")).toInt(&count_ok);
    QString error;
    // A count that is not an integer, such as "two", goes in as 0, outside the stated range of 1
    // to 16.
    const auto nodes =
        sim_drive_nodes(count_ok ? drives : 0, parser.value(QStringLiteral("sim-nodes")), &error);
    if (!nodes) {
        std::fprintf(stderr, "veltrane: %s\n", qPrintable(error));
        return 2;
    }

    PlotWidget::set_antialiasing(true);
    MainWindowOptions options;
    options.start_with_simulator = parser.isSet(QStringLiteral("simulator"));
    SimDriveConfig drive;
    if (parser.isSet(QStringLiteral("sim-dyno"))) drive.dyno = SimDynoProfile{};
    options.network = make_network(*nodes, drive);
    options.network->set_timing({parser.isSet(QStringLiteral("sim-timing"))});
    MainWindow window(options);
    std::optional<QRect> available;
    // With no primary screen the optional stays empty, and the geometry is computed without one.
    if (QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableGeometry();
    const WindowGeometry geometry = compute_window_geometry(available);
    // Set even when maximizing, so that the window has a normal size to return to.
    window.resize(geometry.size);
    if (geometry.maximized)
        window.showMaximized();
    else
        window.show();
    return app.exec();
}
