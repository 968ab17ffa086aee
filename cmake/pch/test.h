// The tests' precompiled header: QtTest, which brings the whole of Qt Core.
#pragma once
#pragma GCC system_header

#include <QtTest>

#include "std.h"
