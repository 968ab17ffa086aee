#include "common/numeric_locale.h"

#include <QLocale>
#include <clocale>

void use_point_decimals() {
    std::setlocale(LC_NUMERIC, "C");
    // Spin boxes and other locale-aware widgets show and accept the same point.
    QLocale::setDefault(QLocale::c());
}
