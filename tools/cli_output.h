// What the command-line tool prints for scripts.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <iostream>

// One JSON object on one line, flushed, for `--json`.
inline void print_json(const QJsonObject& object) {
    std::cout << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}
