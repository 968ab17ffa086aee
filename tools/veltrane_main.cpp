// veltrane: the commissioning window.
#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>

#include "app/main_window.h"
#include "app/window_geometry.h"
#include "ui/plot_widget.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltrane"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Commissioning and test tool for CAN-FD servo drives."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("simulator"),
                      QStringLiteral("Start with the built-in simulated drive selected.")});
    parser.process(app);

    PlotWidget::set_antialiasing(true);
    MainWindowOptions options;
    options.start_with_simulator = parser.isSet(QStringLiteral("simulator"));
    MainWindow window(options);
    std::optional<QRect> available;
    if (QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableGeometry();
    const WindowGeometry geometry = compute_window_geometry(available);
    window.resize(geometry.size);
    if (geometry.maximized)
        window.showMaximized();
    else
        window.show();
    return app.exec();
}
