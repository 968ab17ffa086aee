// The codecs' length rule as one table-driven check: a payload one byte short of a decoder's
// minimum is refused; the minimum and a longer payload are read.
#pragma once

#include <QtTest>
#include <span>

#include "protocol/bytes.h"

struct MinimumSize {
    const char* name;
    size_t size;
    uint8_t fill;  // the value of every byte, chosen so the decoder's other checks pass
    bool (*accepts)(ByteView);
};

inline void add_minimum_size_rows(std::span<const MinimumSize> table) {
    QTest::addColumn<int>("row");
    for (int i = 0; i < int(table.size()); ++i) QTest::newRow(table[size_t(i)].name) << i;
}

inline void check_minimum_size(const MinimumSize& c) {
    const Bytes p(c.size + 1, c.fill);
    QVERIFY(!c.accepts(ByteView(p).first(c.size - 1)));
    QVERIFY(c.accepts(ByteView(p).first(c.size)));
    QVERIFY(c.accepts(p));  // longer payloads are read up to what they need
}
