// The window tests' precompiled header.
#pragma once
#pragma GCC system_header

#include "test.h"
#include "widgets.h"
